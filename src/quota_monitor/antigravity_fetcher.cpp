/*
 * Runs the local `agy` program with its /usage prompt and turns the JSON it prints into quota
 * meters. fetch_antigravity_meters finds the executable, runs it with an output cap and a timeout,
 * and hands the exit code and both streams to agy_outcome. That function starts no process and
 * reads no file, so its three arguments alone decide the result. Failures come back as error
 * outcomes with a kind and a flag that is true only for a missing program or a login problem.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/agent_tools.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/path_env.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/antigravity/antigravity_provider.h"
#include "providers/sqlite_tool_store.h"
#include "quota_monitor/fetchers.h"
#include "quota_monitor/limits.h"

namespace tarnlex::quota_monitor {
namespace {

constexpr std::string_view kAgyLogTarget = "tarnlex_lib::services::antigravity_quota";

std::optional<std::string> agy_path(const FetchContext& ctx) {
    // A custom path wins over detection, but only while it exists on disk. If it is gone, a
    // warning is logged and the search goes on with PATH, then with the provider's installed
    // executable.
    if (ctx.db) {
        providers::SqliteToolStore store(ctx.db);
        // Three checks in order: the lookup worked, a path is stored, and the path is not empty.
        if (auto custom = store.get_tool_custom_path(std::string(core::kAntigravity)); custom && *custom && !(*custom)->empty()) {
            // With an error code the check does not throw on a filesystem error; such a path
            // counts as not existing.
            std::error_code ec;
            if (std::filesystem::exists(**custom, ec)) return **custom;
            core::log::warn(kAgyLogTarget, "[额度监控] 自定义 agy 路径不存在，回退探测: {}", **custom);
        }
    }
    if (auto found = core::find_in_path("agy", core::fix_path_env())) return found->string();
    if (auto own = providers::antigravity::installed_executable()) return own->string();
    return std::nullopt;
}

// The first line that is not blank, trimmed and cut to 200 characters.
std::optional<std::string> first_line(const std::string& text) {
    std::size_t start = 0;
    // After a final newline `start` equals size(), where substr is still legal. That pass sees an
    // empty line, sets `start` to size() + 1 and so ends the loop.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto trimmed = core::trim_unicode(line);
        if (!trimmed.empty()) return std::string(core::utf8_prefix(trimmed, limits::kAgyMessageChars));
        start = end + 1;
    }
    return std::nullopt;
}

// A group name not known here passes through unchanged, so a new group still gets a label.
std::string group_text(const std::string& name) {
    if (name == "Gemini Models") return "Gemini";
    if (name == "Claude and GPT models") return "Claude/GPT";
    return name;
}

// Other windows come back as they are. A missing window arrives as an empty string and stays
// empty, which the label code in agy_outcome tests for.
std::string window_text(const std::string& window) {
    if (window == "weekly") return core::say("quota_monitor.week", "周");
    if (window == "5h") return core::say("quota_monitor.hours", "{n} 小时", {"5"});
    return window;
}

// A missing key and a value of another type both give an empty string, so callers need one check
// for both.
std::string string_or_empty(const nlohmann::json& object, const char* key) {
    auto* v = member_at(object, {key});
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

QuotaFetchOutcome agy_outcome(int exit_code, std::string_view stdout_bytes, std::string_view stderr_bytes) {
    // Everything below, the JSON parse included, works on what truncate_body returns and not on
    // the raw bytes.
    const auto out = truncate_body(stdout_bytes);
    // A non-zero exit code decides the result by itself: JSON on stdout is then not looked at.
    if (exit_code != 0) {
        const auto err = truncate_body(stderr_bytes);
        // Either stream may hold the login hint, in any letter case. The space keeps the two from
        // running together: "log" at the end of one and "in" at the start of the other would
        // otherwise match "login".
        const auto combined = core::unicode_lower(out + " " + err);
        bool login = false;
        for (const char* word : {"not logged in", "sign in", "login", "unauthenticated", "未登录"})
            login = login || combined.find(word) != std::string::npos;
        // Prefers stderr, takes stdout when stderr is blank, and names the exit code when the
        // chosen text has no line to show.
        const auto message = first_line(core::trim_unicode(err).empty() ? out : err)
                                 .value_or(core::say("quota_monitor.agy_exit", "agy 退出码 {code}", {std::to_string(exit_code)}));
        return error_outcome(message, login ? QuotaErrorKind::Credential : QuotaErrorKind::Upstream, login);
    }
    // Text printed before the object is skipped: in `note: {"a":1}` the parse starts at index 6.
    const auto brace = out.find('{');
    if (brace == std::string::npos) return error_outcome(core::say("quota_monitor.agy_no_json", "agy 没有返回 JSON"), QuotaErrorKind::Format, false);
    nlohmann::json doc;
    try {
        doc = core::parse_json_or_throw(std::string_view(out).substr(brace));
    } catch (const std::exception& e) {
        return error_outcome(core::say("quota_monitor.agy_unparsed", "agy 返回体解析失败: {reason}", {e.what()}), QuotaErrorKind::Format, false);
    }
    // Only a string other than "SUCCESS" stops here; a missing status or one of another type is
    // let through to the checks below.
    if (auto* status = member_at(doc, {"status"}); status && status->is_string() && *status != "SUCCESS")
        return error_outcome(core::say("quota_monitor.agy_status", "agy 返回状态 {status}", {status->get<std::string>()}), QuotaErrorKind::Upstream, false);
    // Tested apart from the name below, so that a prompt the CLI did not handle as a command gets
    // its own message.
    if (!member_at(doc, {"command"}))
        return error_outcome(core::say("quota_monitor.agy_no_command", "agy 返回里没有 command 块（/usage 可能未被 CLI 直接接住）"), QuotaErrorKind::Format, false);
    if (auto* name = member_at(doc, {"command", "name"}); !name || *name != "usage")
        return error_outcome(core::say("quota_monitor.agy_not_usage", "agy 返回的不是 usage 命令的结果"), QuotaErrorKind::Format, false);
    auto* groups = member_at(doc, {"command", "data", "groups"});
    if (!groups || !groups->is_array()) return error_outcome(core::say("quota_monitor.agy_no_groups", "agy usage 返回里没有 groups"), QuotaErrorKind::Format, false);

    std::vector<QuotaMeter> meters;
    for (const auto& group : *groups) {
        const auto name = group.is_object() ? string_or_empty(group, "name") : std::string();
        auto* buckets = member_at(group, {"buckets"});
        // A malformed group or bucket is skipped by itself; the remaining ones still produce
        // meters.
        if (!buckets || !buckets->is_array()) continue;
        for (const auto& bucket : *buckets) {
            auto* id = member_at(bucket, {"id"});
            auto* fraction = member_at(bucket, {"remaining_fraction"});
            if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
            if (!fraction || !fraction->is_number() || !std::isfinite(fraction->get<double>())) continue;
            const auto g = group_text(name);
            const auto w = window_text(string_or_empty(bucket, "window"));
            QuotaMeter m;
            m.id = "agy:" + id->get<std::string>();
            // "Gemini Models" with "5h" gives "Gemini · 5 小时". When one part is empty, g + w is
            // just the other part, without a stray separator.
            m.label = !g.empty() && !w.empty() ? core::say("quota_monitor.model_window", "{model} · {window}", {g, w}) : g + w;
            // The fraction is what remains, not what is used: 0.25 becomes 25 percent left. It is
            // not clamped here.
            m.remaining_percent = 100 * fraction->get<double>();
            if (auto reset = string_or_empty(bucket, "reset_time"); !reset.empty()) m.resets_at = reset;
            meters.push_back(std::move(m));
        }
    }
    return meters_outcome(std::move(meters));
}

QuotaFetchOutcome fetch_antigravity_meters(const FetchContext& ctx) {
    auto program = agy_path(ctx);
    if (!program)
        return error_outcome(core::say("quota_monitor.agy_missing", "找不到 agy 可执行文件。请先安装 Antigravity CLI，或在设置里指定它的绝对路径。"),
                             QuotaErrorKind::Upstream, true);
    core::Command cmd = core::hidden_command(*program);
    cmd.args = {"--print", "/usage", "--output-format", "json"};
    // Bounds what is kept in memory from a program whose output size is not under our control.
    cmd.max_output_bytes = limits::kAgyStreamBytes;
    auto run = core::run_hidden(cmd, ctx.timeouts.agy);
    if (!run) {
        // The seconds are rounded up, so a timeout of 1500 ms reads as 2, and a positive one below
        // a second does not read as 0.
        if (run.error().kind == core::RunFailure::TimedOut)
            return error_outcome(core::say("quota_monitor.agy_timed_out", "agy 查询额度超时（{seconds} 秒）", {std::to_string(std::chrono::ceil<std::chrono::seconds>(ctx.timeouts.agy).count())}), QuotaErrorKind::Network,
                                 false);
        return error_outcome(core::say("quota_monitor.agy_unstarted", "启动 agy 失败: {reason}", {run.error().reason}), QuotaErrorKind::Upstream, false);
    }
    return agy_outcome(run->exit_code, run->stdout_data, run->stderr_data);
}

}  // namespace tarnlex::quota_monitor

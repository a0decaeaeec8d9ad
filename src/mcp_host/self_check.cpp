/*
 * Probes the running MCP endpoint from the client's side and condenses the findings into a report
 * with a verdict. It sends real HTTP requests to its own port, compares the endpoint file on disk
 * with the live values, and adds recent callers and leftover files. It is not read-only: a drifted
 * endpoint file is rewritten and legacy instance files are removed along the way. Probe failures
 * become items with ok set to false, so one failing probe does not stop the next. The fields_of
 * overloads at the end give the report its JSON names.
 */
#include "mcp_host/self_check.h"

#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "database/database.h"
#include "http/client.h"
#include "mcp_host/audit_log.h"
#include "mcp_host/auth.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/limits.h"
#include "mcp_host/log_target.h"
#include "mcp_host/probe.h"
#include "secrets/digest.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {

namespace {

using Clock = std::chrono::steady_clock;

// Never issued: 43 characters of base64url are; this has a dash run and a fixed text.
constexpr std::string_view kWrongToken = "tarnlex-self-check--not-a-token";
// rpc_ping writes the same word into its request body, and recent_sources filters on it to leave
// the check's own calls out. The two spellings must stay equal.
constexpr std::string_view kSelfSource = "self-check";

using Item = SelfCheckItem;

// Whole milliseconds, cut and not rounded: 1.9 ms gives 1.
std::uint64_t ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Nullopt stands for the default, unnamed instance, and instance_of uses the same convention, so
// the two results can be compared directly.
std::optional<std::uint32_t> own_instance(const startup::AppState& state) {
    return state.instance.named ? std::optional<std::uint32_t>(state.instance.number) : std::nullopt;
}

// An instance number as JSON carries it: a non-negative integer, else the default instance.
std::optional<std::uint32_t> instance_of(const nlohmann::json& value) {
    // The range test comes before the narrowing; without it 4294967296 would wrap to 0 and look
    // like instance 0. Null, negative numbers and text fall through to the default instance.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        return value.get<std::uint32_t>();
    return std::nullopt;
}

// The time is kept for failures too, so a timeout shows how long it was waited for.
struct Timed {
    std::expected<http::Response, http::Error> response;
    std::uint64_t ms = 0;
};

Timed timed_send(const http::Request& request) {
    auto start = Clock::now();
    // The response is stored before the clock is read again; the duration therefore covers the
    // whole exchange.
    auto response = http::send(request);
    return {std::move(response), ms_since(start)};
}

// The gate and loopback probes share this request and differ only in the token, so a different
// answer comes from the token and not from the body.
http::Request rpc_ping(const std::string& url, std::string_view token) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(token)}};
    request.body = R"({"tool":"ping","source":"self-check"})";
    request.timeout = limits::kProbeTimeout;  // direct, never through a proxy
    return request;
}

// Passes only when the wrong token is answered with 401. A 200 fails as much as a 404 does,
// because either means that something other than the expected token check answered.
Item gate_item(const std::string& url) {
    auto sent = timed_send(rpc_ping(url, kWrongToken));
    // Starts as failed with an empty detail; the branches below supply the detail, and only the
    // 401 branch turns it to ok.
    Item item{"rpc_auth_gate", core::say("mcp.check.gate", "鉴权闸门"), false, "", sent.ms};
    if (!sent.response) item.detail = transport_failure(sent.response.error());
    else if (sent.response->status == 401)
        item = {item.id, item.label, true, core::say("mcp.check.gate_holds", "错误 token 被拒（401），闸门有效"),
                sent.ms};
    else
        item.detail = core::say("mcp.check.gate_open",
                                "错误 token 得到 HTTP {status}，应为 401 —— 鉴权被绕过或端口被别的服务占了",
                                {http::status_text(sent.response->status)});
    return item;
}

// Sends the real token and sorts the answer by ever narrower questions: was there a reply, is it
// JSON, was the token accepted, did the ping succeed, and did this very instance answer. The first
// question that fails supplies the detail.
Item loopback_item(const std::string& url, const std::string& token, std::optional<std::uint32_t> own) {
    auto sent = timed_send(rpc_ping(url, token));
    Item item{"rpc_loopback", core::say("mcp.check.loopback", "/mcp-rpc 回环"), false, "", sent.ms};
    if (!sent.response) {
        item.detail = transport_failure(sent.response.error());
        return item;
    }
    const auto& response = *sent.response;
    nlohmann::json body;
    try {
        // Parsing comes before the status is examined, so a reply that is not JSON is reported as
        // such under any status, including 401. The detail uses a form of the parse error that
        // leaves out the body's text.
        body = core::parse_json_or_throw(response.body);
    } catch (const std::exception& e) {
        item.detail =
            core::say("mcp.check.not_json", "HTTP {status}，响应不是 JSON（{reason}）—— 端口多半被别的进程占了",
                      {http::status_text(response.status), core::parse_error_without_text(e)});
        return item;
    }
    // The token sent is this endpoint's own, so a refusal points to another instance holding the
    // port.
    if (response.status == 401) {
        item.detail =
            core::say("mcp.check.token_refused",
                      "自己的 install token 被判无效 —— 端口被另一个 Tarnlex 实例占用（多开 / dev-prod 撞段）");
        return item;
    }
    // The object test must come first because value() throws on other JSON types. A missing `ok`
    // reads as null, which is not equal to true.
    if (body.is_object() && body.value("ok", nlohmann::json()) == true) {
        auto theirs = instance_of(body.value("instance_id", nlohmann::json()));
        // A successful ping is not enough: another instance could answer one as well. With own = 2
        // and a reply without an instance id, `theirs` is the default instance and the item fails.
        if (theirs == own) {
            item.ok = true;
            item.detail = core::say("mcp.check.pinged", "ping 通，应答实例 {instance}", {instance_label(own)});
        } else {
            item.detail = core::say("mcp.check.other_instance",
                                    "应答来自实例 {theirs} 而非本实例 {own} —— 端口被另一个 Tarnlex 实例占用",
                                    {instance_label(theirs), instance_label(own)});
        }
        return item;
    }
    // Reached when the reply is JSON but not a success; the endpoint's own error text is passed on
    // if it is a string.
    const auto error = body.is_object() ? body.value("error", nlohmann::json()) : nlohmann::json();
    item.detail =
        core::say("mcp.check.dispatch_failed", "dispatch 返回失败：{reason}",
                  {error.is_string() ? error.get<std::string>() : core::say("mcp.check.unknown_error", "未知错误")});
    return item;
}

// Goes through a real initialize handshake, since a bare ping on the other route says nothing
// about session handling here. The check needs status 200 and a session id in the headers, and
// does not look at the body.
Item mcp_item(const std::string& mcp_url, const std::string& token) {
    http::Request request;
    request.method = "POST";
    request.url = mcp_url;
    request.headers = {{"Content-Type", "application/json"},
                       {"Accept", "application/json, text/event-stream"},
                       {"Authorization", "Bearer " + token}};
    request.body = core::dump_json(nlohmann::json{
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "initialize"},
        {"params",
         {{"protocolVersion", "2025-06-18"}, {"capabilities", nlohmann::json::object()}, {"clientInfo", {{"name", "tarnlex-self-check"}, {"version", "0"}}}}}});
    request.timeout = limits::kProbeTimeout;
    auto sent = timed_send(request);
    Item item{"mcp_loopback", core::say("mcp.check.handshake", "/mcp 握手"), false, "", sent.ms};
    if (!sent.response) {
        item.detail = transport_failure(sent.response.error());
        return item;
    }
    if (sent.response->status != 200) {
        item.detail = core::say("mcp.check.initialize_status", "initialize 得到 HTTP {status}，应为 200",
                                {http::status_text(sent.response->status)});
        return item;
    }
    // Points into the response held by `sent`, which therefore has to outlive the uses below.
    const std::string* session = sent.response->header("mcp-session-id");
    if (session == nullptr || session->empty()) {
        item.detail = core::say("mcp.check.no_session", "initialize 200 但没有 Mcp-Session-Id 头");
        return item;
    }
    // The handshake opened a session on the server; deleting it keeps repeated checks from piling
    // up sessions.
    http::Request close;
    close.method = "DELETE";
    close.url = mcp_url;
    close.headers = {{"Authorization", "Bearer " + token}, {"mcp-session-id", *session}};
    close.timeout = limits::kProbeTimeout;
    auto closed = http::send(close);
    // Only the first eight characters go into the report, enough to recognise the session without
    // showing the whole id. A shorter id is taken whole.
    const std::string head = session->substr(0, 8);
    // The handshake has already succeeded, so a failed DELETE changes only the detail, not the
    // result.
    item.ok = true;
    item.detail = closed && closed->status >= 200 && closed->status < 300
                      ? core::say("mcp.check.session_closed", "initialize 200 · 会话 {session}… 已关闭", {head})
                      : core::say("mcp.check.session_left",
                                  "initialize 200 · 会话 {session}… 但 DELETE 未成功（5 分钟后自动过期）", {head});
    return item;
}

// The first difference between the file and the running endpoint, if any.
std::optional<std::string> file_drift(const std::filesystem::path& path, const std::string& url, const std::string& mcp_url,
                                      const std::string& token, const std::string& proof_key, std::optional<std::uint32_t> own) {
    // An unreadable file or one that is not JSON counts as a difference as well, so the caller
    // repairs it by the same rewrite as a wrong value.
    auto text = core::read_file(path);
    if (!text) return core::say("mcp.check.file_unreadable", "读不到（{reason}）", {text.error().message()});
    nlohmann::json file;
    try {
        file = core::parse_json_or_throw(*text);
    } catch (const std::exception& e) {
        return core::say("mcp.check.file_not_json", "不是合法 JSON（{reason}）", {core::parse_error_without_text(e)});
    }
    // A missing key, a value that is not text and a file that is no object all read as an empty
    // string, so they fall under the ordinary comparisons. The object test guards find and the
    // dereference.
    auto text_of = [&](const char* key) {
        auto it = file.is_object() ? file.find(key) : file.end();
        return file.is_object() && it != file.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text_of("url") != url)
        return core::say("mcp.check.url_drift", "url 是 {file} 而运行时是 {running}", {text_of("url"), url});
    if (text_of("mcpUrl") != mcp_url)
        return core::say("mcp.check.mcp_url_drift", "mcpUrl 是 {file} 而运行时是 {running}",
                         {text_of("mcpUrl"), mcp_url});
    // The two secrets are compared in constant time, and their messages name only the field. The
    // drift text ends up in the log and the report, so the values must stay out of it, unlike the
    // URLs above.
    if (!secrets::constant_time_equal(text_of("token"), token)) return core::say("mcp.check.token_drift", "token 与运行时不符");
    if (!secrets::constant_time_equal(text_of("proofKey"), proof_key))
        return core::say("mcp.check.proof_key_drift", "proofKey 与运行时不符");
    // A file without an instance id stands for the default instance, which matches when this
    // instance is unnamed.
    auto theirs = instance_of(file.is_object() ? file.value("instance_id", nlohmann::json()) : nlohmann::json());
    if (theirs != own)
        return core::say("mcp.check.instance_drift", "instance_id 是 {file} 而本实例是 {own}",
                         {instance_label(theirs), instance_label(own)});
    return std::nullopt;
}

// Activity is an extra to the report: a failed query is logged and gives an empty list, and the
// check goes on.
std::vector<RecentSource> recent_sources(const startup::AppState& state) {
    flush_audit();  // the rows of the latest calls, still gathered by the writer, count too
    std::vector<RecentSource> out;
    // The lambda returns a Result so that TRY can leave it early, while the outer function returns
    // a plain vector.
    auto read = [&]() -> Result<void> {
        auto conn = TRY(database::lock_conn(state.db->main()));
        // One row per source, latest first, at most eight. The count covers the last day only: a
        // source with calls 2 and 30 hours ago is listed with a count of 1. The cutoff is taken in
        // local time and compared with `ts`, so both must use the same zone and format.
        auto stmt = TRY(conn->prepare(
            "SELECT source, MAX(ts), SUM(CASE WHEN ts >= datetime('now', 'localtime', '-1 day') THEN 1 ELSE 0 END) "
            "FROM mcp_audit_log WHERE source != ?1 GROUP BY source ORDER BY MAX(ts) DESC LIMIT 8"));
        TRY(stmt.bind(1, std::string(kSelfSource)));
        while (TRY(stmt.step())) out.push_back({TRY(stmt.get_text(0)), TRY(stmt.get_text(1)), TRY(stmt.get_i64(2))});
        return {};
    };
    if (auto done = read(); !done) {
        core::log::warn(kLogTarget, "读 mcp_audit_log 最近活动失败: {}", done.error().display());
        // Rows read before the failure are dropped too, so a partial list does not pass for a full
        // one.
        return {};
    }
    return out;
}

}  // namespace

// Gathers the endpoint's state, probes it if it is up, then clears leftovers and works out the
// verdict. The probes run one after another, so their waiting times add up in the total.
SelfCheckReport run_self_check(const startup::AppState& state, EndpointSlots& slots) {
    const auto start = Clock::now();
    // These values are read once and used for all probes, so the items describe the same endpoint
    // and token.
    const auto status = slots.status();
    const auto endpoint = slots.published();
    const auto token = slots.install_token();
    const auto own = own_instance(state);
    std::vector<Item> items;
    bool rewritten = false;
    std::size_t sessions = 0;

    // All three are needed: an address to call, a token to present, and a listener that is
    // serving. If one is missing, no probe is sent and the listener item alone carries the reason.
    if (endpoint && token && status.serving) {
        items.push_back(
            {"listener", core::say("mcp.check.listener", "监听器"), true,
             core::say("mcp.check.listening", "{url}（端口 {port}）", {endpoint->url, std::to_string(endpoint->port)}),
             std::nullopt});
        const std::string mcp_url = mcp_url_of(endpoint->port);
        items.push_back(gate_item(endpoint->url));
        items.push_back(loopback_item(endpoint->url, *token, own));
        items.push_back(mcp_item(mcp_url, *token));
        const auto path = endpoint_file_path(state);
        // Starts as good and is changed only on drift. The outcome is good with the original text,
        // good with a note of the rewrite, or failed if the rewrite failed.
        Item file{"endpoint_file", core::say("mcp.check.endpoint_file", "端点文件"), true,
                  core::say("mcp.check.file_current", "与运行时一致（{path}）", {path.string()}), std::nullopt};
        const auto proof_key = slots.proof_key();
        if (auto drift = file_drift(path, endpoint->url, mcp_url, *token, proof_key, own)) {
            if (auto written = write_endpoint_file(state, endpoint->url, mcp_url, *token, proof_key, endpoint->stdio_socket)) {
                core::log::warn(kLogTarget, "MCP 端点文件与运行时不一致（{}），自检已重写 {}", *drift, path.string());
                file.detail =
                    core::say("mcp.check.file_rewritten", "发现漂移：{drift} —— 已重写为当前运行时的值", {*drift});
                // The item stays ok after a successful repair, so this flag is what lowers the
                // verdict and tells the reader that the file had been wrong.
                rewritten = true;
            } else {
                file = {file.id, file.label, false,
                        core::say("mcp.check.file_unwritten", "漂移：{drift}；重写失败：{reason}",
                                  {*drift, written.error()}),
                        std::nullopt};
            }
        }
        items.push_back(std::move(file));
        // Counted after mcp_item has tried to close its own session, so the probe does not
        // normally add to the number.
        sessions = slots.mcp_sessions();
    } else {
        // The recorded error is preferred; the fallback text covers an endpoint that has not yet
        // reported one.
        const std::string why = status.last_error.value_or(
            core::say("mcp.check.not_started", "端点尚未启动（拉太早，或 bind 失败且监管循环仍在退避）"));
        items.push_back({"listener", core::say("mcp.check.listener", "监听器"), false,
                         core::say("mcp.check.down",
                                   "{reason}。外置客户端此刻一定连不上；监管循环会按退避自动重绑，稍后再测", {why}),
                         std::nullopt});
    }

    // Runs whether or not the endpoint is up, so leftovers are handled even when there was nothing
    // to probe.
    auto leftovers = remove_legacy_instance_files(state);
    SelfCheckReport report;
    bool down = false, all_ok = true;
    for (const auto& item : items) {
        // Only these two make the verdict down, since without them calls do not get through. A
        // failed gate, handshake or file leaves it at degraded.
        if (!item.ok && (item.id == "listener" || item.id == "rpc_loopback")) down = true;
        all_ok = all_ok && item.ok;
    }
    // All items ok gives ok, all ok with a rewritten file gives degraded, and a failed loopback
    // gives down whatever the rest say.
    report.verdict = down ? Verdict::down : (all_ok && !rewritten ? Verdict::ok : Verdict::degraded);
    // The vector is moved away here, so the loop that reads the items has to come before.
    report.items = std::move(items);
    report.http_sessions_online = sessions;
    report.recent_sources = recent_sources(state);
    for (const auto& orphan : leftovers.orphans)
        report.orphan_endpoint_files.push_back({orphan.path.string(), orphan.instance_id, orphan.age_secs});
    report.orphan_endpoint_files_deleted = leftovers.deleted;
    report.endpoint_file_rewritten = rewritten;
    // Set last, so the total includes the clean-up of files and the audit query as well as the
    // probes.
    report.total_ms = ms_since(start);
    return report;
}

// The pointer parameter is unnamed and unused; its type alone selects the overload. The strings
// are the JSON keys, which readers of the report depend on, so a C++ member can be renamed without
// touching its key.
constexpr auto fields_of(const SelfCheckItem*) {
    using R = SelfCheckItem;
    return std::tuple{core::field("id", &R::id), core::field("label", &R::label), core::field("ok", &R::ok),
                      core::field("detail", &R::detail), core::field("latencyMs", &R::latency_ms)};
}
constexpr auto fields_of(const RecentSource*) {
    using R = RecentSource;
    return std::tuple{core::field("source", &R::source), core::field("lastTs", &R::last_ts), core::field("count24h", &R::count_24h)};
}
constexpr auto fields_of(const OrphanFile*) {
    using R = OrphanFile;
    return std::tuple{core::field("path", &R::path), core::field("instanceId", &R::instance_id), core::field("ageSecs", &R::age_secs)};
}
// A new report member needs an entry here besides its declaration, or this table will not carry
// it.
constexpr auto fields_of(const SelfCheckReport*) {
    using R = SelfCheckReport;
    return std::tuple{core::field("verdict", &R::verdict),
                      core::field("items", &R::items),
                      core::field("httpSessionsOnline", &R::http_sessions_online),
                      core::field("recentSources", &R::recent_sources),
                      core::field("orphanEndpointFiles", &R::orphan_endpoint_files),
                      core::field("orphanEndpointFilesDeleted", &R::orphan_endpoint_files_deleted),
                      core::field("endpointFileRewritten", &R::endpoint_file_rewritten),
                      core::field("totalMs", &R::total_ms)};
}
// The ordered JSON type keeps keys in the order they are inserted, where the plain one would sort
// them by name.
nlohmann::ordered_json to_json(const SelfCheckReport& report) { return core::record_json(report); }
core::RecordType record_type(const SelfCheckReport*) { return core::record_type_of<SelfCheckReport>("SelfCheckReport"); }

}  // namespace tarnlex::mcp_host

/*
 * Runs detection of command line tools for the providers in a registry and keeps the findings in a
 * ToolStore. A direct detection probes and records before it returns, while the cached one answers
 * from stored rows and, when those are stale, leaves the probing to a detached thread. Two pieces
 * of process-wide state tie these together: a mutex-guarded record that admits one background
 * refresh at a time, and an atomic counter that tells a refresh whether another detection began
 * after it. Listing the tools and setting a custom path or enabled flag use the store and registry
 * without probing.
 */
#include "providers/tool_commands.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <mutex>
#include <thread>
#include <utility>

#include "core/file_logs.h"
#include "core/log.h"
#include "core/say.h"
#include "providers/detection.h"
#include "providers/limits.h"

namespace fs = std::filesystem;

namespace tarnlex::providers {
namespace {

using providers::registry::describe_provider;
using providers::registry::detect_all_parallel;

AppError unknown_provider(const std::string& id) { return AppError::custom(core::say("providers.unknown_provider", "未知的 Provider: {id}", {id})); }
AppError unknown_tool(const std::string& id) { return AppError::custom(core::say("providers.unknown_tool", "未知的工具: {id}", {id})); }

// Local time "%Y-%m-%d %H:%M:%S" as seconds since the epoch, or none when it does not parse.
std::optional<std::time_t> parse_local_time(const std::string& text) {
    // Zeroed first because strptime fills only the fields its format names.
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // strptime returns null on a mismatch, else the place where it stopped, so trailing text such
    // as the "Z" in "2024-05-01 10:00:00Z" is refused too.
    if (!end || *end != '\0') return std::nullopt;
    // A negative value lets mktime work out whether daylight saving applies; 0 would read summer
    // times as standard time and shift the age of a row.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return t;
}

// A custom path that exists replaces the row's version and makes it installed.
void apply_custom_paths(std::vector<ToolDetectionResult>& rows, const std::map<std::string, std::string>& paths) {
    for (auto& row : rows) {
        auto it = paths.find(row.id);
        if (it == paths.end() || it->second.empty()) continue;
        // A path that gives no answer leaves the row as the general detection found it.
        if (auto version = probe_custom_path(it->second)) {
            row.version = std::move(version);
            row.is_installed = true;
        }
    }
}

// A row without a version is recorded as well, and a failed write is dropped so that the caller
// still gets its detection.
void record_all(ToolStore& store, const std::vector<ToolDetectionResult>& rows) {
    for (const auto& row : rows) (void)store.record_detected_tool(row.id, row.display_name, row.executable, row.version);
}

// With rows a (version 1.2.0) and b (none) and `missing` "-", the result is "a=1.2.0, b=-".
std::string summary(const std::vector<ToolDetectionResult>& rows, std::string_view missing) {
    std::string out;
    for (const auto& row : rows) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{}={}", row.id, row.version ? std::string_view(*row.version) : missing);
    }
    return out;
}

// The background refresh of this process: whether one is under way, and when the last ended.
// Counts the detections that read the tools themselves. A background refresh overtaken by a newer
// one (an install's detection that ended first) neither writes nor announces what it found: the
// tools may have changed since it looked.
std::atomic<std::uint64_t> g_detections{0};

// `mutex` guards both other fields. `ended` stays empty until a first refresh has finished, and
// uses the steady clock so that changes to the wall clock can't stretch or cut the rest period.
struct RefreshState {
    std::mutex mutex;
    bool running = false;
    std::optional<std::chrono::steady_clock::time_point> ended;
};

RefreshState& refresh_state() {
    static RefreshState state;
    return state;
}

// Sets both fields under one lock, so no caller can see the refresh as over while its end time is
// still the old one. It takes the mutex itself and must not be called with it held.
void refresh_ended() {
    auto& r = refresh_state();
    std::lock_guard lock(r.mutex);
    r.running = false;
    r.ended = std::chrono::steady_clock::now();
}

std::vector<std::string> provider_ids(const ProviderRegistry& registry) {
    std::vector<std::string> ids;
    for (const auto& p : registry.ordered_providers()) ids.push_back(p->id());
    return ids;
}

}  // namespace

Result<ToolDetectionResult> detect_tool(const ProviderRegistry& registry, ToolStore& store,
                                          const std::string& provider_id) {
    // Moves the counter on before probing, so a background refresh already in progress finds its
    // own number outdated and reports the table instead of its rows.
    g_detections.fetch_add(1);
    auto provider = registry.get_provider(provider_id);
    if (!provider) return std::unexpected(unknown_provider(provider_id));
    auto custom = store.get_tool_custom_path(provider_id);
    // A failed read of the custom path counts as having none.
    std::optional<std::string> custom_path = custom ? *custom : std::nullopt;

    std::optional<std::string> version;
    bool probed = false;
    if (custom_path) {
        if (auto answer = probe_custom_path(*custom_path)) {
            version = std::move(answer);
            probed = true;
        }
    }
    // A custom path that gave no answer falls back to the provider's own detection.
    if (!probed) {
        auto detected = provider->detect();
        // Without a custom path a failing detection is the command's error; with a vanished
        // custom path it only means "not found".
        if (!detected && !custom_path) return std::unexpected(detected.error());
        version = detected ? *detected : std::nullopt;
    }
    (void)store.record_detected_tool(provider_id, provider->display_name(), provider->executable(), version);
    return describe_provider(*provider, std::move(version));
}

// Custom paths are applied before the rows are recorded, so the table and the returned rows hold
// the same versions.
std::vector<ToolDetectionResult> detect_all_tools(const ProviderRegistry& registry, ToolStore& store) {
    g_detections.fetch_add(1);
    auto paths = custom_paths_or_empty(store);
    auto rows = detect_all_parallel(registry);
    apply_custom_paths(rows, paths);
    record_all(store, rows);
    core::startup_log("[DETECT] 手动检测完成：" + summary(rows, "未安装"));
    return rows;
}

// One row without a version, too old or with an unreadable time makes the whole plan stale, and so
// does an id without a row. Example: for ids a, b, c with a fresh at 1.0, b lacking a version and
// c lacking a row, `versions` holds a, `stale` is true and `redetect_ids` is b, c. A stale version
// still goes into `versions`, so it can be shown until the refresh ends.
CachePlan plan_cached_detection(const std::vector<CliToolRow>& rows, const std::vector<std::string>& ids,
                                std::time_t now) {
    CachePlan plan;
    std::map<std::string, bool> fresh;  // id to "has a version and a recent detection time"
    for (const auto& row : rows) {
        const bool has_version = row.version && !row.version->empty();
        if (has_version) plan.versions[row.id] = *row.version;
        bool row_fresh = has_version;
        if (row_fresh) {
            auto at = row.last_detected_at ? parse_local_time(*row.last_detected_at) : std::nullopt;
            // The limit itself still counts as fresh.
            row_fresh = at && static_cast<std::int64_t>(now - *at) <= providers::limits::kToolCacheFreshSecs;
        }
        fresh[row.id] = row_fresh;
        if (!row_fresh) plan.stale = true;
    }
    if (rows.empty()) plan.stale = true;
    for (const auto& id : ids) {
        auto it = fresh.find(id);
        if (it == fresh.end()) plan.stale = true;
        if (plan.versions.empty() || it == fresh.end() || !it->second) plan.redetect_ids.push_back(id);
    }
    return plan;
}

void refresh_versions_in_background(const ProviderRegistry& registry, ToolStore* store, const EmitEvent& emit) {
    // fetch_add returns the old value, so adding 1 gives this refresh its own number. If it is 5
    // and a detect_tool call follows, the counter reads 6 and the comparison below sees that it
    // was overtaken.
    const auto started = g_detections.fetch_add(1) + 1;
    auto rows = detect_all_parallel(registry);
    if (store) apply_custom_paths(rows, custom_paths_or_empty(*store));
    nlohmann::json payload = nlohmann::json::object();
    if (store && g_detections.load() != started) {
        // Overtaken: the table holds what the newer detection found.
        auto table = store->list_cli_tools();
        for (const auto& row : table ? *table : std::vector<CliToolRow>{})
            payload[row.id] = row.version && !row.version->empty() ? nlohmann::json(*row.version) : nlohmann::json(nullptr);
        // Tools the table doesn't list, or all of them when it can't be read, are still reported,
        // as null.
        for (const auto& row : rows)
            if (!payload.contains(row.id)) payload[row.id] = nullptr;
    } else {
        for (const auto& row : rows) {
            if (store) (void)store->record_detected_tool(row.id, row.display_name, row.executable, row.version);
            payload[row.id] = row.version ? nlohmann::json(*row.version) : nlohmann::json(nullptr);
        }
    }
    // Sent after the rows are written, so a receiver that reads the table finds this detection in
    // it.
    if (emit) emit(kVersionsUpdatedEvent, payload);
    core::log::info(kCommandLogTarget, "后台 CLI 检测完成: {}", summary(rows, "无"));
}

std::vector<ToolDetectionResult> detect_all_tools_cached(const ProviderRegistry& registry,
                                                         std::shared_ptr<ToolStore> store, EmitEvent emit,
                                                         std::chrono::steady_clock::duration rest) {
    auto rows = store->list_cli_tools();
    // A failed read is treated as an empty table, which makes the plan stale.
    auto plan = plan_cached_detection(rows ? *rows : std::vector<CliToolRow>{}, provider_ids(registry),
                                      std::time(nullptr));
    std::vector<ToolDetectionResult> results;
    for (const auto& p : registry.ordered_providers()) {
        auto it = plan.versions.find(p->id());
        results.push_back(describe_provider(*p, it == plan.versions.end() ? std::nullopt
                                                                          : std::optional<std::string>(it->second)));
    }
    if (!plan.stale) return results;
    // One refresh at a time: a call while one runs is answered by that one's event, and a call
    // soon after one ended by the rows it wrote, instead of starting every tool again on each
    // call of a page that asks often while some tool is not installed.
    bool join = false;
    {
        auto& r = refresh_state();
        std::lock_guard lock(r.mutex);
        // With the default `rest` of zero this never holds, since the elapsed time can't be below
        // zero.
        if (!r.running && r.ended && std::chrono::steady_clock::now() - *r.ended < rest) return results;
        // Reads and sets the flag under the same lock, so of two simultaneous callers just one
        // gets false and starts the thread.
        join = std::exchange(r.running, true);
    }
    // Emitted with the mutex released, so the receiver may call back in here, and before the
    // thread starts, so this call's start event comes before its own refresh's result.
    if (emit) emit(kDetectionStartedEvent, nlohmann::json(plan.redetect_ids));
    if (join) return results;
    try {
        // Nobody waits for the refresh; it holds its own references to what it uses.
        std::thread([registry = registry, store, emit = std::move(emit)] {
            bool ended = false;
            // This wrapper is passed even when the caller gave no emitter, so marking the end
            // doesn't depend on someone listening.
            refresh_versions_in_background(registry, store.get(), [&](std::string_view name, const nlohmann::json& payload) {
                // Ended before the event: a call made on the event finds the rows written.
                if (name == kVersionsUpdatedEvent && !std::exchange(ended, true)) refresh_ended();
                if (emit) emit(name, payload);
            });
            if (!ended) refresh_ended();
        }).detach();
    } catch (...) {
        // std::thread throws when no thread can be started; left set, `running` would make later
        // stale calls join a refresh that doesn't exist.
        refresh_ended();
        throw;
    }
    return results;
}

// Installed here means that the table holds a non-empty version; when the table can't be read, the
// tools are listed as not installed.
std::vector<ToolInfo> list_tools(const ProviderRegistry& registry, ToolStore& store) {
    auto rows = store.list_cli_tools();
    std::map<std::string, std::string> versions;
    if (rows)
        for (const auto& row : *rows)
            if (row.version && !row.version->empty()) versions[row.id] = *row.version;
    std::vector<ToolInfo> out;
    for (const auto& p : registry.ordered_providers()) {
        ToolInfo info;
        info.id = p->id();
        info.display_name = p->display_name();
        info.executable = p->executable();
        if (auto it = versions.find(info.id); it != versions.end()) info.version = it->second;
        info.is_installed = info.version.has_value();
        auto flag = store.tool_enabled_flag(info.id);
        // Only a stored false disables a tool: a failed read, a missing row and a stored true all
        // count as enabled.
        info.is_enabled = !flag || !*flag || **flag;
        info.capabilities = p->capabilities();
        info.models = p->list_models();
        info.default_model = p->default_model();
        info.project_config_filename = p->project_config_filename();
        out.push_back(std::move(info));
    }
    return out;
}

Result<void> set_tool_custom_path(ToolStore& store, const ProviderRegistry& registry, const std::string& tool_id,
                                    const std::optional<std::string>& custom_path) {
    auto provider = registry.get_provider(tool_id);
    if (!provider) return std::unexpected(unknown_tool(tool_id));
    // None or an empty path skips the check, because it clears the setting.
    if (custom_path && !custom_path->empty()) {
        std::error_code ec;
        // The error_code overload doesn't throw; a path that can't be examined is reported as
        // missing.
        if (!fs::exists(*custom_path, ec))
            return std::unexpected(AppError::custom(core::say("path.missing", "路径不存在: {path}", {*custom_path})));
    }
    // The names go along because the store creates the row when the tool has none yet.
    return store.upsert_tool_custom_path(tool_id, provider->display_name(), provider->executable(), custom_path);
}

// The id isn't checked against the registry, unlike in the setters.
Result<std::optional<std::string>> get_tool_custom_path(ToolStore& store, const std::string& tool_id) {
    return store.get_tool_custom_path(tool_id);
}

Result<void> set_tool_enabled(ToolStore& store, const ProviderRegistry& registry, const std::string& tool_id,
                                bool enabled) {
    auto provider = registry.get_provider(tool_id);
    if (!provider) return std::unexpected(unknown_tool(tool_id));
    return store.upsert_tool_enabled(tool_id, provider->display_name(), provider->executable(), enabled);
}

}  // namespace tarnlex::providers

// The tool and provider commands whose bodies exist: listing and detecting the agent tools,
// their enabled flags and custom paths, models, spawn configuration and project markers.
// The provider session commands (provider_sessions.cpp) are registered here, in their place.
#include <mutex>
#include <string>
#include <vector>

#include "api_config/model_lists.h"
#include "commands/app_db.h"
#include "commands/groups.h"
#include "core/say.h"
#include "ipc/events.h"
#include "ipc/registrar.h"
#include "providers/registry.h"
#include "providers/limits.h"
#include "providers/spawn_commands.h"
#include "providers/sqlite_tool_store.h"
#include "providers/tool_commands.h"

namespace tarnlex::providers {

// The front-end's spawn request; decoding failures carry the dispatcher's wording.
void from_json(const nlohmann::json& j, SpawnOptions& o) {
    // The keys inside this record are snake_case, while the commands' own arguments, such as
    // "providerId", are camelCase.
    o.project_path = ipc::field<std::string>(j, "project_path");
    // The mode is taken as raw JSON and matched against the three names by decode_variant, which
    // reports failure in its return value. from_json returns nothing, so the failure is passed on
    // as an exception.
    auto mode = ipc::decode_variant(ipc::field<nlohmann::json>(j, "mode"), {"new", "resume", "with_prompt"});
    if (!mode) throw ipc::DecodeError(mode.error());
    // The last branch takes whatever is neither "new" nor "resume". A fourth name added to the
    // list above without a branch here would silently become WithPrompt.
    o.mode = *mode == "new" ? SpawnMode::New : *mode == "resume" ? SpawnMode::Resume : SpawnMode::WithPrompt;
    o.model = ipc::optional_field<std::string>(j, "model");
    o.resume_session_id = ipc::optional_field<std::string>(j, "resume_session_id");
    o.initial_prompt = ipc::optional_field<std::string>(j, "initial_prompt");
    // Absent means no overrides; present (null included) must be a map of strings.
    if (j.contains("env_overrides")) o.env_overrides = ipc::field<std::map<std::string, std::string>>(j, "env_overrides");
}

}  // namespace tarnlex::providers

namespace tarnlex::commands {
namespace {

using providers::ProviderRegistry;

// Gives the event sender a fixed signature so it can be passed as a callback to the cached
// detection, which then reports through it.
void emit_event(std::string_view name, const nlohmann::json& payload) { ipc::emit(name, payload); }

using DetectionRows = std::vector<providers::ToolDetectionResult>;

// The page asks for the cached table often and it seldom changes: the text of the last answer is
// kept with the rows it was written from, so an unchanged table is not written again.
Fallible<ipc::JsonReply<DetectionRows>> detection_reply(DetectionRows rows) {
    // Guards the two statics below. Rows and text belong together and are replaced under one lock,
    // so a reader never pairs new rows with old text.
    static std::mutex mutex;
    static DetectionRows last_rows;
    static std::string last_text;
    {
        std::lock_guard lock(mutex);
        // The test for an empty text tells "nothing kept yet" from "kept an empty table". On a
        // first call with no rows, rows equals the fresh last_rows, and without the test the reply
        // would be an empty text, which is not JSON. Once an empty table has been written, the
        // kept text is "[]" and the shortcut applies.
        if (!last_text.empty() && rows == last_rows) return ipc::JsonReply<DetectionRows>{last_text};
    }
    std::string text;
    try {
        // Written outside the lock, so callers do not wait for each other's serialising. Two
        // callers with the same new table may both write it; the later one simply stores its pair
        // over the first. When this throws, the kept pair stays as it was.
        text = core::dump_json(nlohmann::ordered_json(rows));
    } catch (const std::exception& e) {
        // A version text that is no UTF-8 rejects as any reply the serialiser refuses.
        return std::unexpected(core::json_error_text(e));
    }
    std::lock_guard lock(mutex);
    last_rows = std::move(rows);
    // Copied before the return moves text into the reply; the other order would keep a moved-from
    // string. The rows are moved just above because nothing needs them after the text is written.
    last_text = text;
    return ipc::JsonReply<DetectionRows>{std::move(text)};
}

}  // namespace

// Handlers that need stored tool settings build a SqliteToolStore around the shared database for
// the length of one call, so no store is kept between calls. The registry, in contrast, is the one
// shared object that each handler using it receives by reference.
void register_tool_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("list_tools", args(shared<ProviderRegistry>("registry"), shared_db()),
              [](ProviderRegistry& registry, std::shared_ptr<database::Database>& db) {
                  providers::SqliteToolStore store(db);
                  return providers::list_tools(registry, store);
              });
    reg.async("detect_all_tools", args(shared<ProviderRegistry>("registry"), shared_db()),
              [](ProviderRegistry& registry, std::shared_ptr<database::Database>& db) {
                  providers::SqliteToolStore store(db);
                  return providers::detect_all_tools(registry, store);
              });
    reg.async("detect_all_tools_cached", args(shared<ProviderRegistry>("registry"), shared_db()),
              [](ProviderRegistry& registry, std::shared_ptr<database::Database>& db) {
                  // The store is made on the heap and shared here, unlike the local stores in the
                  // other commands, so the callee can hold it beyond this handler's return. The
                  // rows then go through detection_reply, which answers with ready JSON text
                  // instead of leaving the serialising to the registrar.
                  return detection_reply(providers::detect_all_tools_cached(
                      registry, std::make_shared<providers::SqliteToolStore>(db), emit_event, providers::limits::kToolRefreshRest));
              });
    reg.async("detect_tool",
              args(shared<ProviderRegistry>("registry"), shared_db(), str("providerId")),
              [](ProviderRegistry& registry, std::shared_ptr<database::Database>& db, const std::string& provider_id) {
                  providers::SqliteToolStore store(db);
                  return providers::detect_tool(registry, store, provider_id);
              });
    register_provider_session_commands(reg);
    reg.sync("get_provider_models", args(shared<ProviderRegistry>("registry"), str("providerId")),
             [](ProviderRegistry& registry, const std::string& provider_id)
                 -> Fallible<std::vector<providers::ModelInfo>> {
                 auto provider = registry.get_provider(provider_id);
                 // An unknown id is answered with an error that names it, before the pointer is
                 // used.
                 if (!provider) return std::unexpected(core::say("providers.unknown_provider", "未知的 Provider: {id}", {provider_id}));
                 return provider->list_models();
             });
    // Address and key come with the call, so this command needs neither the registry nor the
    // database.
    reg.async("fetch_provider_models", args(str("toolId"), str("baseUrl"), opt_str("apiKey")),
              [](const std::string& tool, const std::string& base_url, const std::optional<std::string>& key) {
                  return api_config::fetch_provider_models(tool, base_url, key.value_or(""));
              });
    reg.async("get_spawn_config",
              args(shared<ProviderRegistry>("registry"), str("providerId"),
                   record<providers::SpawnOptions>("opts", "SpawnOptions")),
              [](ProviderRegistry& registry, const std::string& provider_id, const providers::SpawnOptions& opts) {
                  return providers::get_spawn_config(registry, provider_id, opts);
              });
    // Database first, registry second: the reverse of the detection commands. The lambda's
    // parameters follow this order, so the two must be changed together.
    reg.sync("set_tool_enabled",
             args(shared_db(), shared<ProviderRegistry>("registry"), str("toolId"),
                  boolean("enabled")),
             [](std::shared_ptr<database::Database>& db, ProviderRegistry& registry, const std::string& tool_id, bool enabled) {
                 providers::SqliteToolStore store(db);
                 return providers::set_tool_enabled(store, registry, tool_id, enabled);
             });
    reg.sync("set_tool_custom_path",
             args(shared_db(), shared<ProviderRegistry>("registry"), str("toolId"),
                  opt_str("customPath")),
             [](std::shared_ptr<database::Database>& db, ProviderRegistry& registry, const std::string& tool_id,
                const std::optional<std::string>& custom_path) {
                 providers::SqliteToolStore store(db);
                 // The optional is passed on unopened, so the callee can tell an absent path from
                 // an empty one.
                 return providers::set_tool_custom_path(store, registry, tool_id, custom_path);
             });
    reg.sync("get_tool_custom_path", args(shared_db(), str("toolId")),
             [](std::shared_ptr<database::Database>& db, const std::string& tool_id) {
                 providers::SqliteToolStore store(db);
                 return providers::get_tool_custom_path(store, tool_id);
             });
    reg.async("detect_project_providers", args(str("projectPath")),
              [](const std::string& project_path) { return providers::detect_project_providers(project_path); });
}

}  // namespace tarnlex::commands

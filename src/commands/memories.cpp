// The project memory commands: thin declarations over the session store's memories.
#include "api_config/proxy_services.h"
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/strict_record.h"
#include "core/agent_tools.h"
#include "ipc/events.h"
#include "ipc/registrar.h"
#include "sessions/ai_memory.h"
#include "sessions/auto_summary.h"
#include "sessions/memories.h"
#include "sessions/memory_prompt.h"
#include "sessions/transcript_lookup.h"
#include "workspace/tool_paths.h"

namespace nlohmann {
// The JSON library finds conversions through this template, so the specialization has to sit in
// its namespace and come before record<CreateMemoryInput> is used below. The base class takes the
// parsing function as a template argument, which ties the record to that one parser.
template <>
struct adl_serializer<tarnlex::sessions::CreateMemoryInput> : tarnlex::commands::StrictRecord<tarnlex::sessions::CreateMemoryInput, &tarnlex::sessions::create_memory_input_from_json> {};
// The same arrangement with the update parser, kept as a separate type so that creating and
// updating can accept different fields.
template <>
struct adl_serializer<tarnlex::sessions::UpdateMemoryInput> : tarnlex::commands::StrictRecord<tarnlex::sessions::UpdateMemoryInput, &tarnlex::sessions::update_memory_input_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

using startup::AppState;
using sessions::CreateMemoryInput;
using sessions::UpdateMemoryInput;
using OptStr = std::optional<std::string>;

namespace {

// Converts the lookup's error to the Result form, so that TRY can be used in a handler that
// returns Result. The handlers returning Fallible call claude_config_dir directly.
Result<std::filesystem::path> claude_dir() { return core::as_result(workspace::claude_config_dir()); }

}  // namespace

// The handlers come in two error styles. The first six work with the session store's results and
// are chained with command_errors(); the last three return Fallible and are not. A new command
// should follow the style of its return type.
void register_memory_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // A lambda, so that each command that needs the state builds its own parameter.
    auto state = [] { return shared<AppState>("state"); };
    reg.sync("list_memories", args(db(), str("projectPath")),
             [](database::Database& db, const std::string& project) {
                 return sessions::list_project_memories(db, project);
             })
        .command_errors();
    reg.sync("save_memory", args(db(), record<CreateMemoryInput>("input", "CreateMemoryInput")),
             [](database::Database& db, const CreateMemoryInput& input) {
                 return sessions::insert_memory(db, input);
             })
        .command_errors();
    reg.sync("update_memory", args(db(), str("id"), record<UpdateMemoryInput>("input", "UpdateMemoryInput")),
             [](database::Database& db, const std::string& id, const UpdateMemoryInput& input) -> Result<void> {
                 return sessions::update_memory_dynamic(db, id, input);
             })
        .command_errors();
    reg.sync("delete_memory", args(db(), str("id")), [](database::Database& db, const std::string& id) -> Result<void> {
           return sessions::delete_memory(db, id);
       }).command_errors();
    reg.sync("build_memory_prompt", args(db(), str("projectPath")),
             [](database::Database& db, const std::string& project) -> Result<std::string> {
                 return sessions::build_memory_prompt(db, project);
             })
        .command_errors();
    // The directory is resolved first, and a failure there ends the command before the session is
    // read. The reply is optional, so success may come without a memory. The four strings are
    // passed by position: project, session, title, Claude session id.
    reg.sync("auto_summarize_session",
             args(db(), str("projectPath"), str("sessionId"), str("sessionTitle"), str("claudeSessionId")),
             [](database::Database& db, const std::string& project, const std::string& session, const std::string& title,
                const std::string& claude_id) -> Result<std::optional<sessions::ProjectMemory>> {
                 return sessions::auto_summarize_session(db, TRY(claude_dir()), {project, session, title, claude_id});
             })
        .command_errors();
    // Without a providerId the lookup uses core::kClaudeCode. A transcript that is not found is a
    // successful empty answer; an error comes back when the config directory cannot be resolved.
    reg.sync("get_session_jsonl_path", args(state(), str("claudeSessionId"), opt_str("providerId")),
             [](AppState&, const std::string& claude_id, const OptStr& provider) -> Fallible<OptStr> {
                 auto dir = TRY(workspace::claude_config_dir());
                 auto path = sessions::resolve_session_jsonl_path(provider.value_or(std::string(core::kClaudeCode)), dir, claude_id);
                 return path ? OptStr(path->string()) : OptStr();
             });
    // The text travels two ways: pieces go out as events during the run, and the final result is
    // the command's reply. The context is filled before generation starts, and a missing config
    // directory ends the command there.
    reg.async("generate_ai_memory", args(state(), str("claudeSessionId"), str("projectPath"), opt_str("providerId")),
              [](AppState& st, const std::string& claude_id, const std::string& project,
                 const OptStr& provider) -> Fallible<std::string> {
                  sessions::AiMemoryContext ctx;
                  ctx.claude_config_dir = TRY(workspace::claude_config_dir());
                  // A memory is generated before set-up too, without the tools' proxy environment.
                  auto db = st.db;
                  // The callback keeps its own copy of the database handle. With no database it
                  // returns an empty environment and generation goes on. Otherwise the environment
                  // is worked out per tool when asked for, and copied pair by pair into the map
                  // type the context expects.
                  ctx.proxy_env = [db](const std::string& tool) -> core::EnvMap {
                      if (!db) return {};
                      auto env = api_config::proxy_services().environment->tool_child_env(*db, tool);
                      return core::EnvMap(env.begin(), env.end());
                  };
                  // The event carries just the text, with no session id beside it.
                  ctx.on_chunk = [](const std::string& text) { ipc::emit("ai-memory-chunk", text); };
                  return core::as_message(sessions::generate_ai_memory(ctx, {claude_id, project, provider}));
              });
    // The reply is the path of the written file as a string; a failed write leaves through TRY_MSG
    // before the conversion.
    reg.sync("write_memory_prompt_file", args(str("content"), str("sessionId")),
             [](const std::string& content, const std::string& session) -> Fallible<std::string> {
                 return TRY_MSG(sessions::write_memory_prompt_file(content, session)).string();
             });
}

}  // namespace tarnlex::commands

// Claude Code settings commands: policies, the behaviour notice, hooks, reply language, the
// dangerous-command guard, instruction files and guidance blocks; thin declarations over
// claude_settings.
#include "claude_settings/claude_md.h"
#include "claude_settings/danger_exchange.h"
#include "claude_settings/danger_guard.h"
#include "claude_settings/guidance.h"
#include "claude_settings/hooks.h"
#include "claude_settings/policy.h"
#include "claude_settings/reply_language.h"
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/reply_records.h"
#include "core/record_json.h"
#include "ipc/registrar.h"
#include "ssh/pool.h"
#include "startup/claude_changes.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::commands {
namespace {

using OptStr = std::optional<std::string>;

// These names are what the one_of arguments below accept. Each must also be known to
// parse_guidance_kind, because guidance_kind dereferences its result without a test; adding a name
// here means adding it there first.
const std::vector<std::string> kGuidanceKinds = {"claude_code", "codex", "cursor"};

// Call it just with a string that came through one_of with kGuidanceKinds. For another name the
// optional would be empty, and dereferencing that is undefined behaviour.
claude_settings::GuidanceKind guidance_kind(const std::string& name) {
    return *claude_settings::parse_guidance_kind(name);  // the argument decoder admits only the three names
}

}  // namespace

// Most handlers here pass straight through to claude_settings. The differences lie in how they get
// the database: db() gives a reference, while handlers that must also work before set-up take the
// AppState and pass a pointer that may be null.
void register_danger_guard_and_policy_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using startup::AppState;
    namespace cs = claude_settings;
    reg.sync("respond_danger_command", args(str("id"), boolean("approved")),
             [](const std::string& id, bool approved) { return cs::respond_danger_command(id, approved); });
    reg.sync("install_danger_guard", args(), [] { return cs::install_danger_guard(); });
    reg.sync("uninstall_danger_guard", args(), [] { return cs::uninstall_danger_guard(); });
    // is_guard_installed gives a plain value, and the explicit Fallible<bool> wraps it in the
    // result type the other commands use.
    reg.sync("is_danger_guard_installed", args(), [] { return Fallible<bool>(cs::is_guard_installed()); });
    reg.sync("get_claude_artifact_policy", args(), [] { return cs::artifact_policy(); });
    reg.sync("set_claude_artifact_policy", args(boolean("allow")),
             [](bool allow) { return cs::set_artifact_policy(allow); });
    reg.sync("get_claude_connectors_policy", args(), [] { return cs::connectors_policy(); });
    reg.sync("set_claude_connectors_policy", args(boolean("allow")),
             [](bool allow) { return cs::set_connectors_policy(allow); });
    reg.async("get_claude_reply_language", args(), [] { return cs::get_reply_language(); });
    // The value is optional, and a missing one is passed on as such and not replaced by a default
    // language.
    reg.async("set_claude_reply_language", args(db(), opt_str("value")),
              [](database::Database& db, const OptStr& value) {
                  return cs::set_reply_language(&db, value);
              });
    // The caller sends the language of its own interface; whether and how it becomes the reply
    // language is decided in apply_reply_language_default.
    reg.async("apply_claude_reply_language_default", args(db(), str("uiLanguage")),
              [](database::Database& db, const std::string& ui_language) -> Fallible<void> {
                  return cs::apply_reply_language_default(&db, ui_language);
              });
    // The notices are shown before set-up too: without a database none has been dismissed.
    reg.sync("get_claude_behavior_notice", args(shared<AppState>("state")),
             [](AppState& state) { return cs::behavior_notice(state.db.get()); });
    // A dismissal has to be stored, so this takes db() and not the nullable pointer that reading
    // the notice uses.
    reg.sync("dismiss_claude_behavior_notice", args(db(), str("version")),
             [](database::Database& db, const std::string& version) -> Fallible<void> {
                 return cs::dismiss_behavior_notice(db, version);
             });
    // The first-start question about Claude Code's own settings: "unasked", "allowed" or "declined".
    reg.sync("get_claude_startup_changes", args(db()), [](database::Database& db) -> Fallible<std::string> {
        // A failed load leaves through TRY as an error and is not reported as "unasked", which
        // would make the page put the question again. The switch has no default, so compilers can
        // warn when an enumerator is added without a text.
        switch (TRY(startup::load_claude_changes(db))) {
            case startup::ClaudeChanges::Allowed: return std::string("allowed");
            case startup::ClaudeChanges::Declined: return std::string("declined");
            case startup::ClaudeChanges::Unasked: break;
        }
        // Reached through the break of the Unasked case.
        return std::string("unasked");
    });
    // The answer needs two things: the database and, from the shared state, the Claude tool folder
    // the change applies to.
    reg.sync("answer_claude_startup_changes", args(shared<AppState>("state"), db(), boolean("allow")),
             [](AppState& state, database::Database& db, bool allow) -> Fallible<void> {
                 return startup::answer_claude_changes(db, state.tool_dirs.claude, allow);
             });
}

// The instruction file commands take a project path and have no workspace argument. The hook
// commands take an optional workspace id and the SSH pool, so they can also work on a remote host.
void register_instruction_file_and_hook_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using ssh::SshConnectionPool;
    using workspace::workspace_or_local;
    namespace cs = claude_settings;
    // A missing filename is passed on as absent; read_claude_md chooses the file, as
    // write_claude_md does for writing. Both should be given the same filename, or none, to meet
    // in the same file.
    reg.sync("read_claude_md", args(str("projectPath"), opt_str("filename")),
             [](const std::string& project, const OptStr& filename) { return cs::read_claude_md(project, filename); });
    reg.sync("write_claude_md", args(str("projectPath"), str("content"), opt_str("filename")),
             [](const std::string& project, const std::string& content, const OptStr& filename) {
                 return cs::write_claude_md(project, content, filename);
             });
    reg.async("get_claude_hooks", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId")),
              // The hooks object of Claude Code's settings.json, as the user or Claude Code wrote it.
              [](SshConnectionPool& pool, const OptStr& ws) -> Fallible<core::ForeignJson> {
                  // workspace_or_local turns the optional id into a definite workspace, so that a
                  // call without an id means this machine. TRY unwraps the hooks first, so a read
                  // error is not wrapped as if it were JSON.
                  return core::ForeignJson{TRY(cs::get_claude_hooks(pool, workspace_or_local(ws)))};
              });
    // The hooks arrive as raw JSON and are not decoded into a record here, so checking their shape
    // is left to set_claude_hooks.
    reg.async("set_claude_hooks", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), json_value("hooks")),
              [](SshConnectionPool& pool, const OptStr& ws, const nlohmann::json& hooks) {
                  return cs::set_claude_hooks(pool, workspace_or_local(ws), hooks);
              });
}

// The kind is limited by one_of before a lambda runs, which is what makes the unchecked conversion
// in guidance_kind valid.
void register_guidance_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using startup::AppState;
    namespace cs = claude_settings;
    reg.sync("guidance_target", args(shared<AppState>("state"), one_of("kind", kGuidanceKinds)),
             [](AppState&, const std::string& kind) { return cs::guidance_target(guidance_kind(kind)); });
    // guidance_text cannot report an error through its plain return value, so the text is wrapped
    // as a success here.
    reg.sync("guidance_suggestion", args(one_of("kind", kGuidanceKinds)),
             [](const std::string& kind) { return Fallible<std::string>(cs::guidance_text(guidance_kind(kind))); });
    // The path and the body both come from the caller. Both are strings next to each other, so
    // their order must match in args, the lambda and the call.
    reg.sync("apply_guidance",
             args(shared<AppState>("state"), one_of("kind", kGuidanceKinds), str("guidancePath"), str("body")),
             [](AppState&, const std::string& kind, const std::string& path, const std::string& body) {
                 return cs::apply_guidance(guidance_kind(kind), path, body);
             });
    // Passes the raw database pointer, which is null before set-up, so that this notice can be
    // asked for then as well.
    reg.sync("guidance_update_notice", args(shared<AppState>("state")),
             [](AppState& state) { return cs::guidance_update_notice(state.db.get()); });
    reg.sync("dismiss_guidance_notice", args(db(), str("signature")),
             [](database::Database& db, const std::string& signature) -> Fallible<void> {
                 // Needs a real database, like the dismissal of the behaviour notice, because it
                 // is kept there by its signature.
                 return cs::dismiss_guidance_notice(db, signature);
             });
}

}  // namespace tarnlex::commands

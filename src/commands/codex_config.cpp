// Codex configuration commands: thin declarations over codex_config and the Codex MCP dialect.
#include "api_config/api_profile.h"
#include "api_config/profile_store.h"
#include "codex_config/accounts.h"
#include "codex_config/applies.h"
#include "codex_config/codex_login.h"
#include "codex_config/profiles.h"
#include "codex_config/raw_files.h"
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/reply_records.h"
#include "commands/raw_text_check.h"
#include "ipc/registrar.h"
#include "mcp_servers/codex/servers.h"
#include "ssh/pool.h"
#include "workspace/workspace_fs.h"

// The provider selection: all four members required.
namespace nlohmann {
template <>
struct adl_serializer<tarnlex::codex_config::CodexApiConfig> {
    // Only reading is defined: the record serves as a command argument. The keys are the
    // snake_case names, unlike the camelCase names of the command arguments around it, so
    // {"baseUrl": ...} would not fill base_url.
    static void from_json(const json& value, tarnlex::codex_config::CodexApiConfig& config) {
        namespace ipc = tarnlex::ipc;
        config.base_url = ipc::field<std::string>(value, "base_url");
        config.api_key = ipc::field<std::string>(value, "api_key");
        config.model = ipc::field<std::string>(value, "model");
        config.model_provider = ipc::field<std::string>(value, "model_provider");
    }
};
}  // namespace nlohmann

namespace tarnlex::commands {

namespace {

using CodexWs = std::optional<std::string>;

// Two files and two operations give four commands. The local helpers hold the shape of a read and
// of a write, so both files are bound to take the same arguments.
void register_codex_raw_files(ipc::Registrar& reg) {
    using namespace ipc::params;
    using codex_config::CodexFile;
    using ssh::SshConnectionPool;
    using workspace::workspace_or_local;
    // The helper may hold reg by reference because it is called only within this function. The
    // inner handler copies file, since it runs after this function has returned.
    auto read = [&reg](const char* name, CodexFile file) {
        reg.async(name, args(opt_str("workspaceId"), shared<SshConnectionPool>("pool")),
                  [file](const CodexWs& ws, SshConnectionPool& pool) {
                      // workspace_or_local turns the optional id into the workspace argument that
                      // the configuration calls take, so a missing id needs no branch in the
                      // handlers.
                      return codex_config::read_codex_file(pool, workspace_or_local(ws), file);
                  });
    };
    auto write = [&reg](const char* name, CodexFile file) {
        reg.async(name, args(opt_str("workspaceId"), str("content"), shared<SshConnectionPool>("pool")),
                  [file](const CodexWs& ws, const std::string& content, SshConnectionPool& pool) -> Fallible<void> {
                      // The check comes before the write, and TRY leaves on failure, so text that
                      // does not pass never reaches the file. Config is checked as TOML and
                      // anything else as a JSON object, so a third CodexFile value would silently
                      // get the auth.json check. The read helper has no such check.
                      TRY(file == CodexFile::Config ? check_toml_text(content, "config.toml") : check_json_object_text(content, "auth.json"));
                      return codex_config::write_codex_file(pool, workspace_or_local(ws), file, content);
                  });
    };
    read("read_codex_config", CodexFile::Config);
    write("write_codex_config", CodexFile::Config);
    read("read_codex_auth", CodexFile::Auth);
    write("write_codex_auth", CodexFile::Auth);
}

// The order of the calls is the order of the rows in the command table, which is why two groups
// defined elsewhere are called from the middle of this function.
void register_codex_selection_and_profiles(ipc::Registrar& reg) {
    using namespace ipc::params;
    using nlohmann::ordered_json;
    using ssh::SshConnectionPool;
    using startup::AppState;
    using workspace::workspace_or_local;
    namespace cc = codex_config;
    reg.sync("get_codex_api_config", args(), [] { return cc::get_codex_api_config(); });
    // Whoever calls register_codex_config_commands gets these commands with it and must not
    // register the group a second time.
    register_codex_rate_limit_commands(reg);  // their rows sit here in the table
    // The whole selection arrives as one record and is applied as a unit, so a page that changes
    // only the model still has to send the other three members.
    reg.sync("set_codex_api_config", args(record<cc::CodexApiConfig>("apiConfig", "CodexApiConfig")),
             [](const cc::CodexApiConfig& config) { return cc::apply_api_profile_to_config(config); });
    reg.async("get_codex_auth_status", args(opt_str("workspaceId"), shared<SshConnectionPool>("pool")),
              [](const CodexWs& ws, SshConnectionPool& pool) { return cc::codex_auth_status(pool, workspace_or_local(ws)); });
    // Like the rate limits, this group is registered from here to keep its place among the rows.
    register_codex_catalogue_commands(reg);
    // The profile list is shared between tools. The workspace and kCodex together narrow it to the
    // rows that belong on this page.
    reg.sync("list_codex_api_profiles", args(opt_str("workspaceId"), db()),
             [](const CodexWs& ws, database::Database& db) {
                 return api_config::list_profiles_for_tool(db, workspace_or_local(ws), cc::kCodex);
             });
    reg.sync("create_codex_api_profile",
             args(str("name"), str("provider"), str("apiKey"), str("baseUrl"), str("model"), opt_bool("useProxy"),
                  opt_str("workspaceId"), db()),
             [](const std::string& name, const std::string& provider, const std::string& key, const std::string& url,
                const std::string& model, const std::optional<bool>& proxy, const CodexWs& ws,
                database::Database& db) {
                 // The braces fill the record by position, and the first five members are all
                 // strings, so two swapped values would still compile. Keep the order name,
                 // provider, key, URL, model, proxy. A missing useProxy becomes false.
                 const cc::CodexProfileFields fields{name, provider, key, url, model, proxy.value_or(false)};
                 return cc::create_codex_api_profile(db, fields, workspace_or_local(ws));
             });
    // No workspace is asked for: the profile is named by its id alone.
    reg.sync("update_codex_api_profile",
             args(str("id"), str("name"), str("provider"), str("apiKey"), str("baseUrl"), str("model"), opt_bool("useProxy"),
                  db()),
             [](const std::string& id, const std::string& name, const std::string& provider, const std::string& key,
                const std::string& url, const std::string& model, const std::optional<bool>& proxy,
                database::Database& db) -> Fallible<void> {
                 // An omitted useProxy reaches the update as false, not as "leave unchanged", so a
                 // page that edits another field should send the current value along.
                 const cc::CodexProfileFields fields{name, provider, key, url, model, proxy.value_or(false)};
                 return cc::update_codex_api_profile(db, id, fields);
             });
    reg.sync("delete_codex_api_profile", args(str("id"), db()),
             [](const std::string& id, database::Database& db) -> Fallible<void> {
                 return cc::delete_codex_api_profile(db, id);
             });
    // The profile id is optional here, so a page can also call this without choosing a profile.
    // The nullopt is passed on for the switch to interpret.
    reg.async("switch_codex_api_profile",
              args(opt_str("id"), opt_str("workspaceId"), db(), shared<SshConnectionPool>("pool")),
              [](const CodexWs& id, const CodexWs& ws, database::Database& db, SshConnectionPool& pool) -> Fallible<void> {
                  // The callee takes its arguments in another order than the handler, with the
                  // database and the pool first. The id and the workspace come last, and the two
                  // should not be swapped.
                  return cc::switch_codex_api_profile(db, pool, id, workspace_or_local(ws));
              });
    // The name is required here, whereas finalize_new_codex_login lets it be left out.
    reg.async("import_codex_oauth_as_profile",
              args(str("name"), opt_str("workspaceId"), db(), shared<SshConnectionPool>("pool")),
              [](const std::string& name, const CodexWs& ws, database::Database& db,
                 SshConnectionPool& pool) {
                  return cc::import_codex_oauth_as_profile(db, pool, name, workspace_or_local(ws));
              });
    // Both ids are optional and stand next to each other with the same type, so their order
    // matters: first the profile, then the workspace.
    reg.async("get_codex_account_info",
              args(opt_str("profileId"), opt_str("workspaceId"), db(), shared<SshConnectionPool>("pool")),
              [](const CodexWs& profile, const CodexWs& ws, database::Database& db, SshConnectionPool& pool) {
                  return cc::codex_account_info(db, pool, profile, workspace_or_local(ws));
              });
    // First of three commands around one login, the others being finalize and abort. All three
    // have to be given the same workspace, since nothing in these handlers remembers it between
    // the calls.
    reg.async("prepare_new_codex_login", args(opt_str("workspaceId"), db(), shared<SshConnectionPool>("pool")),
              [](const CodexWs& ws, database::Database& db, SshConnectionPool& pool) {
                  return cc::prepare_new_codex_login(db, pool, workspace_or_local(ws));
              });
    // The name may be missing, and the choice of one is then left to the callee.
    reg.async("finalize_new_codex_login",
              args(opt_str("name"), opt_str("workspaceId"), db(), shared<SshConnectionPool>("pool")),
              [](const CodexWs& name, const CodexWs& ws, database::Database& db, SshConnectionPool& pool) {
                  return cc::finalize_new_codex_login(db, pool, name, workspace_or_local(ws));
              });
    // Gets only the pool and not the database, unlike the other two login commands, so this
    // handler gives it no access to the stored profiles.
    reg.async("abort_new_codex_login", args(opt_str("workspaceId"), shared<SshConnectionPool>("pool")),
              [](const CodexWs& ws, SshConnectionPool& pool) -> Fallible<std::string> {
                  return cc::abort_new_codex_login(pool, workspace_or_local(ws));
              });
}

// Local and remote servers go through the same add_server and update_server. The record passed
// last, StdioServer or RemoteServer, decides which kind of entry is meant, so the command pairs
// differ only in the fields they collect.
void register_codex_mcp_servers(ipc::Registrar& reg) {
    using namespace ipc::params;
    using mcp_servers::RemoteServer;
    using mcp_servers::StdioServer;
    using ssh::SshConnectionPool;
    using workspace::workspace_or_local;
    namespace codex = mcp_servers::codex;
    reg.async("list_codex_mcp_servers", args(opt_str("workspaceId"), shared<SshConnectionPool>("pool")),
              [](const CodexWs& ws, SshConnectionPool& pool) -> Fallible<std::vector<mcp_servers::PlainRow>> {
                  // TRY unwraps the list first, so the conversion to plain rows for the page only
                  // ever sees a list that was read successfully.
                  return mcp_servers::rows_as<mcp_servers::PlainRow>(TRY(codex::list_servers(pool, workspace_or_local(ws))));
              });
    reg.async("add_codex_mcp_server",
              args(opt_str("workspaceId"), str("name"), str("command"), strs("args"), str_map("env"),
                   shared<SshConnectionPool>("pool")),
              [](const CodexWs& ws, const std::string& name, const std::string& command, const Strings& arguments,
                 const StringMap& env, SshConnectionPool& pool) {
                  // Filled by position: the command, its arguments, its environment. The arguments
                  // stay a list and are not joined into one command line here.
                  return codex::add_server(pool, workspace_or_local(ws), name, StdioServer{command, arguments, env});
              });
    reg.async("add_http_codex_mcp_server",
              args(opt_str("workspaceId"), str("name"), str("serverType"), str("url"), str_map("headers"),
                   shared<SshConnectionPool>("pool")),
              [](const CodexWs& ws, const std::string& name, const std::string& type, const std::string& url,
                 const StringMap& headers, SshConnectionPool& pool) {
                  // The type and the URL are both strings and filled by position, so swapping them
                  // would compile without complaint.
                  return codex::add_server(pool, workspace_or_local(ws), name, RemoteServer{type, url, headers});
              });
    // originalName says which entry to change and name what it shall be called afterwards. For an
    // edit without renaming the page sends the same text twice.
    reg.async("update_http_codex_mcp_server",
              args(opt_str("workspaceId"), str("originalName"), str("name"), str("serverType"), str("url"),
                   str_map("headers"), shared<SshConnectionPool>("pool")),
              [](const CodexWs& ws, const std::string& original, const std::string& name, const std::string& type,
                 const std::string& url, const StringMap& headers, SshConnectionPool& pool) {
                  return codex::update_server(pool, workspace_or_local(ws), original, name,
                                              RemoteServer{type, url, headers});
              });
    // Gives the full command, argument list and environment, not a difference to the old entry. A
    // page changing one variable sends the others as well.
    reg.async("update_codex_mcp_server",
              args(opt_str("workspaceId"), str("originalName"), str("name"), str("command"), strs("args"),
                   str_map("env"), shared<SshConnectionPool>("pool")),
              [](const CodexWs& ws, const std::string& original, const std::string& name, const std::string& command,
                 const Strings& arguments, const StringMap& env, SshConnectionPool& pool) {
                  return codex::update_server(pool, workspace_or_local(ws), original, name,
                                              StdioServer{command, arguments, env});
              });
    reg.async("remove_codex_mcp_server", args(opt_str("workspaceId"), str("name"), shared<SshConnectionPool>("pool")),
              [](const CodexWs& ws, const std::string& name, SshConnectionPool& pool) {
                  return codex::remove_server(pool, workspace_or_local(ws), name);
              });
    // The flag is the wanted state and not a request to flip: disabled = true asks for the server
    // to be off, and sending it twice asks for the same state twice.
    reg.async("toggle_codex_mcp_server",
              args(opt_str("workspaceId"), str("name"), boolean("disabled"), shared<SshConnectionPool>("pool")),
              [](const CodexWs& ws, const std::string& name, bool disabled, SshConnectionPool& pool) {
                  return codex::toggle_server(pool, workspace_or_local(ws), name, disabled);
              });
}

}  // namespace

// Sole entry point of this file: the three groups above are local to it. The order of the calls
// again decides the order of the rows.
void register_codex_config_commands(ipc::Registrar& reg) {
    register_codex_raw_files(reg);
    register_codex_selection_and_profiles(reg);
    register_codex_mcp_servers(reg);
}

}  // namespace tarnlex::commands

// Pi's credentials, profiles, login hand-over and cross-import commands: thin declarations over
// tool_config::pi.
#include "api_config/api_profile.h"
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/key_profile_commands.h"
#include "commands/reply_records.h"
#include "ipc/registrar.h"
#include "ssh/pool.h"
#include "tool_config/pi/auth_file.h"
#include "tool_config/pi/cross_import.h"
#include "tool_config/pi/logins.h"
#include "tool_config/pi/switching.h"
#include "workspace/workspace_fs.h"

// An item comes as an object {sourceProfileId, targetProvider, name?, displayName} or as an array
// of the four values in that order.
namespace nlohmann {
// Registers Pi's commands for credentials, API profiles, logins and importing profiles from other
// tools, and decodes the items of such an import. Profile commands work on the database, with a
// workspace where one is needed, and switching also gets the SSH pool. The login commands are
// separate calls, so the front-end has to carry the provider from one step to the next. The item
// serializer reads both accepted forms into the same four members, and must be declared before the
// registration function asks for a list of items.
template <>
struct adl_serializer<tarnlex::tool_config::pi::CrossImportItem> {
    // Problems are reported by throwing, since from_json returns nothing. Members are filled one
    // after another, so a throw halfway leaves the item partly filled and it must be dropped.
    static void from_json(const json& value, tarnlex::tool_config::pi::CrossImportItem& item) {
        namespace ipc = tarnlex::ipc;
        if (value.is_array()) {
            // The array form has no names, so the position alone gives the meaning and the length
            // must be exact. ["p1", "openai", null, "Work"] is accepted; without the null it has
            // three values and fails with "invalid length 3".
            if (value.size() != 4)
                throw ipc::DecodeError("invalid length " + std::to_string(value.size()) +
                                       ", expected struct CrossImportItem with 4 elements");
            // decode_string returns a result that holds a value or an error. This turns the error
            // into the exception that the decoding here reports with.
            auto text = [](const json& v) {
                auto r = ipc::decode_string(v);
                if (!r) throw ipc::DecodeError(r.error());
                return *r;
            };
            item.source_profile_id = text(value[0]);
            item.target_provider = text(value[1]);
            // Only the name may be null, and null becomes an empty optional. Any other value must
            // pass as a string, so a number here is an error and not a missing name.
            item.name = value[2].is_null() ? std::nullopt : std::optional<std::string>(text(value[2]));
            item.display_name = text(value[3]);
            // Without this return the array would go on to the reads by key below.
            return;
        }
        // Anything that is not an array comes here. The name is read with optional_field to match
        // the null allowed in the array form; the other three use field.
        item.source_profile_id = ipc::field<std::string>(value, "sourceProfileId");
        item.target_provider = ipc::field<std::string>(value, "targetProvider");
        item.name = ipc::optional_field<std::string>(value, "name");
        item.display_name = ipc::field<std::string>(value, "displayName");
    }
};
}  // namespace nlohmann

namespace tarnlex::commands {

void register_pi_config_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using ssh::SshConnectionPool;
    using startup::AppState;
    using workspace::workspace_or_local;
    using Opt = std::optional<std::string>;
    using Str = const std::string&;
    namespace pi = tool_config::pi;

    reg.sync("get_pi_auth_status", args(), [] { return pi::auth_status(); });
    reg.sync("list_pi_api_profiles", args(db(), opt_str("workspaceId")),
             [](database::Database& db, const Opt& ws) { return pi::list_profiles(db, workspace_or_local(ws)); });
    // The braces fill the profile's values by position, and all five are texts. Swapping, say, the
    // key and the base URL would still compile, so keep this order in step with the service's
    // struct.
    reg.sync("create_pi_api_profile",
             args(db(), str("name"), str("provider"), str("apiKey"), str("baseUrl"), str("model"),
                  opt_str("workspaceId")),
             [](database::Database& db, Str name, Str provider, Str key, Str base_url, Str model,
                const Opt& ws) -> Fallible<std::string> {
                 return pi::create_profile(db, {name, provider, key, base_url, model},
                                           workspace_or_local(ws));
             });
    // The same five values as for creation, in the same order, with the id of the profile kept
    // apart from them. No workspace is taken: the id alone names the profile.
    reg.sync("update_pi_api_profile",
             args(db(), str("id"), str("name"), str("provider"), str("apiKey"), str("baseUrl"),
                  str("model")),
             [](database::Database& db, Str id, Str name, Str provider, Str key, Str base_url, Str model) -> Fallible<void> {
                 return pi::update_profile(db, id, {name, provider, key, base_url, model});
             });
    reg.sync("delete_pi_api_profile", args(db(), str("id")),
             [](database::Database& db, Str id) -> Fallible<void> { return pi::delete_profile(db, id); });
    // The id is optional and goes on as such, so a call without one still reaches switch_profile.
    // The pool goes along for the workspace the switch applies to.
    reg.async("switch_pi_api_profile",
              args(db(), shared<SshConnectionPool>("pool"), opt_str("id"), opt_str("workspaceId")),
              [](database::Database& db, SshConnectionPool& pool, const Opt& id, const Opt& ws) -> Fallible<void> {
                  return pi::switch_profile(db, pool, id, workspace_or_local(ws));
              });
    // Only the provider and a profile name come with the call. The credential itself is not an
    // argument, so the front-end does not have to send it.
    reg.sync("import_pi_credential_as_profile", args(db(), str("provider"), str("name")),
             [](database::Database& db, Str provider, Str name) {
                 return pi::import_credential_as_profile(db, provider, name);
             });
    reg.sync("get_pi_active_profile_env", args(db()),
             [](database::Database& db) -> Fallible<api_config::EnvVars> {
                 return pi::active_profile_env(db);
             });
    // This registers its command through a helper from outside this function, so its name and
    // arguments are to be changed there.
    register_ambient_proxy_command(reg);
    // The new login is spread over this command and the three after it: prepare, then detect, then
    // finalize, or abort to give up. Nothing in these handlers enforces that order. Prepare and
    // finalize get the database; detect and abort work without it.
    reg.sync("prepare_pi_new_login", args(db(), str("provider")),
             [](database::Database& db, Str provider) -> Fallible<bool> {
                 return pi::prepare_new_login(db, provider);
             });
    reg.sync("abort_pi_new_login", args(), [] { return pi::abort_new_login(); });
    reg.sync("detect_pi_new_login", args(str("provider")), [](Str provider) { return pi::detect_new_login(provider); });
    // Provider and name are both texts; the provider comes first, as in
    // import_pi_credential_as_profile.
    reg.sync("finalize_pi_new_login", args(db(), str("provider"), str("name")),
             [](database::Database& db, Str provider, Str name) {
                 return pi::finalize_new_login(db, provider, name);
             });
    reg.sync("list_pi_cross_import_candidates", args(db(), opt_str("workspaceId")),
             [](database::Database& db, const Opt& ws) {
                 return pi::cross_import_candidates(db, workspace_or_local(ws));
             });
    // records decodes a list, running the serializer above for each entry, so one call may mix
    // objects and arrays. The whole list goes to the service in a single call.
    reg.sync("import_pi_cross_profiles",
             args(db(), records<pi::CrossImportItem>("items", "CrossImportItem"),
                  opt_str("workspaceId")),
             [](database::Database& db, const std::vector<pi::CrossImportItem>& items, const Opt& ws) {
                 return pi::import_cross_profiles(db, items, workspace_or_local(ws));
             });
}

}  // namespace tarnlex::commands

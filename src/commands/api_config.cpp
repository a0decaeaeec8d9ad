// The API profile commands: thin declarations over the api_config and accounts areas.
#include "accounts/account_info.h"
#include "accounts/claude_login.h"
#include "accounts/claude_switch.h"
#include "accounts/remote_onboarding.h"
#include "api_config/api_profile.h"
#include "api_config/claude_oauth.h"
#include "api_config/connection_test.h"
#include "api_config/model_lists.h"
#include "api_config/profile_commands.h"
#include "api_config/profile_copy.h"
#include "api_config/profile_store.h"
#include "api_config/provider_env.h"
#include "api_config/proxy_services.h"
#include "api_config/quota_services.h"
#include "api_config/vendor_endpoints.h"
#include "codex_config/oauth_check.h"
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/reply_records.h"
#include "core/agent_tools.h"
#include "core/say.h"
#include "ipc/registrar.h"
#include "proxies/network_proxy.h"
#include "ssh/pool.h"
#include "workspace/workspace_fs.h"

// A copy item comes as an object {sourceProfileId, baseUrlOverride?, nameOverride?} or as an
// array of the three values in that order.
namespace nlohmann {
// Decodes copy items from JSON and registers the API profile commands, which forward to
// api_config, accounts or codex_config. The serializer is found by nlohmann::json through its
// type, so it has to be declared before records<CopyItem> is used in the registration below.
// Commands that may reach a remote workspace also take the shared SshConnectionPool, and those
// that change or switch profiles are handed proxy_services(). Most lambdas only pass arguments on;
// the key test, the credential test and the model fetch also pick endpoints, a tool branch or a
// proxy before they call.
template <>
struct adl_serializer<tarnlex::api_config::CopyItem> {
    static void from_json(const json& value, tarnlex::api_config::CopyItem& item) {
        namespace ipc = tarnlex::ipc;
        // The array form is tested first because its values are found by position, while the
        // object form below looks them up by name.
        if (value.is_array()) {
            // All three places must be present even when an override is not wanted: ["p1", null,
            // null] is accepted, while ["p1"] throws "invalid length 1, expected struct CopyItem
            // with 3 elements". The check also keeps the indexing below within bounds, since
            // operator[] on a const json array does not check its index.
            if (value.size() != 3)
                throw ipc::DecodeError("invalid length " + std::to_string(value.size()) + ", expected struct CopyItem with 3 elements");
            // decode_string reports failure in its return value, but from_json returns nothing, so
            // the error is rethrown as a DecodeError, the same type the length check throws.
            auto text = [](const json& v) {
                auto r = ipc::decode_string(v);
                if (!r) throw ipc::DecodeError(r.error());
                return *r;
            };
            // The source id has no null case: it goes straight to the string decoder, because a
            // copy item without a source has no meaning.
            item.source_profile_id = text(value[0]);
            // Only JSON null turns into "no override". An empty string is not null, so it goes
            // through the decoder like other text and is not folded into the absent case here.
            item.base_url_override = value[1].is_null() ? std::nullopt : std::optional<std::string>(text(value[1]));
            item.name_override = value[2].is_null() ? std::nullopt : std::optional<std::string>(text(value[2]));
            return;
        }
        // Whatever is not an array lands here, a number or a plain string included; this branch
        // makes no type check of its own and relies on the ipc field helpers.
        item.source_profile_id = ipc::field<std::string>(value, "sourceProfileId");
        item.base_url_override = ipc::optional_field<std::string>(value, "baseUrlOverride");
        item.name_override = ipc::optional_field<std::string>(value, "nameOverride");
    }
};
}  // namespace nlohmann

namespace tarnlex::commands {

using startup::AppState;
using ssh::SshConnectionPool;
using workspace::workspace_or_local;
using nlohmann::ordered_json;
namespace ac = api_config;

// Adds the API profile commands to the registrar. The lambdas capture nothing: database, pool and
// state come in as parameters resolved for the call. Each args(...) list must keep the order of
// its lambda's parameters, because they are matched by position and many neighbours are plain
// strings that would swap without a compile error.
void register_api_config_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.sync("list_api_profiles", args(db()), [](database::Database& db) { return ac::list_claude_profiles(db); });
    reg.sync("list_api_profiles_in_workspace", args(db(), str("workspaceId"), str("toolId")),
             [](database::Database& db, const std::string& workspace, const std::string& tool) {
                 return ac::list_profiles_for_tool(db, workspace, tool);
             });
    reg.sync("list_workspace_copy_candidates",
             args(db(), str("sourceWorkspace"), str("targetWorkspace"), str("toolId")),
             [](database::Database& db, const std::string& source, const std::string& target, const std::string& tool) {
                 return ac::list_workspace_copy_candidates(db, source, target, tool);
             });
    // records<ac::CopyItem> decodes each element of "items" with the adl_serializer above, so one
    // list may mix the object and the array form. The second argument is the type name given to
    // the decoder.
    reg.sync("copy_profiles_to_workspace",
             args(db(), records<ac::CopyItem>("items", "CopyItem"), str("targetWorkspace")),
             [](database::Database& db, const std::vector<ac::CopyItem>& items, const std::string& target) {
                 return ac::copy_profiles_to_workspace(db, items, target);
             });
    reg.sync("list_all_api_profiles_across_tools", args(db()), [](database::Database& db) { return ac::list_all_profiles(db); });
    reg.sync("get_workspace_active_env", args(db(), str("workspaceId"), str("toolId")),
             [](database::Database& db, const std::string& workspace, const std::string& tool) -> Result<ac::EnvVars> {
                 return ac::workspace_active_env(db, workspace, tool);
             });
    reg.sync("create_api_profile",
             args(db(), str("name"), str("provider"), str("apiKey"), str("baseUrl"), opt_str("model"),
                  opt_bool("useProxy"), opt_str("keyAuthType"), opt_str("workspaceId")),
             [](database::Database& db, const std::string& name, const std::string& provider, const std::string& key,
                const std::string& base_url, const std::optional<std::string>& model, std::optional<bool> use_proxy,
                const std::optional<std::string>& key_auth_type,
                const std::optional<std::string>& workspace) {
                 // The braces fill the input by position, and the first four values are all
                 // strings, so a reordered field in CreateProfileInput would compile and store
                 // values in the wrong place. The workspace stays optional here instead of going
                 // through workspace_or_local, which leaves an absent id for create_api_profile to
                 // resolve.
                 ac::CreateProfileInput in{name, provider, key, base_url, model, use_proxy, key_auth_type, workspace};
                 return ac::create_api_profile(db, in);
             });
    reg.sync("update_api_profile",
             args(db(), str("id"), str("name"), str("provider"), str("apiKey"), str("baseUrl"),
                  opt_str("model"), opt_bool("useProxy"), opt_str("keyAuthType")),
             [](database::Database& db, const std::string& id, const std::string& name, const std::string& provider,
                const std::string& key, const std::string& base_url, const std::optional<std::string>& model,
                std::optional<bool> use_proxy, const std::optional<std::string>& key_auth_type) -> Result<void> {
                 // Filled by position like the create input, but with the id in front and no
                 // workspace: an update addresses the profile by id alone and offers no way to
                 // move it to another workspace.
                 ac::UpdateProfileInput in{id, name, provider, key, base_url, model, use_proxy, key_auth_type};
                 return ac::update_api_profile(db, in, ac::proxy_services());
             });
    reg.sync("delete_api_profile", args(db(), str("id")),
             [](database::Database& db, const std::string& id) -> Result<void> {
                 // Update, delete and switch are given the proxy services because changing a
                 // stored profile can concern a proxy that is using it; create is not given them.
                 return ac::delete_api_profile(db, id, ac::proxy_services());
             });
    // The optional workspace is passed on unresolved, unlike in the account commands further down,
    // so the callee has to deal with an absent id itself.
    reg.sync("clear_claude_oauth_login_state", args(opt_str("workspaceId")),
             [](const std::optional<std::string>& workspace) { return ac::clear_claude_oauth_login_state(workspace); });
    reg.async("switch_api_profile",
              args(db(), shared<SshConnectionPool>("pool"), opt_str("id"), opt_str("workspaceId"),
                   opt_bool("force")),
              [](database::Database& db, SshConnectionPool& pool, const std::optional<std::string>& id,
                 const std::optional<std::string>& workspace, std::optional<bool> force) -> Fallible<void> {
                  // A missing "force" counts as false, so a caller has to ask for a forced switch
                  // explicitly.
                  return accounts::switch_api_profile(db, pool, id, workspace_or_local(workspace),
                                                      force.value_or(false), ac::proxy_services());
              });
    reg.sync("get_active_api_profile", args(db()), [](database::Database& db) { return ac::get_active_claude_profile(db); });
    reg.async("get_claude_auth_status", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId")),
              [](SshConnectionPool& pool, const std::optional<std::string>& workspace) {
                  return accounts::get_claude_auth_status(pool, workspace_or_local(workspace));
              });
    reg.sync("check_env_conflicts", args(), []() -> Fallible<ac::EnvVars> { return ac::env_conflicts(); });
    reg.async("ensure_remote_claude_onboarding",
              args(shared<SshConnectionPool>("pool"), db(), str("workspaceId")),
              [](SshConnectionPool& pool, database::Database& db, const std::string& workspace) {
                  // The lambda receives the pool before the database, following its args list,
                  // while the callee takes them the other way round. The workspace id is required
                  // here, so there is no fallback to the local workspace.
                  return accounts::ensure_remote_onboarding(db, pool, workspace);
              });
    reg.sync("remove_env_var", args(str("key")), [](const std::string& key) { return ac::remove_env_var(key); });
    reg.sync("import_claude_oauth_as_profile", args(db(), str("name")),
             [](database::Database& db, const std::string& name) { return ac::import_claude_oauth_as_profile(db, name); });
    reg.async("get_claude_account_info",
              args(db(), shared<SshConnectionPool>("pool"), opt_str("profileId"), opt_str("workspaceId")),
              [](database::Database& db, SshConnectionPool& pool, const std::optional<std::string>& profile_id,
                 const std::optional<std::string>& workspace) {
                  return accounts::get_claude_account_info(db, pool, profile_id, workspace_or_local(workspace));
              });
    reg.async("prepare_new_account_login",
              args(db(), shared<SshConnectionPool>("pool"), opt_str("workspaceId")),
              [](database::Database& db, SshConnectionPool& pool, const std::optional<std::string>& workspace) {
                  return accounts::prepare_new_account_login(db, pool, workspace_or_local(workspace));
              });
    reg.async("finalize_new_account_login",
              args(db(), shared<SshConnectionPool>("pool"), opt_str("name"), opt_str("workspaceId"),
                   opt_str("model")),
              [](database::Database& db, SshConnectionPool& pool, const std::optional<std::string>& name,
                 const std::optional<std::string>& workspace, const std::optional<std::string>& model) {
                  // The workspace is resolved just as in prepare and abort, so that leaving the id
                  // out means the same workspace in each step of one login. Name and model stay
                  // optional and are passed on as received.
                  return accounts::finalize_new_account_login(db, pool, name, workspace_or_local(workspace), model);
              });
    reg.async("abort_new_account_login", args(shared<SshConnectionPool>("pool"), opt_str("workspaceId")),
              [](SshConnectionPool& pool, const std::optional<std::string>& workspace) -> Fallible<void> {
                  return accounts::abort_new_account_login(pool, workspace_or_local(workspace));
              });
    // Takes the whole AppState instead of db(), because db() refuses the call while there is no
    // database and this test has to work before set-up.
    reg.async("test_api_profile",
              args(str("toolId"), str("provider"), str("apiKey"), str("baseUrl"), opt_str("model"), opt_str("keyAuthType"),
                   shared<AppState>("state")),
              [](const std::string& tool, const std::string& provider, const std::string& key, const std::string& base_url,
                 const std::optional<std::string>& model, const std::optional<std::string>& key_auth_type,
                 AppState& state) {
                  // An absent model becomes an empty string, so the test cannot tell "no model
                  // given" from a model sent as "". The key auth type is normalized before it is
                  // stored in the input.
                  ac::KeyTestInput in{tool, provider, key, base_url, model.value_or(""), ac::normalize_key_auth_type(key_auth_type)};
                  // A key can be tested before set-up: the vendors' default endpoints are used then.
                  const auto endpoints = state.db ? ac::vendor_endpoints_of(*state.db) : ac::VendorEndpoints{};
                  return ac::test_api_key(in, endpoints);
              });
    reg.async("test_oauth_credentials", args(db(), str("toolId"), opt_str("profileId")),
              [](database::Database& db, const std::string& tool, const std::optional<std::string>& profile_id) -> Fallible<ac::TestResult> {
                  // Codex credentials have their own checker, which takes the current time as an
                  // argument; the other tools go through the api_config test below.
                  if (tool == core::kCodex) {
                      // Whole seconds since the Unix epoch. duration_cast drops the fraction, so a
                      // clock at 1500 ms after the epoch gives 1. The reading is taken once, so
                      // the checker works with one fixed moment.
                      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch());
                      return codex_config::test_codex_oauth_credentials(db, profile_id, now.count());
                  }
                  // as_message adapts the api_config result to the Fallible that this lambda
                  // declares, so both tool branches report errors in the same form.
                  return core::as_message(ac::test_oauth_credentials(db, tool, profile_id));
              });
    reg.async("fetch_claude_oauth_models", args(db(), opt_str("profileId"), opt_bool("useProxy")),
              [](database::Database& db, const std::optional<std::string>& profile_id,
                 std::optional<bool> use_proxy) -> Fallible<ac::ModelIds> {
                  const auto settings = database::all_settings_or_empty(database::get_all_settings(db, db.main()));
                  std::optional<http::Proxy> proxy;
                  // The request can turn the proxy on but not off: useProxy true is enough by
                  // itself, while false and absent both leave the decision to the saved setting
                  // for Claude Code. With useProxy false and the setting on, the proxy is still
                  // used.
                  if (use_proxy.value_or(false) || proxies::proxy_enabled_for(settings, core::kClaudeCode)) {
                      auto configured = proxies::configured_proxy(settings);
                      // A proxy that is wanted but cannot be built ends the call with the reason.
                      // Going on with an empty proxy would send the request over a direct
                      // connection without telling the user.
                      if (!configured) return std::unexpected(core::say("tool_config.bad_proxy", "代理配置无效: {reason}", {configured.error()}));
                      proxy = *std::move(configured);
                  }
                  // An empty proxy at this point means that none was asked for, since a bad
                  // configuration has already returned. The endpoints are read from the same
                  // database as the settings, which db() has made sure exists.
                  return core::as_message(
                      ac::fetch_claude_oauth_models(db, profile_id, proxy, *ac::quota_services(), ac::vendor_endpoints_of(db)));
              });
}

}  // namespace tarnlex::commands

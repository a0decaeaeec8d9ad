/*
 * Registers the profile commands that several tools share, building each command name from the
 * tool part the caller passes. A handler receives its decoded arguments, fills in defaults for
 * optional ones and forwards to the matching function in the operations table; it keeps no profile
 * state itself. One function registers a family that is sync throughout, the other a family with
 * login steps, where two mode fields of the table pick the arm for some commands. The argument
 * list and the lambda's parameters pair up by position, so both must change together.
 */
#include "commands/key_profile_commands.h"

#include <fmt/format.h>

#include "commands/app_db.h"
#include "commands/reply_records.h"
#include "ipc/registrar.h"
#include "ssh/pool.h"
#include "workspace/workspace_fs.h"

namespace tarnlex::commands {
namespace {

using nlohmann::ordered_json;
using ssh::SshConnectionPool;
using startup::AppState;
using workspace::workspace_or_local;

}  // namespace

// With tool "gemini" the names become "list_gemini_api_profiles" (plural) and
// "create_gemini_api_profile" and so on (singular). The login family below builds the same five
// names, so a tool belongs to one family or the other. The handlers outlive this call, which is
// why they capture ops by value; a reference would dangle.
void register_key_profile_commands(ipc::Registrar& reg, std::string_view tool, KeyProfileOps ops) {
    using namespace ipc::params;
    using Opt = std::optional<std::string>;
    reg.sync(fmt::format("list_{}_api_profiles", tool), args(opt_str("workspaceId"), db()),
             [ops](const Opt& ws, database::Database& db) { return ops.list(db, workspace_or_local(ws)); });
    // The strings go into ProfileInput by position: name, provider, key, base URL, model. They
    // share one type, so a swapped pair still compiles and would store a key as a URL. An absent
    // useProxy becomes false.
    reg.sync(fmt::format("create_{}_api_profile", tool),
             args(str("name"), str("provider"), str("apiKey"), str("baseUrl"), str("model"), opt_bool("useProxy"),
                  opt_str("workspaceId"), db()),
             [ops](const std::string& name, const std::string& provider, const std::string& key,
                   const std::string& base_url, const std::string& model, std::optional<bool> use_proxy, const Opt& ws,
                   database::Database& db) -> Fallible<ordered_json> {
                 return ops.create(db,
                                   {name, provider, key, base_url, model, use_proxy.value_or(false)},
                                   workspace_or_local(ws));
             });
    // No workspaceId is taken here, so the profile is addressed by id alone. An omitted useProxy
    // reaches the tool as false, which it cannot tell from an explicit false; a caller that wants
    // the flag kept on has to send true.
    reg.sync(fmt::format("update_{}_api_profile", tool),
             args(str("id"), str("name"), str("provider"), str("apiKey"), str("baseUrl"), str("model"), opt_bool("useProxy"),
                  db()),
             [ops](const std::string& id, const std::string& name, const std::string& provider, const std::string& key,
                   const std::string& base_url, const std::string& model, std::optional<bool> use_proxy,
                   database::Database& db) -> Fallible<void> {
                 return ops.update(db, id,
                                   {name, provider, key, base_url, model, use_proxy.value_or(false)});
             });
    reg.sync(fmt::format("delete_{}_api_profile", tool), args(str("id"), db()),
             [ops](const std::string& id, database::Database& db) -> Fallible<void> {
                 return ops.remove(db, id);
             });
    // The id is optional and is passed on as it came, so the tool's switch_to decides what
    // switching to no profile means.
    reg.sync(fmt::format("switch_{}_api_profile", tool), args(opt_str("id"), opt_str("workspaceId"), db()),
             [ops](const Opt& id, const Opt& ws, database::Database& db) -> Fallible<void> {
                 return ops.switch_to(db, id, workspace_or_local(ws));
             });
}

namespace {

// The arm a tool runs a command on.
template <class... P, class F>
void declare(ipc::Registrar& reg, CommandMode mode, std::string name, ipc::ParamList<P...> params, F fn,
             std::source_location where = std::source_location::current()) {
    if (mode == CommandMode::sync) reg.sync(std::move(name), std::move(params), std::move(fn), where);
    else reg.async(std::move(name), std::move(params), std::move(fn), where);
}

}  // namespace

// Here the database comes first in the argument lists, unlike in the key family, and the lambdas
// follow that order. Each handler holds its own copy of ops, including the std::function in it.
void register_login_profile_commands(ipc::Registrar& reg, std::string_view tool, LoginProfileOps ops) {
    using namespace ipc::params;
    using Opt = std::optional<std::string>;
    using Str = const std::string&;
    reg.sync(fmt::format("list_{}_api_profiles", tool), args(db(), opt_str("workspaceId")),
             [ops](database::Database& db, const Opt& ws) { return ops.list(db, workspace_or_local(ws)); });
    // The field order is name, base URL, key, model, which differs from the key family's order.
    // The reply is the string that create returns, not a profile record.
    reg.sync(fmt::format("create_{}_api_profile", tool),
             args(db(), str("name"), str("baseUrl"), str("apiKey"), str("model"), opt_str("workspaceId")),
             [ops](database::Database& db, Str name, Str base_url, Str key, Str model, const Opt& ws) -> Fallible<std::string> {
                 return ops.create(db, name, base_url, key, model, workspace_or_local(ws));
             });
    declare(reg, ops.update_mode, fmt::format("update_{}_api_profile", tool),
            args(db(), str("id"), str("name"), str("baseUrl"), str("apiKey"), str("model")),
            [ops](database::Database& db, Str id, Str name, Str base_url, Str key, Str model) -> Fallible<void> {
                return ops.update(db, id, name, base_url, key, model);
            });
    reg.sync(fmt::format("delete_{}_api_profile", tool), args(db(), str("id")),
             [ops](database::Database& db, Str id) -> Fallible<void> { return ops.remove(db, id); });
    // Switching is async whatever the two mode fields say, and it is the one command in this
    // family that takes the SSH pool.
    reg.async(fmt::format("switch_{}_api_profile", tool),
              args(db(), shared<SshConnectionPool>("pool"), opt_str("id"), opt_str("workspaceId")),
              [ops](database::Database& db, SshConnectionPool& pool, const Opt& id, const Opt& ws) -> Fallible<void> {
                  return ops.switch_to(db, pool, id, workspace_or_local(ws));
              });
    declare(reg, ops.login_mode, fmt::format("import_{}_oauth_as_profile", tool), args(db(), str("name")),
            [ops](database::Database& db, Str name) -> Fallible<ordered_json> {
                return saved_profile_json(ops.import_oauth(db, name));
            });
    declare(reg, ops.login_mode, fmt::format("get_{}_account_info", tool),
            args(db(), opt_str("profileId")),
            [ops](database::Database& db, const Opt& profile_id) -> Fallible<ordered_json> {
                return ops.account_info(db, profile_id);
            });
    // TRY returns a failed preparation to the caller at once, so just a successful one is turned
    // into JSON.
    declare(reg, ops.login_mode, fmt::format("prepare_{}_new_login", tool), args(db()),
            [ops](database::Database& db) -> Fallible<ordered_json> {
                return tool_config::to_json(TRY(ops.prepare_login(db)));
            });
    declare(reg, ops.login_mode, fmt::format("finalize_{}_new_login", tool), args(db(), opt_str("name")),
            [ops](database::Database& db, const Opt& name) -> Fallible<ordered_json> {
                return saved_profile_json(ops.finalize_login(db, name));
            });
    // This takes neither a database nor arguments and stays sync even when login_mode is async.
    reg.sync(fmt::format("abort_{}_new_login", tool), args(), [ops] { return ops.abort_login(); });
}

// Import and finalize both answer through this function, so a saved profile has the same reply
// form from either. A failure leaves through TRY before the conversion.
Fallible<nlohmann::ordered_json> saved_profile_json(Fallible<api_config::ApiProfile> saved) {
    return api_config::to_json(TRY(std::move(saved)));
}

}  // namespace tarnlex::commands

// The phone gateway's commands: start, stop and status, the audit log, pairing and the paired
// devices. Thin declarations over src/phone.
#include "commands/app_db.h"
#include "api_config/message.h"
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "phone/audit.h"
#include "phone/devices.h"
#include "phone/gateway.h"
#include "phone/limits.h"
#include "phone/pairing.h"

namespace tarnlex::commands {

void register_phone_remote_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using phone::PairCoordinator;
    using phone::RemoteServerState;
    using startup::AppState;
    using Json = nlohmann::ordered_json;
    using OptStr = std::optional<std::string>;
    reg.async("start_remote_server", args(u16("port"), opt_str("basePath"), opt_str("token"), opt_str("host"), shared<RemoteServerState>("state")),
              [](std::uint16_t port, const OptStr& base, const OptStr& token, const OptStr& host, RemoteServerState& state) -> Fallible<Json> {
                  return phone::to_json(TRY(phone::start_gateway(state, {port, base, token, host})));
              });
    reg.async("stop_remote_server", args(shared<RemoteServerState>("state")), [](RemoteServerState& state) -> Fallible<Json> {
        return phone::to_json(TRY(phone::stop_remote_server(state)));
    });
    reg.sync("get_remote_status", args(shared<RemoteServerState>("state")), [](RemoteServerState& state) -> Fallible<Json> {
        return phone::to_json(TRY(phone::remote_status(state)));
    });
    reg.sync("list_remote_audit_log", args(opt_i64("limit"), shared<AppState>("state")),
             [](const std::optional<std::int64_t>& limit, AppState& state) -> Fallible<Json> {
                 return phone::to_json(TRY_MSG(phone::list_audit_rows(*TRY(app_db_for_message(state)), limit.value_or(phone::limits::kAuditDefaultRows))));
             });
    reg.sync("clear_remote_audit_log", args(shared<AppState>("state")), [](AppState& state) -> Fallible<std::uint64_t> {
        return api_config::as_message(phone::clear_audit_rows(*TRY(app_db_for_message(state))));
    });
    reg.sync("start_pair_session", args(opt_str("publicUrl"), shared<PairCoordinator>("coord")),
             [](const OptStr& url, PairCoordinator& coord) -> Fallible<Json> {
                 return phone::to_json(TRY(phone::start_pair_session(coord, url)));
             });
    reg.sync("cancel_pair_sessions", args(shared<PairCoordinator>("coord")), [](PairCoordinator& coord) { phone::cancel_pair_sessions(coord); });
    reg.sync("list_paired_devices", args(shared<AppState>("state")), [](AppState& state) -> Fallible<Json> {
        return phone::to_json(TRY_MSG(phone::list_devices(*TRY(app_db_for_message(state)))));
    });
    reg.sync("revoke_paired_device", args(str("deviceId"), shared<AppState>("state")),
             [](const std::string& id, AppState& state) -> Fallible<bool> {
                 return api_config::as_message(phone::revoke_device(*TRY(app_db_for_message(state)), id));
             });
    reg.sync("delete_paired_device", args(str("deviceId"), shared<AppState>("state")),
             [](const std::string& id, AppState& state) -> Fallible<bool> {
                 return api_config::as_message(phone::delete_device(*TRY(app_db_for_message(state)), id));
             });
    reg.sync("rename_paired_device", args(str("deviceId"), str("newName"), shared<AppState>("state")),
             [](const std::string& id, const std::string& name, AppState& state) -> Fallible<bool> {
                 return api_config::as_message(phone::rename_device(*TRY(app_db_for_message(state)), id, name));
             });
}

}  // namespace tarnlex::commands

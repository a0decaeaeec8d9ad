// The phone gateway's commands: start, stop and status, the audit log, the self-check and the
// machine's addresses, pairing and the paired devices. Thin declarations over src/phone.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "phone/audit.h"
#include "phone/devices.h"
#include "phone/gateway.h"
#include "phone/limits.h"
#include "phone/pairing.h"
#include "phone/security_audit.h"

namespace tarnlex::commands {

// Registers the commands that run the phone gateway, show and clear its audit log, check its
// security and manage pairing and paired devices. Three shared objects split the work:
// RemoteServerState for the running gateway, PairCoordinator for pairing sessions and the database
// for stored devices and audit rows. Most handlers only forward their arguments; revoking a device
// is the one that must touch both the database and the running gateway, in a fixed order.
void register_phone_remote_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using phone::PairCoordinator;
    using phone::RemoteServerState;
    using startup::AppState;
    using OptStr = std::optional<std::string>;
    // The braces fill the start options by position: port, base path, token, host. The last three
    // are optional and stay so, which leaves their defaults to start_gateway. The port is decoded
    // as an unsigned 16-bit value, so it lies within 0 to 65535.
    reg.async("start_remote_server", args(u16("port"), opt_str("basePath"), opt_str("token"), opt_str("host"), shared<RemoteServerState>("state")),
              [](std::uint16_t port, const OptStr& base, const OptStr& token, const OptStr& host, RemoteServerState& state) {
                  return phone::start_gateway(state, {port, base, token, host});
              });
    reg.async("stop_remote_server", args(shared<RemoteServerState>("state")), [](RemoteServerState& state) {
        return phone::stop_remote_server(state);
    });
    reg.sync("get_remote_status", args(shared<RemoteServerState>("state")), [](RemoteServerState& state) {
        return phone::remote_status(state);
    });
    // A missing limit becomes kAuditDefaultRows, and a given one goes through unchanged: 20 asks
    // for 20 rows. No range is applied in this handler, so zero and negative numbers reach
    // list_audit_rows as they are.
    reg.sync("list_remote_audit_log", args(opt_i64("limit"), db()),
             [](const std::optional<std::int64_t>& limit, database::Database& db) {
                 return phone::list_audit_rows(db, limit.value_or(phone::limits::kAuditDefaultRows));
             });
    reg.sync("clear_remote_audit_log", args(db()), [](database::Database& db) -> Fallible<std::uint64_t> {
        return phone::clear_audit_rows(db);
    });
    // This takes the whole AppState instead of db(), because app.db.get() can hand over a null
    // pointer where a database reference could not.
    reg.async("run_security_audit", args(opt_str("publicUrl"), shared<AppState>("appState"), shared<RemoteServerState>("remoteState")),
              [](const OptStr& url, AppState& app, RemoteServerState& state) {
                  // The audit runs before set-up too; its checks of the stored records say the
                  // database is missing.
                  return phone::run_security_audit(state, app.db.get(), url.value_or(""));
              });
    reg.sync("list_local_addresses", args(), [] { return phone::list_local_addresses(); });
    // The optional URL is passed on as an optional, so start_pair_session itself decides what a
    // missing one means.
    reg.sync("start_pair_session", args(opt_str("publicUrl"), shared<PairCoordinator>("coord")),
             [](const OptStr& url, PairCoordinator& coord) {
                 return phone::start_pair_session(coord, url);
             });
    // The body is a statement without a return, so the command gives back no value.
    reg.sync("cancel_pair_sessions", args(shared<PairCoordinator>("coord")), [](PairCoordinator& coord) { phone::cancel_pair_sessions(coord); });
    reg.sync("list_paired_devices", args(db()), [](database::Database& db) {
        return phone::list_devices(db);
    });
    // The order matters. The revocation is stored first, and TRY leaves on an error, so a failed
    // store ends no streams. Ending the streams first would leave a moment in which the phone, not
    // yet revoked, could open a new one.
    reg.sync("revoke_paired_device", args(str("deviceId"), db(), shared<RemoteServerState>("remote")),
             [](const std::string& id, database::Database& db, RemoteServerState& remote) -> Fallible<bool> {
                 auto revoked = TRY(phone::revoke_device(db, id));
                 // A revoked phone stops watching at once, not only at its next request.
                 phone::end_device_streams(remote, id);
                 // The flag is kept until after the streams are ended. They are ended for false as
                 // well, so a stream left over from a device that needed no change is closed too.
                 return revoked;
             });
    reg.sync("delete_paired_device", args(str("deviceId"), db()),
             [](const std::string& id, database::Database& db) -> Fallible<bool> {
                 return phone::delete_device(db, id);
             });
    // The id and the new name are both texts, and the service takes them in this order after the
    // database.
    reg.sync("rename_paired_device", args(str("deviceId"), str("newName"), db()),
             [](const std::string& id, const std::string& name, database::Database& db) -> Fallible<bool> {
                 return phone::rename_device(db, id, name);
             });
}

}  // namespace tarnlex::commands

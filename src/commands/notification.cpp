// The notification channel commands: thin declarations over notification/channels.h and
// notification/dispatch.h. Errors are the plain texts of the services.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "commands/strict_record.h"
#include "ipc/registrar.h"
#include "notification/channels.h"
#include "notification/dispatch.h"

namespace nlohmann {
// Registers the notification commands and teaches the JSON layer to read their four record types.
// A call's named arguments are decoded into C++ values, handed to a small lambda together with the
// shared database, and passed on to the notification service, whose result goes back as the reply.
// The serializer specialisations link each record type to its own from_json function through
// StrictRecord. They must stay above the registration function, because C++ requires a
// specialisation to be declared before the first use that would instantiate it.
template <>
struct adl_serializer<tarnlex::notification::CreateNotificationInput>
    : tarnlex::commands::StrictRecord<tarnlex::notification::CreateNotificationInput, &tarnlex::notification::create_input_from_json> {};
template <>
struct adl_serializer<tarnlex::notification::UpdateNotificationInput>
    : tarnlex::commands::StrictRecord<tarnlex::notification::UpdateNotificationInput, &tarnlex::notification::update_input_from_json> {};
template <>
struct adl_serializer<tarnlex::notification::NotificationConfig>
    : tarnlex::commands::StrictRecord<tarnlex::notification::NotificationConfig, &tarnlex::notification::config_from_json> {};
template <>
struct adl_serializer<tarnlex::notification::NotificationPayload>
    : tarnlex::commands::StrictRecord<tarnlex::notification::NotificationPayload, &tarnlex::notification::payload_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

using startup::AppState;
namespace nt = notification;

// The lambdas take their parameters in the order args() lists them, while the services want the
// database first. That is why the bodies swap the order.
void register_notification_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.sync("list_notifications", args(db()),
             [](database::Database& db) { return nt::list_notifications(db); });
    reg.sync("get_notification", args(i64("id"), db()),
             [](std::int64_t id, database::Database& db) {
                 return nt::get_notification(db, id);
             });
    // record<T>(name, label) picks the serializer by T, so the JSON under "input" runs through
    // create_input_from_json before the lambda starts.
    reg.sync("create_notification",
             args(record<nt::CreateNotificationInput>("input", "CreateNotificationInput"), db()),
             [](const nt::CreateNotificationInput& input, database::Database& db) {
                 return nt::create_notification(db, input);
             });
    reg.sync("update_notification",
             args(i64("id"), record<nt::UpdateNotificationInput>("input", "CreateNotificationInput"), db()),
             [](std::int64_t id, const nt::UpdateNotificationInput& input, database::Database& db) -> Result<void> {
                 return nt::update_notification(db, id, input);
             });
    // The bool in the result is separate from the error, so the caller can tell a plain false from
    // a failed call.
    reg.sync("delete_notification", args(i64("id"), db()), [](std::int64_t id, database::Database& db) -> Result<bool> {
        return nt::delete_notification(db, id);
    });
    // The payload is decoded before dispatch runs. The unsigned number from the service is
    // returned unchanged as the reply.
    reg.async("dispatch_notification", args(record<nt::NotificationPayload>("payload", "NotificationPayload"), db()),
              [](const nt::NotificationPayload& payload, database::Database& db) -> Result<std::uint32_t> {
                  return nt::dispatch(db, payload);
              });
    // The configuration to test comes whole in the call rather than as the id of a channel, so it
    // can be tried without naming a stored one.
    reg.async("test_notification", args(record<nt::NotificationConfig>("config", "NotificationConfig"), db()),
              [](const nt::NotificationConfig& config, database::Database& db) {
                  return nt::test_notification(db, config);
              });
}

}  // namespace tarnlex::commands

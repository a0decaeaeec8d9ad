#pragma once
// Notification channels, and the dispatch to the desktop toast, the webhooks and e-mail.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Owns the notification channels. A secret never reaches a log, the front-end or a host the
// user did not configure for it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tarnlex::database {
class Database;
namespace sql {
class Statement;
}
}  // namespace tarnlex::database

namespace tarnlex::notification {

inline constexpr std::string_view kLogTarget = "tarnlex_lib::services::notification";
// Shown in place of a stored secret.
inline constexpr std::string_view kSecretMask = "••••••";

struct NotificationConfig {
    std::int64_t id = 0;
    std::string name;
    std::string provider;  // "dingtalk", "wework", "feishu", "slack", "generic", "email"
    std::string webhook_url;  // the webhook, or the SMTP address of an e-mail channel
    std::string secret;       // as stored: sealed "enc:v1:" (older rows may hold plain text)
    bool enabled = true;
    std::vector<std::string> events;
    std::int32_t long_running_threshold = 600;
    std::string template_text;  // "template"; empty: the event's own
    std::string created_at;
    std::string updated_at;
};

struct CreateNotificationInput {
    std::string name;
    std::string provider;
    std::string webhook_url;
    std::optional<std::string> secret;
    std::optional<bool> enabled;
    std::vector<std::string> events;
    std::optional<std::int32_t> long_running_threshold;
    std::optional<std::string> template_text;
};

struct UpdateNotificationInput {
    std::optional<std::string> name;
    std::optional<std::string> provider;
    std::optional<std::string> webhook_url;
    std::optional<std::string> secret;
    std::optional<bool> enabled;
    std::optional<std::vector<std::string>> events;
    std::optional<std::int32_t> long_running_threshold;
    std::optional<std::string> template_text;
};

// Custom "未知的 provider: <text>" for anything but the six providers.
Result<void> validate_provider(std::string_view provider);
bool is_email_provider(std::string_view provider);
// What is stored for a secret: the empty text and sealed values as they are, anything else
// sealed (refused without the per-install key).
Result<std::string> seal_secret(std::string_view secret);
// The channel as the front-end sees it: a non-empty secret replaced by the mask.
NotificationConfig mask_secret(NotificationConfig channel);

// One row selected with the column list; a broken `events` text reads as the table's default.
Result<NotificationConfig> row_to_config(const database::sql::Statement& row);
Result<std::optional<NotificationConfig>> get_by_id(database::Database& db, std::int64_t id);
// Every channel in ascending id, or only the enabled ones; secrets as stored.
Result<std::vector<NotificationConfig>> all_channels(database::Database& db);
Result<std::vector<NotificationConfig>> enabled_channels(database::Database& db);

// The five commands' bodies. list and get answer masked channels; create answers the stored row
// (its secret sealed).
Result<std::vector<NotificationConfig>> list_notifications(database::Database& db);
Result<std::optional<NotificationConfig>> get_notification(database::Database& db, std::int64_t id);
Result<NotificationConfig> create_notification(database::Database& db, const CreateNotificationInput& input);
Result<void> update_notification(database::Database& db, std::int64_t id, const UpdateNotificationInput& input);
Result<bool> delete_notification(database::Database& db, std::int64_t id);

// JSON forms (snake_case keys). The readers fail with the decoder's text ("missing field `x`").
nlohmann::ordered_json to_json(const NotificationConfig& channel);
Result<NotificationConfig> config_from_json(const nlohmann::json& value);
Result<CreateNotificationInput> create_input_from_json(const nlohmann::json& value);
Result<UpdateNotificationInput> update_input_from_json(const nlohmann::json& value);

}  // namespace tarnlex::notification

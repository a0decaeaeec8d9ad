/*
 * Stores notification channels in the notification_configs table and converts them to and from
 * JSON. Input from JSON is validated, its secret sealed and its events turned into JSON text
 * before a row is written. Reads go the other way through row_to_config, and the field list of
 * NotificationConfig serves both the row and the JSON form. get_by_id, all_channels and
 * enabled_channels keep the secret as stored, for sending; list_notifications and get_notification
 * build on the same reads and mask it. Each database call takes the connection lock itself, so
 * none may be called while the lock is held.
 */
#include "notification/channels.h"

#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/record_read.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "database/row_fields.h"
#include "database/update_builder.h"
#include "notification/limits.h"
#include "secrets/local_crypto.h"

namespace tarnlex::notification {
namespace {

// validate_provider compares with these exactly, so "Slack" is refused. is_email_provider repeats
// the "email" spelling and must change with it.
constexpr const char* kProviders[] = {"dingtalk", "wework", "feishu", "slack", "generic", "email"};

std::vector<std::string> default_events() { return {"answer_done", "session_error"}; }

// All or nothing: a single item that is not a string, as in ["answer_done", 1], discards the whole
// list for the defaults. An empty array is valid and stays empty, which means subscribed to no
// event.
std::vector<std::string> parse_events(const std::optional<std::string>& text) {
    if (!text) return default_events();
    auto value = core::parse_json(*text);
    if (!value.is_array()) return default_events();
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) return default_events();
        out.push_back(item.get<std::string>());
    }
    return out;
}

// An exception while writing the JSON becomes an AppError, so callers can pass it on with TRY like
// their other failures.
Result<std::string> events_text(const std::vector<std::string>& events) {
    try {
        return core::dump_json(nlohmann::json(events));
    } catch (const std::exception& e) {
        return std::unexpected(
            AppError::custom(core::say("notification.events_unwritable", "events 序列化失败: {reason}", {e.what()})));
    }
}

// An events text that cannot be read is the default events, as a missing one is.
Result<std::vector<std::string>> events_column(const database::sql::Statement& row, int column) {
    // A failed column read and a NULL both end as nullopt here, so a bad events value costs the
    // row its event list and does not make the whole row unreadable.
    auto events = row.get_optional_text(column);
    return parse_events(events ? *events : std::nullopt);
}

}  // namespace

// The row and the JSON form; a NULL secret or template reads as none.
constexpr auto fields_of(const NotificationConfig*) {
    using C = NotificationConfig;
    using database::sql::column;
    // The column name is also the JSON key, hence "template" for template_text, as template is a
    // C++ keyword. The events column holds JSON text and therefore needs its own reader.
    return std::tuple{column("id", &C::id), column("name", &C::name), column("provider", &C::provider),
                      column("webhook_url", &C::webhook_url), column("secret", &C::secret).null_keeps(),
                      column("enabled", &C::enabled), column("events", &C::events).read_with<events_column>(),
                      column("long_running_threshold", &C::long_running_threshold),
                      column("template", &C::template_text).null_keeps(), column("created_at", &C::created_at),
                      column("updated_at", &C::updated_at)};
}

constexpr std::string_view record_name(const NotificationConfig*) { return "NotificationConfig"; }

namespace {

// The where text is pasted into the SQL unchanged: it must be empty or begin with a space, and
// must be a fixed text of this code, not user input. The lock is held until the last row is read,
// because the statement runs on the guarded connection.
Result<std::vector<NotificationConfig>> select_channels(database::Database& db, std::string_view where) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(
        database::sql::select<NotificationConfig>(fmt::format("FROM notification_configs{} ORDER BY id ASC", where))));
    std::vector<NotificationConfig> out;
    while (TRY(stmt.step())) out.push_back(TRY(row_to_config(stmt)));
    return out;
}

}  // namespace

Result<void> validate_provider(std::string_view provider) {
    for (const char* known : kProviders)
        if (provider == known) return {};
    return std::unexpected(
        AppError::custom(core::say("notification.unknown_provider", "未知的 provider: {provider}", {provider})));
}

bool is_email_provider(std::string_view provider) { return provider == "email"; }

Result<std::string> seal_secret(std::string_view secret) { return secrets::encrypt_for_storage(secret); }

// An empty secret stays empty, so the front-end can tell a channel without a secret from one whose
// secret is hidden. The channel is taken by value, so masking a copy leaves the caller's own as it
// was.
NotificationConfig mask_secret(NotificationConfig channel) {
    if (!channel.secret.empty()) channel.secret = std::string(kSecretMask);
    return channel;
}

Result<NotificationConfig> row_to_config(const database::sql::Statement& row) {
    return database::sql::read_row<NotificationConfig>(row);
}

Result<std::optional<NotificationConfig>> get_by_id(database::Database& db, std::int64_t id) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(database::sql::select<NotificationConfig>("FROM notification_configs WHERE id = ?1")));
    TRY(stmt.bind(1, id));
    // No such row is a normal answer, an empty optional inside a successful result; an error means
    // that the database itself failed.
    if (!TRY(stmt.step())) return std::nullopt;
    return TRY(row_to_config(stmt));
}

Result<std::vector<NotificationConfig>> all_channels(database::Database& db) { return select_channels(db, ""); }

Result<std::vector<NotificationConfig>> enabled_channels(database::Database& db) {
    return select_channels(db, " WHERE enabled = 1");
}

Result<std::vector<NotificationConfig>> list_notifications(database::Database& db) {
    auto channels = TRY(all_channels(db));
    for (auto& c : channels) c = mask_secret(std::move(c));
    return channels;
}

Result<std::optional<NotificationConfig>> get_notification(database::Database& db, std::int64_t id) {
    auto channel = TRY(get_by_id(db, id));
    if (!channel) return std::nullopt;
    return mask_secret(std::move(*channel));
}

// Everything that can be refused is checked, sealed and serialized before the lock is taken, so
// bad input writes no row and the connection is not held during that work.
Result<NotificationConfig> create_notification(database::Database& db, const CreateNotificationInput& input) {
    TRY(validate_provider(input.provider));
    // Trimming comes before the check, so a name of spaces counts as empty, and the trimmed text
    // is what gets stored. The address is treated alike.
    const std::string name = core::trim(input.name);
    if (name.empty()) return std::unexpected(AppError::custom(core::say("notification.name_empty", "名称不能为空")));
    const std::string url = core::trim(input.webhook_url);
    if (url.empty())
        return std::unexpected(AppError::custom(core::say("notification.url_empty", "Webhook URL 不能为空")));
    // A missing secret becomes the empty text, which seal_secret leaves empty, so it reads back as
    // no secret.
    const std::string secret = TRY(seal_secret(core::trim(input.secret.value_or(""))));
    const std::string events = TRY(events_text(input.events));
    // A given threshold is raised to the minimum if it lies below; a missing one takes the
    // default.
    const std::int32_t threshold = input.long_running_threshold
                                       ? std::max(*input.long_running_threshold, limits::kMinLongRunningThreshold)
                                       : limits::kDefaultLongRunningThreshold;
    std::int64_t id = 0;
    {
        // This inner block releases the lock before get_by_id takes it again below, so the read
        // must stay outside it.
        auto guard = TRY(database::lock_conn(db.main()));
        TRY(guard->execute("INSERT INTO notification_configs (name, provider, webhook_url, secret, enabled, events, "
                           "long_running_threshold, template) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                           name, input.provider, url, secret, input.enabled.value_or(true) ? 1 : 0, events, threshold,
                           core::trim(input.template_text.value_or(""))));
        // The id is a property of the connection, so it is read under the same guard as the
        // insert; otherwise another insert could replace it first.
        id = guard->last_insert_rowid();
    }
    // The row is read back because the insert leaves out id, created_at and updated_at, which the
    // database fills in. It can be missing if it was deleted between the two locks.
    auto created = TRY(get_by_id(db, id));
    if (!created)
        return std::unexpected(AppError::custom(core::say("notification.created_unreadable", "创建后读取配置失败")));
    return std::move(*created);
}

// A partial update: an absent member leaves its column alone, while a present one is written even
// when empty, which is how a stored secret or template is cleared.
Result<void> update_notification(database::Database& db, std::int64_t id, const UpdateNotificationInput& input) {
    if (input.provider) TRY(validate_provider(*input.provider));
    database::UpdateBuilder update("notification_configs", "id",
                                   {"name", "provider", "webhook_url", "secret", "enabled", "events",
                                    "long_running_threshold", "template", "updated_at"});
    // Records whether a column was set at all, since updated_at alone is no reason to write.
    bool any = false;
    auto set = [&](std::string_view column, database::UpdateBuilder::Value value) {
        update.set(column, std::move(value));
        any = true;
    };
    if (input.name) set("name", *input.name);
    if (input.provider) set("provider", *input.provider);
    if (input.webhook_url) set("webhook_url", *input.webhook_url);
    // The mask is what the front-end was shown: it leaves the stored secret as it is.
    if (input.secret && *input.secret != kSecretMask) set("secret", TRY(seal_secret(*input.secret)));
    if (input.enabled) set("enabled", std::int64_t{*input.enabled ? 1 : 0});
    if (input.events) set("events", TRY(events_text(*input.events)));
    if (input.long_running_threshold) set("long_running_threshold", std::int64_t{*input.long_running_threshold});
    if (input.template_text) set("template", *input.template_text);
    // Input that holds nothing, or only the masked secret, ends here with success, without
    // touching the database or the time of the last change.
    if (!any) return {};
    // This is SQL for the database to evaluate, not a text value to store; it gives local time,
    // not UTC.
    update.set_expression("updated_at", "datetime('now', 'localtime')");
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(update.run(guard.conn(), std::to_string(id)));
    return {};
}

// The count of deleted rows becomes the answer: an id that does not exist gives false, not an
// error.
Result<bool> delete_notification(database::Database& db, std::int64_t id) {
    auto guard = TRY(database::lock_conn(db.main()));
    return TRY(guard->execute("DELETE FROM notification_configs WHERE id = ?1", id)) > 0;
}

core::RecordType record_type(const NotificationConfig*) {
    return core::record_type_of<NotificationConfig>("NotificationConfig");
}
nlohmann::ordered_json to_json(const NotificationConfig& c) { return core::record_json(c); }

Result<NotificationConfig> config_from_json(const nlohmann::json& value) {
    return core::read_record<NotificationConfig>(value, {.key_in_errors = false});
}

// One list serves creation and update because their members share names and differ only in which
// are optional. An absent events key leaves the member as initialized: an empty list for a
// creation, no change for an update.
template <class I>
constexpr auto input_fields() {
    using core::field;
    return std::tuple{field("name", &I::name), field("provider", &I::provider), field("webhook_url", &I::webhook_url),
                      field("secret", &I::secret), field("enabled", &I::enabled),
                      field("events", &I::events).absent_keeps(),
                      field("long_running_threshold", &I::long_running_threshold),
                      field("template", &I::template_text)};
}

constexpr auto fields_of(const CreateNotificationInput*) { return input_fields<CreateNotificationInput>(); }
constexpr auto fields_of(const UpdateNotificationInput*) { return input_fields<UpdateNotificationInput>(); }
// An update names its record as a creation does on the wire.
constexpr std::string_view record_name(const CreateNotificationInput*) { return "CreateNotificationInput"; }
constexpr std::string_view record_name(const UpdateNotificationInput*) { return "CreateNotificationInput"; }

Result<CreateNotificationInput> create_input_from_json(const nlohmann::json& value) {
    return core::read_record<CreateNotificationInput>(value, {.key_in_errors = false});
}

Result<UpdateNotificationInput> update_input_from_json(const nlohmann::json& value) {
    return core::read_record<UpdateNotificationInput>(value, {.key_in_errors = false});
}

}  // namespace tarnlex::notification

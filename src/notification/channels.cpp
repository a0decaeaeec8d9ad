#include "notification/channels.h"

#include <fmt/format.h>

#include "core/json_decode.h"
#include "core/json_utils.h"
#include "core/text.h"
#include "database/database.h"
#include "database/update_builder.h"
#include "notification/limits.h"
#include "secrets/local_crypto.h"

namespace tarnlex::notification {
namespace {

constexpr std::string_view kChannelColumns =
    "id, name, provider, webhook_url, secret, enabled, events, long_running_threshold, template, created_at, updated_at";
constexpr const char* kProviders[] = {"dingtalk", "wework", "feishu", "slack", "generic", "email"};

std::vector<std::string> default_events() { return {"answer_done", "session_error"}; }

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

Result<std::string> events_text(const std::vector<std::string>& events) {
    try {
        return core::dump_json(nlohmann::json(events));
    } catch (const std::exception& e) {
        return std::unexpected(AppError::custom(fmt::format("events 序列化失败: {}", e.what())));
    }
}

Result<std::vector<NotificationConfig>> select_channels(database::Database& db, std::string_view where) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(fmt::format("SELECT {} FROM notification_configs{} ORDER BY id ASC", kChannelColumns, where)));
    std::vector<NotificationConfig> out;
    while (TRY(stmt.step())) out.push_back(TRY(row_to_config(stmt)));
    return out;
}

// A record decoded field by field; the decoder's text becomes the error.
template <class F>
auto decode_record(const nlohmann::json& value, std::string_view record, F read) -> Result<decltype(read())> {
    if (!value.is_object()) return std::unexpected(AppError::json(core::invalid_type(value, fmt::format("struct {}", record))));
    try {
        return read();
    } catch (const core::DecodeError& e) {
        return std::unexpected(AppError::json(e.what()));
    }
}

}  // namespace

Result<void> validate_provider(std::string_view provider) {
    for (const char* known : kProviders)
        if (provider == known) return {};
    return std::unexpected(AppError::custom(fmt::format("未知的 provider: {}", provider)));
}

bool is_email_provider(std::string_view provider) { return provider == "email"; }

Result<std::string> seal_secret(std::string_view secret) { return secrets::encrypt_for_storage(secret); }

NotificationConfig mask_secret(NotificationConfig channel) {
    if (!channel.secret.empty()) channel.secret = std::string(kSecretMask);
    return channel;
}

Result<NotificationConfig> row_to_config(const database::sql::Statement& row) {
    NotificationConfig c;
    auto events = row.get_optional_text(6);
    c.events = parse_events(events ? *events : std::nullopt);
    c.id = TRY(row.get_i64(0));
    c.name = TRY(row.get_text(1));
    c.provider = TRY(row.get_text(2));
    c.webhook_url = TRY(row.get_text(3));
    c.secret = TRY(row.get_optional_text(4)).value_or("");
    c.enabled = TRY(row.get_i64(5)) != 0;
    c.long_running_threshold = TRY(row.get_i32(7));
    c.template_text = TRY(row.get_optional_text(8)).value_or("");
    c.created_at = TRY(row.get_text(9));
    c.updated_at = TRY(row.get_text(10));
    return c;
}

Result<std::optional<NotificationConfig>> get_by_id(database::Database& db, std::int64_t id) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(fmt::format("SELECT {} FROM notification_configs WHERE id = ?1", kChannelColumns)));
    TRY(stmt.bind(1, id));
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

Result<NotificationConfig> create_notification(database::Database& db, const CreateNotificationInput& input) {
    TRY(validate_provider(input.provider));
    const std::string name = core::trim(input.name);
    if (name.empty()) return std::unexpected(AppError::custom("名称不能为空"));
    const std::string url = core::trim(input.webhook_url);
    if (url.empty()) return std::unexpected(AppError::custom("Webhook URL 不能为空"));
    const std::string secret = TRY(seal_secret(core::trim(input.secret.value_or(""))));
    const std::string events = TRY(events_text(input.events));
    const std::int32_t threshold = input.long_running_threshold
                                       ? std::max(*input.long_running_threshold, limits::kMinLongRunningThreshold)
                                       : limits::kDefaultLongRunningThreshold;
    std::int64_t id = 0;
    {
        auto guard = TRY(database::lock_conn(db.main()));
        TRY(guard->execute("INSERT INTO notification_configs (name, provider, webhook_url, secret, enabled, events, "
                           "long_running_threshold, template) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                           name, input.provider, url, secret, input.enabled.value_or(true) ? 1 : 0, events, threshold,
                           core::trim(input.template_text.value_or(""))));
        id = guard->last_insert_rowid();
    }
    auto created = TRY(get_by_id(db, id));
    if (!created) return std::unexpected(AppError::custom("创建后读取配置失败"));
    return std::move(*created);
}

Result<void> update_notification(database::Database& db, std::int64_t id, const UpdateNotificationInput& input) {
    if (input.provider) TRY(validate_provider(*input.provider));
    database::UpdateBuilder update("notification_configs", "id",
                                   {"name", "provider", "webhook_url", "secret", "enabled", "events",
                                    "long_running_threshold", "template", "updated_at"});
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
    if (!any) return {};
    update.set_expression("updated_at", "datetime('now', 'localtime')");
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(update.run(guard.conn(), std::to_string(id)));
    return {};
}

Result<bool> delete_notification(database::Database& db, std::int64_t id) {
    auto guard = TRY(database::lock_conn(db.main()));
    return TRY(guard->execute("DELETE FROM notification_configs WHERE id = ?1", id)) > 0;
}

nlohmann::ordered_json to_json(const NotificationConfig& c) {
    nlohmann::ordered_json out;
    out["id"] = c.id;
    out["name"] = c.name;
    out["provider"] = c.provider;
    out["webhook_url"] = c.webhook_url;
    out["secret"] = c.secret;
    out["enabled"] = c.enabled;
    out["events"] = c.events;
    out["long_running_threshold"] = c.long_running_threshold;
    out["template"] = c.template_text;
    out["created_at"] = c.created_at;
    out["updated_at"] = c.updated_at;
    return out;
}

Result<NotificationConfig> config_from_json(const nlohmann::json& value) {
    return decode_record(value, "NotificationConfig", [&] {
        NotificationConfig c;
        c.id = core::field<std::int64_t>(value, "id");
        c.name = core::field<std::string>(value, "name");
        c.provider = core::field<std::string>(value, "provider");
        c.webhook_url = core::field<std::string>(value, "webhook_url");
        c.secret = core::field<std::string>(value, "secret");
        c.enabled = core::field<bool>(value, "enabled");
        c.events = core::field<std::vector<std::string>>(value, "events");
        c.long_running_threshold = core::field<std::int32_t>(value, "long_running_threshold");
        c.template_text = core::field<std::string>(value, "template");
        c.created_at = core::field<std::string>(value, "created_at");
        c.updated_at = core::field<std::string>(value, "updated_at");
        return c;
    });
}

Result<CreateNotificationInput> create_input_from_json(const nlohmann::json& value) {
    return decode_record(value, "CreateNotificationInput", [&] {
        CreateNotificationInput in;
        in.name = core::field<std::string>(value, "name");
        in.provider = core::field<std::string>(value, "provider");
        in.webhook_url = core::field<std::string>(value, "webhook_url");
        in.secret = core::optional_field<std::string>(value, "secret");
        in.enabled = core::optional_field<bool>(value, "enabled");
        in.events = core::optional_field<std::vector<std::string>>(value, "events").value_or(std::vector<std::string>{});
        in.long_running_threshold = core::optional_field<std::int32_t>(value, "long_running_threshold");
        in.template_text = core::optional_field<std::string>(value, "template");
        return in;
    });
}

Result<UpdateNotificationInput> update_input_from_json(const nlohmann::json& value) {
    return decode_record(value, "CreateNotificationInput", [&] {
        UpdateNotificationInput in;
        in.name = core::optional_field<std::string>(value, "name");
        in.provider = core::optional_field<std::string>(value, "provider");
        in.webhook_url = core::optional_field<std::string>(value, "webhook_url");
        in.secret = core::optional_field<std::string>(value, "secret");
        in.enabled = core::optional_field<bool>(value, "enabled");
        in.events = core::optional_field<std::vector<std::string>>(value, "events");
        in.long_running_threshold = core::optional_field<std::int32_t>(value, "long_running_threshold");
        in.template_text = core::optional_field<std::string>(value, "template");
        return in;
    });
}

}  // namespace tarnlex::notification

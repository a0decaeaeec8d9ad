#include "sessions/session_store.h"

#include <array>

#include <fmt/format.h>

#include "core/text.h"
#include "core/uuid.h"
#include "database/json_fields.h"

namespace tarnlex::sessions {

namespace {

using database::json_fields::FieldReader;

constexpr std::array<std::string_view, 11> kCreateFields = {
    "id",    "title", "project_path", "claude_session_id", "provider_id", "cli_args", "has_memory", "model",
    "effort", "forked_from_cli_session_id", "workspace_id"};
constexpr std::array<std::string_view, 6> kUpdateFields = {"title",        "status", "last_message",
                                                           "project_path", "color",  "effort"};

// The record's array form (the values in field order) as the object form, so one reader serves both.
template <std::size_t N>
Result<nlohmann::json> as_object(const nlohmann::json& value, const std::array<std::string_view, N>& fields,
                                 std::string_view record) {
    if (!value.is_array()) return value;
    if (value.size() != N)
        return std::unexpected(
            AppError::json(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, N)));
    nlohmann::json object = nlohmann::json::object();
    for (std::size_t i = 0; i < N; ++i) object[std::string(fields[i])] = value[i];
    return object;
}

std::optional<std::string> none_if_empty(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

}  // namespace

AppError session_not_found(const std::string& id) {
    return AppError::not_found(fmt::format("会话 '{}' 不存在", id));
}

Result<CreateSessionInput> create_session_input_from_json(const nlohmann::json& value) {
    const auto object = TRY(as_object(value, kCreateFields, "CreateSessionInput"));
    const auto r = TRY(FieldReader::of(object, "CreateSessionInput"));
    CreateSessionInput in;
    in.id = TRY(r.optional_text("id"));
    in.title = TRY(r.optional_text("title"));
    in.project_path = TRY(r.optional_text("project_path"));
    in.claude_session_id = TRY(r.optional_text("claude_session_id"));
    in.provider_id = TRY(r.optional_text("provider_id"));
    in.cli_args = TRY(r.optional_text("cli_args"));
    in.has_memory = TRY(r.optional_boolean("has_memory"));
    in.model = TRY(r.optional_text("model"));
    in.effort = TRY(r.optional_text("effort"));
    in.forked_from_cli_session_id = TRY(r.optional_text("forked_from_cli_session_id"));
    in.workspace_id = TRY(r.optional_text("workspace_id"));
    return in;
}

Result<UpdateSessionInput> update_session_input_from_json(const nlohmann::json& value) {
    const auto object = TRY(as_object(value, kUpdateFields, "UpdateSessionInput"));
    const auto r = TRY(FieldReader::of(object, "UpdateSessionInput"));
    UpdateSessionInput in;
    in.title = TRY(r.optional_text("title"));
    in.status = TRY(r.optional_text("status"));
    in.last_message = TRY(r.optional_text("last_message"));
    in.project_path = TRY(r.optional_text("project_path"));
    in.color = TRY(r.optional_text("color"));
    in.effort = TRY(r.optional_text("effort"));
    return in;
}

Result<std::int64_t> count_live_sessions(database::Database& db) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare("SELECT COUNT(*) FROM sessions WHERE deleted_at IS NULL"));
    TRY(stmt.step());
    return stmt.get_i64(0);
}

Result<std::optional<Session>> get_session(database::Database& db, const std::string& id) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(fmt::format("SELECT {} FROM sessions WHERE id = ?1", database::kSessionColumns)));
    TRY(stmt.bind(1, id));
    if (!TRY(stmt.step())) return std::optional<Session>();
    return std::optional<Session>(TRY(database::session_from_row(stmt)));
}

Result<void> insert_session(database::Database& db, const CreateSessionInput& in) {
    const std::string id = in.id.value_or("");
    const std::string title = in.title.value_or(std::string(kDefaultTitle));
    const char* title_source = (title == kDefaultTitle || title == "New Session") ? "default" : "user";
    const std::string workspace = in.workspace_id && !in.workspace_id->empty() ? *in.workspace_id : "local";
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(
        "INSERT INTO sessions (id, title, project_path, claude_session_id, status, color, provider_id, cli_args, "
        "has_memory, model, effort, forked_from_cli_session_id, workspace_id, title_source) VALUES (?1, ?2, ?3, ?4, "
        "'active', '#22c55e', ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
    TRY(stmt.bind_all(id, title, in.project_path, in.claude_session_id, in.provider_id.value_or("claude-code"),
                      in.cli_args.value_or(""), std::int64_t{in.has_memory.value_or(false) ? 1 : 0},
                      in.model.value_or(""), none_if_empty(in.effort), none_if_empty(in.forked_from_cli_session_id),
                      workspace, std::string(title_source)));
    return stmt.run();
}

Result<Session> create_session_row(database::Database& db, const CreateSessionInput& input) {
    CreateSessionInput in = input;
    std::string id = in.id ? core::trim(*in.id) : std::string();
    if (!id.empty()) {
        if (TRY(get_session(db, id))) return std::unexpected(AppError::custom(fmt::format("会话 id '{}' 已存在", id)));
    } else {
        id = TRY(core::new_uuid_v4());
    }
    in.id = id;
    if (!in.title) in.title = std::string(kDefaultTitle);
    TRY(insert_session(db, in));
    auto row = TRY(get_session(db, id));
    if (!row) return std::unexpected(AppError::custom("创建会话后无法查询到记录"));
    return *std::move(row);
}

namespace {

// The assignments and parameters of the dynamic update, in the fixed field order.
struct UpdatePlan {
    std::vector<std::string> assignments;
    std::vector<std::optional<std::string>> params;
};

UpdatePlan plan_update(const UpdateSessionInput& in) {
    UpdatePlan plan;
    auto add = [&](std::string_view column, std::optional<std::string> value) {
        plan.params.push_back(std::move(value));
        plan.assignments.push_back(fmt::format("{} = ?{}", column, plan.params.size()));
    };
    if (in.title) {
        add("title", in.title);
        plan.assignments.push_back("title_source = 'user'");
    }
    if (in.status) add("status", in.status);
    if (in.last_message) add("last_message", in.last_message);
    if (in.project_path) add("project_path", in.project_path);
    if (in.color) add("color", in.color);
    if (in.effort) add("effort", none_if_empty(in.effort));
    // Only a new title or message moves the session up the list; marks do not.
    if (in.title || in.last_message) plan.assignments.push_back("updated_at = datetime('now', 'localtime')");
    return plan;
}

}  // namespace

std::string update_statement(const UpdateSessionInput& input) {
    auto plan = plan_update(input);
    return fmt::format("UPDATE sessions SET {} WHERE id = ?{}", fmt::join(plan.assignments, ", "),
                       plan.params.size() + 1);
}

Result<bool> update_session_dynamic(database::Database& db, const std::string& id, const UpdateSessionInput& input) {
    auto plan = plan_update(input);
    if (plan.params.empty()) return std::unexpected(AppError::invalid_input("没有需要更新的字段"));
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(update_statement(input)));
    int index = 0;
    for (const auto& p : plan.params) TRY(stmt.bind(++index, p));
    TRY(stmt.bind(++index, id));
    TRY(stmt.run());
    return guard->changes() > 0;
}

Result<void> update_session_fields(database::Database& db, const std::string& id, const UpdateSessionInput& input) {
    if (!TRY(update_session_dynamic(db, id, input))) return std::unexpected(session_not_found(id));
    return {};
}

Result<void> soft_delete_session(database::Database& db, const std::string& id) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto changed = TRY(guard->execute(
        "UPDATE sessions SET deleted_at = datetime('now', 'localtime') WHERE id = ?1 AND deleted_at IS NULL", id));
    if (changed == 0) return std::unexpected(session_not_found(id));
    return {};
}

Result<bool> toggle_favorite_row(database::Database& db, const std::string& id) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare("UPDATE sessions SET is_favorite = 1 - is_favorite WHERE id = ?1 RETURNING is_favorite"));
    TRY(stmt.bind(1, id));
    if (!TRY(stmt.step())) return std::unexpected(session_not_found(id));
    return stmt.get_bool(0);
}

}  // namespace tarnlex::sessions

/*
 * Creates, reads, updates and trashes session rows. create_session_row settles the id, inserts
 * through insert_session and reads the row back through get_session. For an update, plan_update
 * gathers assignments and parameters, update_statement turns them into SQL and
 * update_session_dynamic binds and runs it; update_session_fields reports NotFound when that
 * changed no row. Each statement runs under the main connection's lock, taken by the function that
 * runs it.
 */
#include "sessions/session_store.h"

#include <fmt/format.h>

#include "core/agent_tools.h"
#include "core/record_read.h"
#include "core/say.h"
#include "core/text.h"
#include "core/uuid.h"

namespace tarnlex::sessions {

namespace {

std::optional<std::string> none_if_empty(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

}  // namespace

AppError session_not_found(const std::string& id) {
    return AppError::not_found(core::say("sessions.missing", "会话 '{id}' 不存在", {id}));
}

// The order is part of the input format: an input may be an array, which is read by position, so
// moving a field would put values under the wrong names.
constexpr auto fields_of(const CreateSessionInput*) {
    using I = CreateSessionInput;
    using core::field;
    return std::tuple{field("id", &I::id), field("title", &I::title), field("project_path", &I::project_path),
                      field("claude_session_id", &I::claude_session_id), field("provider_id", &I::provider_id),
                      field("cli_args", &I::cli_args), field("has_memory", &I::has_memory), field("model", &I::model),
                      field("effort", &I::effort),
                      field("forked_from_cli_session_id", &I::forked_from_cli_session_id),
                      field("workspace_id", &I::workspace_id)};
}
constexpr std::string_view record_name(const CreateSessionInput*) { return "CreateSessionInput"; }

constexpr auto fields_of(const UpdateSessionInput*) {
    using I = UpdateSessionInput;
    using core::field;
    return std::tuple{field("title", &I::title), field("status", &I::status), field("last_message", &I::last_message),
                      field("project_path", &I::project_path), field("color", &I::color),
                      field("effort", &I::effort)};
}
constexpr std::string_view record_name(const UpdateSessionInput*) { return "UpdateSessionInput"; }

Result<CreateSessionInput> create_session_input_from_json(const nlohmann::json& value) {
    return core::read_record<CreateSessionInput>(value, {.sequence = true});
}

Result<UpdateSessionInput> update_session_input_from_json(const nlohmann::json& value) {
    return core::read_record<UpdateSessionInput>(value, {.sequence = true});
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

Result<void> insert_session(database::Database& db, const CreateSessionInput& in, NewSession state) {
    const std::string id = in.id.value_or("");
    const std::string title = in.title.value_or(std::string(kDefaultTitle));
    // Decides whether the tool may rename the session later: update_session_title_if_default
    // leaves a 'user' title alone but replaces a 'default' one.
    const char* title_source = (title == kDefaultTitle || title == "New Session") ? "default" : "user";
    const std::string workspace = in.workspace_id && !in.workspace_id->empty() ? *in.workspace_id : "local";
    auto guard = TRY(database::lock_conn(db.main()));
    // The numbers, not the places in the text, tie values to columns: status stands fifth in the
    // column list but is ?13, the last value of bind_all. A further bound column takes ?14 and
    // goes at the end of that call.
    auto stmt = TRY(guard->prepare(
        "INSERT INTO sessions (id, title, project_path, claude_session_id, status, color, provider_id, cli_args, "
        "has_memory, model, effort, forked_from_cli_session_id, workspace_id, title_source) VALUES (?1, ?2, ?3, ?4, "
        "?13, NULL, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
    const std::string status = state == NewSession::Running ? "active" : "closed";
    TRY(stmt.bind_all(id, title, in.project_path, in.claude_session_id, in.provider_id.value_or(std::string(core::kClaudeCode)),
                      in.cli_args.value_or(""), std::int64_t{in.has_memory.value_or(false) ? 1 : 0},
                      in.model.value_or(""), none_if_empty(in.effort), none_if_empty(in.forked_from_cli_session_id),
                      workspace, std::string(title_source), status));
    return stmt.run();
}

Result<Session> create_session_row(database::Database& db, const CreateSessionInput& input) {
    CreateSessionInput in = input;
    // An id of blanks trims to nothing and is replaced by a UUID, like an absent one.
    std::string id = in.id ? core::trim(*in.id) : std::string();
    if (!id.empty()) {
        // get_session also sees the trash, so the id of a trashed session is refused too.
        if (TRY(get_session(db, id))) return std::unexpected(AppError::custom(core::say("sessions.id_taken", "会话 id '{id}' 已存在", {id})));
    } else {
        id = TRY(core::new_uuid_v4());
    }
    in.id = id;
    if (!in.title) in.title = std::string(kDefaultTitle);
    TRY(insert_session(db, in, NewSession::Running));
    // Read back because the INSERT leaves some columns, such as updated_at, to the database.
    auto row = TRY(get_session(db, id));
    if (!row) return std::unexpected(AppError::custom(core::say("sessions.created_unread", "创建会话后无法查询到记录")));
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
    // The value is pushed first, so params.size() is already its 1-based placeholder number.
    // Assignments without a value, such as title_source, are added directly and use up no number.
    auto add = [&](std::string_view column, std::optional<std::string> value) {
        plan.params.push_back(std::move(value));
        plan.assignments.push_back(fmt::format("{} = ?{}", column, plan.params.size()));
    };
    if (in.title) {
        add("title", in.title);
        // A title set here counts as the user's, which stops later titles from the tool.
        plan.assignments.push_back("title_source = 'user'");
    }
    if (in.status) add("status", in.status);
    if (in.last_message) add("last_message", in.last_message);
    if (in.project_path) add("project_path", in.project_path);
    if (in.color) add("color", in.color);
    // An empty effort is bound as no value and so clears the column, while an empty color or
    // status is passed on as it is.
    if (in.effort) add("effort", none_if_empty(in.effort));
    // Only a new title or message moves the session up the list; marks do not.
    if (in.title || in.last_message) plan.assignments.push_back("updated_at = datetime('now', 'localtime')");
    return plan;
}

}  // namespace

std::string update_statement(const UpdateSessionInput& input) {
    auto plan = plan_update(input);
    // The id takes the number after the last parameter. Title and status together give "title =
    // ?1, title_source = 'user', status = ?2", then updated_at, and "WHERE id = ?3".
    return fmt::format("UPDATE sessions SET {} WHERE id = ?{}", fmt::join(plan.assignments, ", "),
                       plan.params.size() + 1);
}

Result<bool> update_session_dynamic(database::Database& db, const std::string& id, const UpdateSessionInput& input) {
    auto plan = plan_update(input);
    // Without parameters the SET list would be empty, which is not valid SQL.
    if (plan.params.empty()) return std::unexpected(AppError::invalid_input(core::say("sessions.nothing_to_update", "没有需要更新的字段")));
    auto guard = TRY(database::lock_conn(db.main()));
    // The text is planned again from the same input, so its numbers match the order of plan.params
    // bound below.
    auto stmt = TRY(guard->prepare(update_statement(input)));
    int index = 0;
    for (const auto& p : plan.params) TRY(stmt.bind(++index, p));
    TRY(stmt.bind(++index, id));
    TRY(stmt.run());
    // Asked while the lock is still held, so the count belongs to this update. SQLite counts
    // matched rows, even when the new value equals the old one.
    return guard->changes() > 0;
}

Result<void> update_session_fields(database::Database& db, const std::string& id, const UpdateSessionInput& input) {
    if (!TRY(update_session_dynamic(db, id, input))) return std::unexpected(session_not_found(id));
    return {};
}

Result<void> soft_delete_session(database::Database& db, const std::string& id) {
    auto guard = TRY(database::lock_conn(db.main()));
    // The deleted_at test keeps the first deletion time when a trashed session is deleted again.
    auto changed = TRY(guard->execute(
        "UPDATE sessions SET deleted_at = datetime('now', 'localtime') WHERE id = ?1 AND deleted_at IS NULL", id));
    if (changed == 0) return std::unexpected(session_not_found(id));
    return {};
}

Result<bool> toggle_favorite_row(database::Database& db, const std::string& id) {
    auto guard = TRY(database::lock_conn(db.main()));
    // The mark flips within the statement, and RETURNING gives the new one. updated_at is not
    // touched, so marking a favourite does not count as activity.
    auto stmt = TRY(guard->prepare("UPDATE sessions SET is_favorite = 1 - is_favorite WHERE id = ?1 RETURNING is_favorite"));
    TRY(stmt.bind(1, id));
    if (!TRY(stmt.step())) return std::unexpected(session_not_found(id));
    return stmt.get_bool(0);
}

}  // namespace tarnlex::sessions

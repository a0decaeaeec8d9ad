/*
 * Saves copies of session transcripts as files with a database row each, and puts them back on
 * request. create_checkpoint finds the live transcript through the provider registry, writes the
 * snapshot file and then inserts the row; restore_checkpoint starts from the row, backs up the
 * live transcript and replaces it with the snapshot. Both use live_transcript, which words its
 * errors for the operation at hand. The row's snapshot_path is the only link to the file, so
 * deletion reads the row before removing it.
 */
#include "sessions/checkpoints.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "core/agent_tools.h"
#include "core/files.h"
#include "core/log.h"
#include "core/record_read.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "core/uuid.h"
#include "database/row_fields.h"
#include "sessions/safe_id.h"

namespace tarnlex::sessions {

namespace fs = std::filesystem;

// The row and the JSON form. Rows written before a column existed hold NULL there.
constexpr auto fields_of(const SessionCheckpoint*) {
    using C = SessionCheckpoint;
    using database::sql::column;
    // The selects and row reads below take their columns from this list, but the INSERT in
    // create_checkpoint spells out its own. A new column has to be added in both places.
    return std::tuple{column("id", &C::id), column("session_id", &C::session_id),
                      column("claude_session_id", &C::claude_session_id), column("project_path", &C::project_path),
                      column("name", &C::name), column("description", &C::description).null_keeps(),
                      column("message_count", &C::message_count), column("file_size", &C::file_size),
                      column("snapshot_path", &C::snapshot_path), column("created_at", &C::created_at).null_keeps(),
                      column("provider_id", &C::provider_id).null_keeps()};
}

namespace {

constexpr std::string_view kCheckpointsTarget = "tarnlex_lib::commands::checkpoint";
// Year first and zero-padded, so comparing the texts as strings also orders them by time, which
// the ORDER BY in list_checkpoints relies on. The resolution is one second.
std::string utc_now_text() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Which transcript a lookup is for: the session's own, to snapshot, or the target of a restore.
enum class Looked { snapshot, restore };

// The live transcript of (tool session, project) through the tool's provider.
Result<fs::path> live_transcript(const providers::ProviderRegistry& registry, const std::string& provider_id,
                                 const std::string& claude_session_id, const std::string& project_path,
                                 Looked looked) {
    auto provider = registry.get_provider(provider_id);
    if (!provider)
        return std::unexpected(AppError::custom(core::say("sessions.unknown_provider", "未注册的 provider: {id}", {provider_id})));
    // Two levels of result: the outer one says whether the lookup itself failed, the inner one
    // whether a transcript was found. Each is reported separately, in the wording for a snapshot
    // or a restore.
    auto path = provider->session_file_path(claude_session_id, project_path);
    if (!path && looked == Looked::snapshot)
        return std::unexpected(AppError::custom(
            core::say("sessions.checkpoint_lookup_failed", "查找会话 JSONL 失败: {reason}", {path.error().display()})));
    if (!path)
        return std::unexpected(AppError::custom(
            core::say("sessions.restore_lookup_failed", "查找目标 JSONL 失败: {reason}", {path.error().display()})));
    if (!*path && looked == Looked::snapshot)
        return std::unexpected(AppError::custom(core::say("sessions.checkpoint_no_jsonl",
                                                          "{tool} 暂不支持 checkpoint：会话 {id} 的 JSONL 文件未找到",
                                                          {provider_id, claude_session_id})));
    if (!*path)
        return std::unexpected(AppError::custom(core::say("sessions.restore_no_jsonl",
                                                          "{tool} 暂不支持 checkpoint：目标会话 {id} 的 JSONL 已不存在",
                                                          {provider_id, claude_session_id})));
    return **path;
}

std::string text_of(const std::error_code& ec) { return ec.message(); }

}  // namespace

core::RecordType record_type(const SessionCheckpoint*) {
    return core::record_type_of<SessionCheckpoint>("SessionCheckpoint");
}
nlohmann::ordered_json to_json(const SessionCheckpoint& c) { return core::record_json(c); }

constexpr auto fields_of(const CreateCheckpointInput*) {
    using I = CreateCheckpointInput;
    using core::field;
    return std::tuple{field("session_id", &I::session_id),   field("claude_session_id", &I::claude_session_id),
                      field("project_path", &I::project_path), field("name", &I::name),
                      field("description", &I::description), field("provider_id", &I::provider_id)};
}
constexpr std::string_view record_name(const CreateCheckpointInput*) { return "CreateCheckpointInput"; }

Result<CreateCheckpointInput> create_checkpoint_input_from_json(const nlohmann::json& value) {
    return core::read_record<CreateCheckpointInput>(value);
}

// An estimate from plain substring searches, without parsing JSON. A line counts once if it holds
// a quoted "role" or "type" and also a quoted "human", "assistant" or "user": {"type":"user"} adds
// 1, {"type":"summary"} adds 0.
std::uint32_t count_checkpoint_messages(std::string_view text) {
    // Text that is not valid UTF-8 counts as 0 messages as a whole; the checkpoint is still made.
    if (!core::is_valid_utf8(text)) return 0;
    std::uint32_t count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // The last line may lack a newline. Then end is the text size, start moves one past it and
        // the loop stops.
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        bool keyed = line.find("\"role\"") != std::string_view::npos || line.find("\"type\"") != std::string_view::npos;
        bool speaker = line.find("\"human\"") != std::string_view::npos ||
                       line.find("\"assistant\"") != std::string_view::npos ||
                       line.find("\"user\"") != std::string_view::npos;
        if (keyed && speaker) ++count;
        start = end + 1;
    }
    return count;
}

// The ids are checked before any path is built, and the file is written before the row, so a
// stored row names a snapshot that was saved completely.
Result<SessionCheckpoint> create_checkpoint(const CheckpointContext& ctx, const CreateCheckpointInput& in) {
    const std::string provider_id = in.provider_id.value_or(std::string(core::kClaudeCode));
    // Both ids become parts of the snapshot's path.
    TRY(require_file_safe_id("provider_id", provider_id));
    TRY(require_file_safe_id("claude_session_id", in.claude_session_id));
    auto transcript = TRY(live_transcript(ctx.registry, provider_id, in.claude_session_id, in.project_path,
                                          Looked::snapshot));
    // Read once into memory: the message count, the size and the snapshot all come from these same
    // bytes, so they agree even if the session goes on writing to its transcript.
    auto bytes = core::read_file(transcript, core::limits::kTranscriptReadMaxBytes);
    if (!bytes)
        return std::unexpected(
            AppError::custom(core::say("sessions.jsonl_unread", "无法读取 JSONL 文件: {reason}", {text_of(bytes.error())})));

    SessionCheckpoint c;
    // A random id, used whole in the file name: two checkpoints of one session never share a file.
    c.id = TRY(core::new_uuid_v4());
    c.session_id = in.session_id;
    c.claude_session_id = in.claude_session_id;
    c.project_path = in.project_path;
    c.provider_id = provider_id;
    c.message_count = count_checkpoint_messages(*bytes);
    c.file_size = bytes->size();

    const fs::path folder = ctx.data_dir / "checkpoints" / provider_id;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(AppError::custom(
            core::say("sessions.checkpoint_dir_uncreated", "无法创建 checkpoints 目录: {reason}", {text_of(ec)})));
    // For provider "claude-code", session "abc" and checkpoint id "X" the path is
    // checkpoints/claude-code/abc_X.jsonl under the data directory.
    const fs::path snapshot = folder / fmt::format("{}_{}.jsonl", in.claude_session_id, c.id);
    if (auto written = core::write_file_atomic(snapshot, *bytes, core::NewFileMode::OwnerOnly); !written)
        return std::unexpected(
            AppError::custom(core::say("sessions.snapshot_unsaved", "无法保存快照: {reason}", {written.error()})));
    c.snapshot_path = snapshot.string();

    c.created_at = utc_now_text();
    // The time text has 19 characters; the first 16 keep the date, hour and minute and drop the
    // seconds.
    c.name = in.name.value_or("检查点 " + c.created_at.substr(0, 16));
    c.description = in.description.value_or("");

    // TRY returns from the function around it. Inside a lambda, a failed lock and a failed insert
    // both end up in inserted and get the same message below, and the connection lock is released
    // before the logging.
    auto inserted = [&]() -> Result<void> {
        auto guard = TRY(database::lock_conn(ctx.db.main()));
        // Values are bound by position and must follow the order of the column list. The two
        // unsigned counts are cast because SQLite integers are signed 64-bit.
        TRY(guard->execute(
            "INSERT INTO session_checkpoints (id, session_id, claude_session_id, project_path, name, description, "
            "message_count, file_size, snapshot_path, created_at, provider_id)\n             VALUES (?1, ?2, ?3, ?4, "
            "?5, ?6, ?7, ?8, ?9, ?10, ?11)",
            c.id, c.session_id, c.claude_session_id, c.project_path, c.name, c.description,
            static_cast<std::int64_t>(c.message_count), static_cast<std::int64_t>(c.file_size), c.snapshot_path,
            c.created_at, c.provider_id));
        return {};
    }();
    if (!inserted)
        return std::unexpected(AppError::custom(
            core::say("sessions.db_write_failed", "数据库写入失败: {reason}", {inserted.error().display()})));
    core::log::info(kCheckpointsTarget, "[checkpoint] 已创建 {} ({} 条消息, {} 字节)", c.id, c.message_count, c.file_size);
    return c;
}

Result<std::vector<SessionCheckpoint>> list_checkpoints(database::Database& db, const std::string& session_id) {
    // Declared before the statement, so the statement is destroyed first, while the connection is
    // still locked.
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(database::sql::select<SessionCheckpoint>(
        "FROM session_checkpoints WHERE session_id = ?1 ORDER BY created_at DESC")));
    TRY(stmt.bind(1, session_id));
    std::vector<SessionCheckpoint> out;
    while (TRY(stmt.step())) out.push_back(TRY(database::sql::read_row<SessionCheckpoint>(stmt)));
    return out;
}

// Fails only when locking, preparing or binding fails. A step or a row that cannot be read gives
// none, the same as an unknown id, and restore_checkpoint then reports the checkpoint as missing.
Result<std::optional<SessionCheckpoint>> get_checkpoint(database::Database& db, const std::string& id) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(guard->prepare(database::sql::select<SessionCheckpoint>("FROM session_checkpoints WHERE id = ?1")));
    TRY(stmt.bind(1, id));
    auto has_row = stmt.step();
    if (!has_row || !*has_row) return std::optional<SessionCheckpoint>();
    auto row = database::sql::read_row<SessionCheckpoint>(stmt);
    if (!row) return std::optional<SessionCheckpoint>();
    return std::optional<SessionCheckpoint>(*std::move(row));
}

// Everything that can fail without touching the live transcript comes first: the row, the snapshot
// file, the lookup and reading the snapshot. Only then is the backup written, and the replacement
// comes last, so an error on the way leaves the live file as it was.
Result<void> restore_checkpoint(const CheckpointContext& ctx, const std::string& checkpoint_id) {
    const auto found = TRY(get_checkpoint(ctx.db, checkpoint_id));
    if (!found) return std::unexpected(AppError::custom(core::say("sessions.checkpoint_missing", "检查点不存在")));
    const auto& c = *found;
    std::error_code ec;
    // The error_code form does not throw; a path that cannot be examined is treated as absent.
    if (!fs::exists(c.snapshot_path, ec))
        return std::unexpected(AppError::custom(core::say("sessions.snapshot_missing", "快照文件不存在，可能已被删除")));
    auto live = TRY(live_transcript(ctx.registry, c.provider_id, c.claude_session_id, c.project_path,
                                    Looked::restore));
    auto snapshot = core::read_file(c.snapshot_path, core::limits::kTranscriptReadMaxBytes);
    if (!snapshot)
        return std::unexpected(
            AppError::custom(core::say("sessions.restore_failed", "恢复快照失败: {reason}", {text_of(snapshot.error())})));
    // With no file at the live path there is nothing to back up, and the snapshot is simply
    // written there. If a backup is needed but fails, the restore stops before overwriting
    // anything.
    if (fs::exists(live, ec)) {
        auto current = core::read_file(live, core::limits::kTranscriptReadMaxBytes);
        if (!current)
            return std::unexpected(AppError::custom(
                core::say("sessions.backup_failed", "备份当前文件失败: {reason}", {text_of(current.error())})));
        auto backup = live;
        // Turns abc.jsonl into abc.jsonl.bak next to it. The name is the same every time, so a
        // second restore replaces the first backup with the state just before the second.
        backup.replace_extension("jsonl.bak");
        if (auto saved = core::write_file_atomic(backup, *current); !saved)
            return std::unexpected(
                AppError::custom(core::say("sessions.backup_failed", "备份当前文件失败: {reason}", {saved.error()})));
    }
    // Replaced whole through a temporary file: a failed restore never leaves half a transcript.
    if (auto restored = core::write_file_atomic(live, *snapshot); !restored)
        return std::unexpected(
            AppError::custom(core::say("sessions.restore_failed", "恢复快照失败: {reason}", {restored.error()})));
    core::log::info(kCheckpointsTarget, "[checkpoint] 已恢复 {} -> {}", c.id, live.string());
    return {};
}

// Removing the file is best effort: a failed lookup, a missing file or a removal error does not
// keep the row from being deleted. An unknown id matches no row and still succeeds.
Result<void> delete_checkpoint(database::Database& db, const std::string& checkpoint_id) {
    if (auto found = get_checkpoint(db, checkpoint_id); found && *found) {
        std::error_code ec;
        if (fs::exists((*found)->snapshot_path, ec)) fs::remove((*found)->snapshot_path, ec);
    }
    // get_checkpoint released its own lock when it returned, so taking the lock here does not
    // nest, and the file is removed without holding the connection.
    auto guard = TRY(database::lock_conn(db.main()));
    TRY(guard->execute("DELETE FROM session_checkpoints WHERE id = ?1", checkpoint_id));
    return {};
}

}  // namespace tarnlex::sessions

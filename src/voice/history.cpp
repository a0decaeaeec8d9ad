/*
 * Stores finished voice inputs in the voice_history table and lists or deletes them. add_history
 * consults the settings, inserts a row and then trims the table to the configured size; the other
 * calls each run one statement. The connection is shared, so each function locks it for its own
 * statements. Ids give the order throughout: the highest id is the newest row, both for listing
 * and for trimming.
 */
#include "voice/history.h"

#include <charconv>

#include "core/record_read.h"
#include "core/record_type_of.h"
#include "core/text.h"
#include "database/row_fields.h"
#include "database/sqlite.h"
#include "voice/stored.h"

namespace tarnlex::voice {

// The row and the JSON form; rows written before the time was kept hold NULL there.
constexpr auto fields_of(const VoiceHistory*) {
    using H = VoiceHistory;
    using database::sql::column;
    // The same table names the columns to select and the members they fill, so the two cannot
    // drift apart. created_at is read here but is absent from the INSERT in add_history.
    return std::tuple{column("id", &H::id), column("raw_text", &H::raw_text),
                      column("polished_text", &H::polished_text), column("source", &H::source),
                      column("skill_id", &H::skill_id), column("polish_enabled", &H::polish_enabled),
                      column("instance_id", &H::instance_id), column("created_at", &H::created_at).null_keeps()};
}

constexpr auto fields_of(const CreateVoiceHistoryInput*) {
    using I = CreateVoiceHistoryInput;
    using core::field;
    return std::tuple{field("raw_text", &I::raw_text), field("polished_text", &I::polished_text),
                      field("source", &I::source), field("skill_id", &I::skill_id),
                      field("polish_enabled", &I::polish_enabled)};
}
constexpr std::string_view record_name(const CreateVoiceHistoryInput*) { return "CreateVoiceHistoryInput"; }

Result<CreateVoiceHistoryInput> history_input_from_json(const nlohmann::json& value) {
    return core::read_record<CreateVoiceHistoryInput>(value);
}

core::RecordType record_type(const VoiceHistory*) { return core::record_type_of<VoiceHistory>("VoiceHistory"); }
nlohmann::ordered_json to_json(const VoiceHistory& row) { return core::record_json(row); }

std::optional<std::string> history_instance_id(std::uint32_t slot, bool named) {
    // An unnamed instance leaves no id, whatever its slot; a named one in slot 3 gives "3".
    if (!named) return std::nullopt;
    return std::to_string(slot);
}

std::int64_t keep_count_of(const std::optional<std::string>& stored_value) {
    constexpr std::int64_t kDefault = 100;
    if (!stored_value) return kDefault;
    const std::string& text = *stored_value;
    std::int64_t n = 0;
    // A signed decimal integer, nothing around it.
    const char* begin = text.data();
    // from_chars accepts a minus but not a plus, so one leading plus is skipped here: "+250" reads
    // as 250.
    if (!text.empty() && text[0] == '+') ++begin;
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), n);
    // Parsing has to consume the whole text: "250 " and "12x" stop early and give the default, as
    // do an empty text and a lone plus.
    if (ec != std::errc() || end != text.data() + text.size() || begin == text.data() + text.size()) return kDefault;
    // Values out of range are not clamped: both 0 and 5001 give 100.
    return n >= 1 && n <= 5000 ? n : kDefault;
}

Result<std::optional<std::int64_t>> add_history(database::Database& db, const CreateVoiceHistoryInput& input,
                                                const std::optional<std::string>& instance_id) {
    auto enabled = stored(db, "voiceHistory.enabled");
    // Only the exact text "false" turns history off. A missing setting or a failed read lets the
    // row be written.
    if (enabled && *enabled && **enabled == "false") return std::nullopt;
    // One text with visible content is enough; the row is skipped only if both are blank. No id is
    // returned then, which is not an error.
    if (core::trim_unicode(input.raw_text).empty() && core::trim_unicode(input.polished_text).empty()) return std::nullopt;

    std::int64_t id = 0;
    {
        // The inner scope releases the connection before it is locked again for the trim.
        auto conn = TRY(database::lock_conn(db.main()));
        TRY(conn->execute("INSERT INTO voice_history (raw_text, polished_text, source, skill_id, polish_enabled, instance_id)"
                          " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          input.raw_text, input.polished_text, input.source, input.skill_id,
                          static_cast<std::int64_t>(input.polish_enabled ? 1 : 0), instance_id));
        // Read under the same lock as the insert, as another insert on this connection would
        // change the value.
        id = conn->last_insert_rowid();
    }
    auto keep = stored(db, "voiceHistory.keepCount");
    // A failed read of the setting counts as unset and gives 100, so inserting row 101 then
    // removes the one with the lowest id.
    const std::int64_t count = keep_count_of(keep ? *keep : std::nullopt);
    // The trim is best effort: a failure leaves extra rows until the next insert trims them.
    if (auto conn = database::lock_conn(db.main()))
        (void)(*conn)->execute("DELETE FROM voice_history WHERE id NOT IN (SELECT id FROM voice_history ORDER BY id DESC LIMIT ?1)",
                               count);
    return id;
}

Result<std::vector<VoiceHistory>> list_history(database::Database& db, std::optional<std::int64_t> limit) {
    // An absent limit or one outside 1 to 1000 becomes 200, so asking for 5000 yields at most 200
    // rows.
    const std::int64_t n = limit && *limit >= 1 && *limit <= 1000 ? *limit : 200;
    auto conn = TRY(database::lock_conn(db.main()));
    auto stmt = TRY(conn->prepare(database::sql::select<VoiceHistory>("FROM voice_history ORDER BY id DESC LIMIT ?1")));
    TRY(stmt.bind_all(n));
    std::vector<VoiceHistory> rows;
    while (TRY(stmt.step())) rows.push_back(TRY(database::sql::read_row<VoiceHistory>(stmt)));
    return rows;
}

Result<bool> delete_history(database::Database& db, std::int64_t id) {
    auto conn = TRY(database::lock_conn(db.main()));
    // The number of deleted rows tells the outcome: false means that no row had this id, which is
    // not an error.
    return TRY(conn->execute("DELETE FROM voice_history WHERE id = ?1", id)) != 0;
}

Result<std::int64_t> clear_history(database::Database& db) {
    auto conn = TRY(database::lock_conn(db.main()));
    // Hands back the count of deleted rows, or the error, as execute gives it.
    return conn->execute("DELETE FROM voice_history");
}

}  // namespace tarnlex::voice

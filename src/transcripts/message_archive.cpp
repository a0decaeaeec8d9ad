/*
 * Keeps a copy of a session's messages in the database and reads it back. archive_messages hashes
 * the messages and hands them to write_rows, which replaces the session's rows in one transaction
 * on the main connection; loading and counting use the read connection. A row is identified by
 * session, provider and position from 0, and every query here filters by the same provider, so
 * rows of other providers stay untouched.
 */
#include "transcripts/message_archive.h"

#include <fmt/format.h>

#include "core/agent_tools.h"
#include "core/log.h"
#include "database/database.h"
#include "transcripts/transcript_reader.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

constexpr std::string_view kProvider = core::kClaudeCode;

// SipHash-1-3 over a byte stream, as the archive's readers elsewhere compute it.
class SipHash13 {
public:
    void write(std::string_view bytes) {
        for (char c : bytes) push(static_cast<std::uint8_t>(c));
    }
    // The top byte takes the length modulo 256, since the shift drops the higher bits; tail_ holds
    // at most seven bytes here, so the two never overlap. The state is changed on the way, so call
    // this once, after the last write.
    std::uint64_t finish() {
        std::uint64_t b = (static_cast<std::uint64_t>(length_) << 56) | tail_;
        v3_ ^= b;
        round();
        v0_ ^= b;
        v2_ ^= 0xff;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    // b must stay between 1 and 63: with 0 the right shift would be by 64, which is undefined.
    static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    // The order of these steps is part of the algorithm; swapping dependent ones changes every
    // hash, and new hashes would no longer equal those already stored.
    void round() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }
    void push(std::uint8_t byte) {
        // Bytes fill the word from the low end: 0x61 then 0x62 gives 0x6261. The cast comes first
        // because a shift of up to 56 does not fit an int.
        tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ % 8));
        ++length_;
        if (length_ % 8 == 0) {
            v3_ ^= tail_;
            round();
            v0_ ^= tail_;
            tail_ = 0;
        }
    }
    // Keys k0 = k1 = 0.
    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    std::uint64_t tail_ = 0;
    std::size_t length_ = 0;
};

// Needs one hash per message, in the same order. The guard holds the main connection until the
// transaction has ended either way.
Result<void> write_rows(database::Database& db, std::string_view session_id, std::string_view project_path,
                        const std::vector<SessionMessage>& messages, const std::vector<std::string>& hashes) {
    auto guard = TRY(database::lock_conn(db.main()));
    auto& conn = guard.conn();
    TRY(conn.exec("BEGIN DEFERRED"));
    // A lambda, so that a failing TRY leaves only this body and the ROLLBACK below still runs.
    // COMMIT is inside as well, so a failed commit is rolled back too.
    auto body = [&]() -> Result<void> {
        auto insert = TRY(conn.prepare(
            "INSERT INTO message_archive (session_id, project_path, provider_id, message_index, role, content, "
            "timestamp, content_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(session_id, provider_id, "
            "message_index) DO UPDATE SET project_path = excluded.project_path, role = excluded.role, content = "
            "excluded.content, timestamp = excluded.timestamp, content_hash = excluded.content_hash"));
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const auto& m = messages[i];
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            TRY(insert.reset());
            TRY(insert.bind_all(std::string(session_id), std::string(project_path), std::string(kProvider),
                                static_cast<std::int64_t>(i), m.role, m.content, m.timestamp, hashes[i]));
            TRY(insert.run());
        }
        // Drops what a longer earlier reading left: with five rows stored and three messages now,
        // rows 0 to 2 are updated and 3 and 4 deleted.
        TRY(conn.execute("DELETE FROM message_archive WHERE session_id = ?1 AND provider_id = ?2 AND message_index >= ?3",
                         std::string(session_id), std::string(kProvider), static_cast<std::int64_t>(messages.size())));
        return conn.exec("COMMIT");
    };
    auto done = body();
    // The result of the rollback is ignored so that the caller gets the error that caused it.
    if (!done) (void)conn.exec("ROLLBACK");
    return done;
}

}  // namespace

// The 0xFF bytes, which valid UTF-8 never contains, mark where each text ends: without them "ab" +
// "c" and "a" + "bc" would hash alike. Zero padding keeps the width at 16 digits.
std::string content_hash(std::string_view role, std::string_view content) {
    SipHash13 h;
    h.write(role);
    h.write("\xff");
    h.write(content);
    h.write("\xff");
    return fmt::format("{:016x}", h.finish());
}

void archive_messages(database::Database& db, std::string_view session_id, std::string_view project_path,
                      const std::vector<SessionMessage>& messages) {
    // With no messages the DELETE in write_rows would match from position 0 and wipe the session's
    // archive.
    if (messages.empty()) return;
    std::vector<std::string> hashes;
    hashes.reserve(messages.size());
    for (const auto& m : messages) hashes.push_back(content_hash(m.role, m.content));
    if (auto done = write_rows(db, session_id, project_path, messages, hashes); !done)
        core::log::warn(kLogTarget, "消息归档失败（不影响正常使用）: {}", done.error().display());
}

Fallible<std::vector<ArchivedMessage>> load_archived_messages(database::Database& db, std::string_view session_id) {
    auto guard = TRY_MSG(database::lock_read_conn(db.read()));
    auto stmt = TRY_MSG(guard->prepare(
        "SELECT message_index, role, content, timestamp, content_hash FROM message_archive WHERE session_id = ?1 AND "
        "provider_id = ?2 ORDER BY message_index ASC"));
    TRY_MSG(stmt.bind_all(std::string(session_id), std::string(kProvider)));
    std::vector<ArchivedMessage> out;
    while (TRY_MSG(stmt.step())) {
        // The column numbers follow the SELECT list and the values follow the member order of
        // ArchivedMessage; change all three together. An error in any row discards the rows read
        // so far.
        out.push_back({TRY_MSG(stmt.get_i64(0)), TRY_MSG(stmt.get_text(1)), TRY_MSG(stmt.get_text(2)),
                       TRY_MSG(stmt.get_optional_text(3)), TRY_MSG(stmt.get_text(4))});
    }
    return out;
}

std::vector<SessionMessage> archived_as_messages(database::Database& db, std::string_view session_id) {
    std::vector<SessionMessage> out;
    auto rows = load_archived_messages(db, session_id);
    if (!rows) return out;
    for (auto& r : *rows) out.push_back({std::move(r.role), std::move(r.content), std::move(r.timestamp), std::nullopt});
    return out;
}

Fallible<std::uint32_t> count_archived_messages(database::Database& db, std::string_view session_id) {
    auto guard = TRY_MSG(database::lock_read_conn(db.read()));
    auto stmt = TRY_MSG(guard->prepare("SELECT COUNT(*) FROM message_archive WHERE session_id = ?1 AND provider_id = ?2"));
    TRY_MSG(stmt.bind_all(std::string(session_id), std::string(core::kClaudeCode)));
    // COUNT(*) without grouping yields exactly one row, even for an unknown session, so whether a
    // row came is not checked.
    TRY_MSG(stmt.step());
    return core::as_message(stmt.get_u32(0));
}

}  // namespace tarnlex::transcripts::claude_sessions

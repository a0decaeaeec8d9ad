#include "database/live_sessions.h"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>

#include "core/large_buffer.h"
#include "core/text.h"

namespace tarnlex::database {
namespace {

std::string live_sessions_query() {
    return fmt::format("SELECT {} FROM sessions WHERE deleted_at IS NULL ORDER BY is_favorite DESC, updated_at DESC",
                       kSessionColumns);
}

}  // namespace

Result<std::vector<Session>> list_live_sessions(Database& db) {
    auto guard = TRY(lock_read_conn(db.read()));
    // Read at every look of the session list and every agent's call: prepared once.
    auto stmt = TRY(guard->prepare_cached(live_sessions_query()));
    std::vector<Session> out;
    while (TRY(stmt->step())) out.push_back(TRY(session_from_row(*stmt)));
    return out;
}

Result<void> each_live_session_head(Database& db, const std::function<bool(const SessionHeadView&)>& each) {
    auto guard = TRY(lock_read_conn(db.read()));
    // Asked at every agent's look at the list: prepared once.
    auto stmt = TRY(guard->prepare_cached(sql::select<SessionHeadView>("FROM sessions WHERE deleted_at IS NULL ORDER BY is_favorite DESC, updated_at DESC")));
    while (TRY(stmt->step()))
        if (!each(TRY(sql::read_row<SessionHeadView>(*stmt)))) break;
    return {};
}

Result<std::optional<std::string>> list_live_sessions_json(Database& db) {
    auto guard = TRY(lock_read_conn(db.read()));
    // Both read at every look of the session list: prepared once.
    auto count = TRY(guard->prepare_cached("SELECT count(*) FROM sessions WHERE deleted_at IS NULL"));
    const auto rows = TRY(count->step()) ? static_cast<std::size_t>(std::max<std::int64_t>(TRY(count->get_i64(0)), 0)) : 0;
    auto stmt = TRY(guard->prepare_cached(live_sessions_query()));
    std::string out = "[";
    for (bool first = true; TRY(stmt->step()); first = false) {
        if (!first) out += ',';
        append_json(out, TRY(session_view_from_row(*stmt)));
        // Room for every row at the first one's size and a quarter more: a text of megabytes grown
        // by doubling is copied over and over, into pages the system must hand out anew each time;
        // a kept reply's room has its pages in place already.
        if (first) {
            std::string room = core::take_large(out.size() * rows * 5 / 4);
            room += out;
            out = std::move(room);
        }
    }
    out += ']';
    // Keys and escapes are ASCII: the text is valid exactly when every column's text is.
    if (core::first_invalid_utf8(out)) return std::nullopt;
    return out;
}

}  // namespace tarnlex::database

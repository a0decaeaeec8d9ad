/*
 * Answers the phone's session requests by calling the session store, the live list or the
 * transcript search and turning what they return into JSON replies. The database comes from the
 * request's services and is checked before the store is touched, so a gateway without one gets the
 * no_database() reply; the search does not use it. An error from those calls becomes a 500 with
 * its own text. Creating and trashing also write an audit entry whether the store call succeeds or
 * fails, and a successful creation is announced to the desktop as an event.
 */
#include "phone/sessions.h"

#include <fmt/format.h>

#include <charconv>

#include "core/log.h"
#include "core/text.h"
#include "database/live_sessions.h"
#include "ipc/events.h"
#include "phone/audit.h"
#include "phone/limits.h"
#include "sessions/session_store.h"
#include "transcripts/content_search.h"

namespace tarnlex::phone {
namespace {

constexpr std::string_view kSessionsLogTarget = "tarnlex_lib::remote::sessions";

}  // namespace

// Reading an unsigned number with from_chars accepts no sign, so one leading "+" is removed by
// hand, and the whole text must then be consumed. "+30" gives 30, "0" gives 0 and "999" gives 200,
// while "30x", "-5", "+" and a number too large for 64 bits give the default, not the maximum.
std::size_t search_limit(const std::optional<std::string>& max) {
    if (!max) return limits::kSearchDefaultHits;
    std::string_view text = *max;
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return limits::kSearchDefaultHits;
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, limits::kSearchMaxHits));
}

http::ServerReply list_sessions(const PhoneRequest& request) {
    auto* db = request.ctx.services.db.get();
    if (!db) return no_database();
    // There are three outcomes: an error ends in a 500, a text is sent as it is, and a success
    // without a text falls through to building the list row by row.
    auto text = database::list_live_sessions_json(*db);
    if (!text) return error_json(500, text.error().display());
    if (*text) return {200, {{"content-type", "application/json"}}, std::move(**text)};
    // A text that is not UTF-8: the document's writer reports it.
    auto rows = database::list_live_sessions(*db);
    if (!rows) return error_json(500, rows.error().display());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : *rows) out.push_back(database::to_json(s));
    return record_json(200, out);
}

http::ServerReply search_sessions(const PhoneRequest& request) {
    auto query = query_fields(request.http, {"q", "max"});
    if (!query) return query.error();
    auto q = query->find("q");
    const std::string text = q == query->end() ? std::string() : core::trim_unicode(q->second);
    // A missing or blank query is a normal answer with no results, and the search is not run for
    // it.
    if (text.empty()) return sorted_json(200, {{"results", nlohmann::json::array()}});
    auto max = query->find("max");
    const auto limit = search_limit(max == query->end() ? std::nullopt : std::optional<std::string>(max->second));
    auto hits = transcripts::claude_session_analysis::search_transcripts(text, limit);
    if (!hits) return error_json(500, hits.error());
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (const auto& hit : *hits) results.push_back(transcripts::claude_session_analysis::to_json(hit));
    return record_json(200, nlohmann::ordered_json{{"results", std::move(results)}});
}

http::ServerReply read_session(const PhoneRequest& request) {
    auto* db = request.ctx.services.db.get();
    if (!db) return no_database();
    auto row = sessions::get_session(*db, request.params.at("id"));
    if (!row) return error_json(500, row.error().display());
    if (!*row) return error_json(404, "session not found");
    return record_json(200, database::to_json(**row));
}

http::ServerReply create_session(const PhoneRequest& request) {
    // The body is judged before the database is looked up, so a malformed request gets its own
    // error even when there is no database.
    auto body = json_body(request.http);
    if (!body) return body.error();
    auto input = sessions::create_session_input_from_json(*body);
    if (!input)
        return http::ServerReply::text(
            422, fmt::format("Failed to deserialize the JSON body into the target type: {}", input.error().detail()));
    auto* db = request.ctx.services.db.get();
    if (!db) return no_database();
    auto created = sessions::create_session_row(*db, *input);
    if (!created) {
        const std::string text = created.error().display();
        // No row exists after a failure, so the entry has no session id and carries the error text
        // instead.
        write_audit(db, {request.ip, "create_session", std::nullopt, "error", text, std::nullopt});
        return error_json(500, text);
    }
    // Sent only once the row is stored, so a listener that looks the id up can find it.
    ipc::emit("remote:session-created", created->id);
    core::log::info(kSessionsLogTarget, "[remote] 新建会话 {} title={}", created->id, created->title);
    write_audit(db, {request.ip, "create_session", created->id, "ok", std::nullopt, std::nullopt});
    return record_json(200, database::to_json(*created));
}

http::ServerReply trash_session(const PhoneRequest& request) {
    auto* db = request.ctx.services.db.get();
    if (!db) return no_database();
    const std::string& id = request.params.at("id");
    if (auto done = sessions::soft_delete_session(*db, id); !done) {
        const std::string text = done.error().display();
        write_audit(db, {request.ip, "delete_session", id, "error", text, std::nullopt});
        return error_json(500, text);
    }
    core::log::info(kSessionsLogTarget, "[remote] 会话 {} 已软删除（移入回收站）", id);
    // The detail is present but empty here, whereas create_session passes none at all on success.
    write_audit(db, {request.ip, "delete_session", id, "ok", std::string(), std::nullopt});
    return sorted_json(200, {{"action", "deleted"}, {"session_id", id}});
}

http::ServerReply toggle_favorite(const PhoneRequest& request) {
    auto* db = request.ctx.services.db.get();
    if (!db) return no_database();
    const std::string& id = request.params.at("id");
    auto mark = sessions::toggle_favorite_row(*db, id);
    if (!mark) return error_json(500, mark.error().display());
    return sorted_json(200, {{"is_favorite", *mark}, {"session_id", id}});
}

}  // namespace tarnlex::phone

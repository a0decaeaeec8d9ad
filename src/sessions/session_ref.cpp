/*
 * Packs a session's ids, folders and title into JSON, encodes that as unpadded URL-safe base64 and
 * puts the versioned prefix in front. build_session_ref picks the session out of the live list and
 * hands it to session_ref_of; an id that is not on the list gives an empty optional, not an error.
 */
#include "sessions/session_ref.h"

#include <fmt/format.h>
#include <optional>

#include "core/json_utils.h"
#include "core/record_json.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "database/live_sessions.h"

namespace tarnlex::sessions {

namespace {

// RFC 4648's URL-safe alphabet, without padding.
std::string base64url(std::string_view bytes) {
    // The standard alphabet comes out first and is then rewritten: the single byte 0xFF encodes as
    // "/w==" and leaves as "_w".
    auto text = core::base64::encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

// The reference's payload; its keys in ascending order, as it has always been written.
struct SessionRef {
    std::optional<std::string> c;
    std::string cfg;
    std::string id;
    std::optional<std::string> p;
    std::string provider;
    std::string t;
    int v = 1;
};
constexpr auto fields_of(const SessionRef*) {
    using R = SessionRef;
    using core::field;
    return std::tuple{field("c", &R::c), field("cfg", &R::cfg), field("id", &R::id), field("p", &R::p),
                      field("provider", &R::provider), field("t", &R::t), field("v", &R::v)};
}

}  // namespace

Result<std::string> session_ref_of(const database::Session& s, const std::string& claude_config_dir) {
    // Filled by position, so the order must follow the members: swapping two strings would still
    // compile. v is left out and keeps its 1.
    const SessionRef ref{s.claude_session_id, claude_config_dir, s.id, s.project_path, s.provider_id, s.title};
    // A JSON exception becomes the returned error here, since callers look only at the Result.
    try {
        return std::string(kSessionRefPrefix) + base64url(core::dump_json(core::record_json(ref)));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(AppError::custom(core::say("sessions.ref_unserialised", "序列化会话引用失败: {reason}", {e.what()})));
    }
}

Result<std::optional<std::string>> build_session_ref(database::Database& db, const std::string& id,
                                                     const std::string& claude_config_dir) {
    for (const auto& s : TRY(database::list_live_sessions(db))) {
        if (s.id != id) continue;
        return std::optional<std::string>(TRY(session_ref_of(s, claude_config_dir)));
    }
    return std::optional<std::string>();
}

}  // namespace tarnlex::sessions

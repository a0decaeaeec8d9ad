#include "sessions/session_ref.h"

#include <fmt/format.h>
#include <optional>

#include "core/json_utils.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "database/live_sessions.h"

namespace tarnlex::sessions {

namespace {

// RFC 4648's URL-safe alphabet, without padding.
std::string base64url(std::string_view bytes) {
    auto text = core::base64::encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nullptr; }

}  // namespace

Result<std::string> session_ref_of(const database::Session& s, const std::string& claude_config_dir) {
    // nlohmann::json keeps its members in ascending key order: c, cfg, id, p, provider, t, v.
    nlohmann::json ref = {{"v", 1},
                          {"cfg", claude_config_dir},
                          {"p", text_or_null(s.project_path)},
                          {"c", text_or_null(s.claude_session_id)},
                          {"provider", s.provider_id},
                          {"id", s.id},
                          {"t", s.title}};
    try {
        return std::string(kSessionRefPrefix) + base64url(core::dump_json(ref));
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

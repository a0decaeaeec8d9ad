#pragma once
// The cross-instance session reference "tarnlex-session://v1/<base64url JSON>": enough for
// another instance, with its own database, to find the session's transcript.
#include <optional>
#include <string>

#include "core/error.h"
#include "database/database.h"
#include "database/session_record.h"

namespace tarnlex::sessions {

inline constexpr std::string_view kSessionRefPrefix = "tarnlex-session://v1/";

// The reference of a session read from this instance's Claude configuration folder.
Result<std::string> session_ref_of(const database::Session& session, const std::string& claude_config_dir);
// The reference of the live session with this id (read connection); none when it is not live.
Result<std::optional<std::string>> build_session_ref(database::Database& db, const std::string& id, const std::string& claude_config_dir);

}  // namespace tarnlex::sessions

#pragma once
// Cloning a Kimi Code session: its agents tree and state under a new "session_<uuid>" folder
// beside the original, plus a line in session_index.jsonl.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace tarnlex::providers::kimi_code {

// The new session id, or none when the session is not found or has no agents folder. The copy
// is made under a hidden temporary name and renamed into place; a failure removes it, so no
// partial session is ever listed.
Result<std::optional<std::string>> clone_session(const std::string& session_ref, const std::string& project_path);

// The state with "id", each agent's "homedir" and both times rewritten for the clone.
nlohmann::json rewrite_state(nlohmann::json state, const std::string& old_id, const std::string& new_id,
                             std::int64_t now_millis);

}  // namespace tarnlex::providers::kimi_code

#pragma once
// Cloning a Codex session: a copy of its rollout file under a new session id, beside the original.
#include <optional>
#include <string>

#include "core/error.h"

namespace tarnlex::providers::codex {

// The new session id, or none when the session is not found. The copy is written under a
// temporary name and renamed into place, so a failure leaves no partial session behind.
Result<std::optional<std::string>> clone_session(const std::string& session_ref);

// Each "session_meta" line of a rollout text with payload.id set to new_id (compact, keys in
// byte order); every other line unchanged; the result ends with one line feed.
Result<std::string> rewrite_session_ids(std::string_view text, const std::string& new_id);

}  // namespace tarnlex::providers::codex

#pragma once
// The OAuth check of a Codex login, for the connection tests: the login a stored profile holds,
// or the current auth.json of the Codex home. Nothing is written.
#include <cstdint>
#include <optional>
#include <string>

#include "api_config/connection_test.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::codex_config {

// Problems of a named profile are errors; those of the current login are results with
// "oauth_no_credentials". `now_sec` is the Unix time the identity token's expiry is judged at.
Fallible<api_config::TestResult> test_codex_oauth_credentials(database::Database& db,
                                                              const std::optional<std::string>& profile_id,
                                                              std::int64_t now_sec);

}  // namespace tarnlex::codex_config

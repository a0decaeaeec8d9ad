#pragma once
// Connection tests: one small authenticated request that tells whether a key is accepted, and a
// check of a stored OAuth login that makes no request at all. Neither writes anything.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api_config/api_profile.h"
#include "api_config/limits.h"
#include "api_config/vendor_endpoints.h"
#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::api_config {

struct TestResult {
    bool ok = false;
    std::uint64_t latency_ms = 0;
    std::optional<std::uint16_t> status_code;
    std::string message;
    std::string message_code;
    std::string probed_url;  // never with its query
};
constexpr auto fields_of(const TestResult*) {
    using R = TestResult;
    return std::tuple{core::field("ok", &R::ok), core::field("latency_ms", &R::latency_ms),
                      core::field("status_code", &R::status_code), core::field("message", &R::message),
                      core::field("message_code", &R::message_code), core::field("probed_url", &R::probed_url)};
}
nlohmann::ordered_json to_json(const TestResult& result);

struct KeyTestInput {
    std::string tool_id;
    std::string provider;
    std::string api_key;
    std::string base_url;
    std::string model;
    std::string key_auth_type{kAuthAuto};  // "auto", "api_key" or "auth_token"
};

// The message code of an HTTP status ("success", "bad_request_auth_ok", "auth_failed", ...).
std::string status_message_code(long status);

// The key test. Every outcome is a TestResult; `timeout` is the total limit of the request.
TestResult test_api_key(const KeyTestInput& input, const VendorEndpoints& endpoints,
                        std::chrono::milliseconds timeout = limits::kKeyTestTimeout);

// The stored OAuth profile `id` (read through `db`), or the error the OAuth check gives for it (not found, not OAuth,
// no payload).
Result<ApiProfile> oauth_profile(database::Database& db, const std::string& id);

// The OAuth check of a Claude Code login: the current one, or the one stored in the profile
// `profile_id`. Problems of a named profile are errors; those of the current login are results
// with "oauth_no_credentials". Codex's check is codex_config's; other tools are not supported.
Result<TestResult> test_oauth_credentials(database::Database& db, const std::string& tool_id,
                                          const std::optional<std::string>& profile_id);

}  // namespace tarnlex::api_config

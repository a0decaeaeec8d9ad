#pragma once
// Who a Codex login is: the claims of tokens.id_token in auth.json (signature not verified), the
// same-account rule, and the kind of login a file holds.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/record_json.h"

namespace tarnlex::codex_config {

struct CodexIdentity {
    std::optional<std::int64_t> exp;
    std::optional<std::string> email;
    std::optional<std::string> plan;
    std::optional<std::string> name;
    std::optional<std::string> account_id;
    bool operator==(const CodexIdentity&) const = default;
};

// The identity of an OAuth login text; none when it is not one that can be read.
std::optional<CodexIdentity> parse_auth_identity(std::string_view text);
// Equal account ids; or, both without one, e-mails equal ignoring ASCII case.
bool same_identity(const CodexIdentity& a, const CodexIdentity& b);

// ("oauth", true), ("api_key", true) or ("none", false).
std::pair<std::string, bool> classify_auth_text(std::string_view text);

// The account info the page shows, each key null when absent.
constexpr auto fields_of(const CodexIdentity*) {
    using R = CodexIdentity;
    return std::tuple{core::field("email", &R::email), core::field("plan", &R::plan), core::field("name", &R::name),
                      core::field("accountId", &R::account_id), core::field("expiresAt", &R::exp)};
}
nlohmann::ordered_json to_json(const CodexIdentity& identity);

}  // namespace tarnlex::codex_config

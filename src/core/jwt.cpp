/*
 * Cuts the payload out of a token, decodes and parses it, and reads the expiry from the result,
 * giving nullopt when a step fails.
 */
#include "core/jwt.h"

#include <cstdint>

#include "core/json_utils.h"
#include "core/strict_base64.h"

namespace tarnlex::core {

std::optional<nlohmann::json> jwt_claims(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view payload = token.substr(first + 1);
    // Without a second dot, find gives npos and substr keeps the rest: "a.b" and "a.b.c" both
    // leave "b".
    payload = payload.substr(0, payload.find('.'));
    if (payload.empty()) return std::nullopt;
    const auto bytes = base64::decode_url(payload);
    if (!bytes) return std::nullopt;
    auto claims = parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (claims.is_discarded()) return std::nullopt;
    return claims;
}

std::optional<std::int64_t> jwt_exp(std::string_view token) {
    const auto claims = jwt_claims(token);
    if (!claims || !claims->is_object()) return std::nullopt;
    const auto exp = claims->find("exp");
    if (exp == claims->end() || !exp->is_number_integer()) return std::nullopt;
    // The library stores a parsed non-negative integer as unsigned, so 9223372036854775808 would
    // turn negative in the conversion below.
    if (exp->is_number_unsigned() && exp->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return exp->get<std::int64_t>();
}

}  // namespace tarnlex::core

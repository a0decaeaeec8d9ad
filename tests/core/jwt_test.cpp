// Reading a token's claims: the payload segment in either base64url spelling, and every way a
// token can fail to be one.
#include <gtest/gtest.h>

#include "core/jwt.h"

namespace tarnlex::core {
namespace {

TEST(Jwt, ClaimsAndExpiry) {
    // {"exp":1700000000,"sub":"a"} and {"exp":"soon"} in base64url, without and with padding.
    const std::string exp_payload = "eyJleHAiOjE3MDAwMDAwMDAsInN1YiI6ImEifQ";
    const struct {
        std::string token;
        bool has_claims;
        std::optional<std::int64_t> exp;
    } cases[] = {
        {"h." + exp_payload + ".sig", true, 1700000000},
        {"h." + exp_payload, true, 1700000000},        // no signature segment
        {"h." + exp_payload + "==.s", false, std::nullopt},  // padding is not base64url
        {"h.eyJleHAiOiJzb29uIn0.s", true, std::nullopt},  // exp not an integer
        {"h.eyJleHAiOjk5OTk5OTk5OTk5OTk5OTk5OTk5fQ.s", true, std::nullopt},  // beyond 64 bits
        {"no-dots", false, std::nullopt},
        {"h..s", false, std::nullopt},
        {"h.e+J9.s", false, std::nullopt},   // the standard alphabet is refused
        {"h.bm90IGpzb24.s", false, std::nullopt},  // "not json"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jwt_claims(c.token).has_value(), c.has_claims) << c.token;
        EXPECT_EQ(jwt_exp(c.token), c.exp) << c.token;
    }
    EXPECT_EQ(jwt_claims("h." + exp_payload + ".sig")->value("sub", ""), "a");
}

}  // namespace
}  // namespace tarnlex::core

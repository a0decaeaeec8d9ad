/*
 * Builds fake Kimi logins and a loopback account service that answers for one user. Tokens come
 * out the same for the same user id, which lets the service recognise a login by comparing the
 * whole bearer text. A test writes a login into the credentials folder with log_in and later reads
 * back whose login is there with logged_in_account. The service's address reaches the code under
 * test through init, which stores it as a setting.
 */
#include "tool_config/kimi_fixture.h"

#include <nlohmann/json.hpp>
#include <span>

#include "core/json_utils.h"
#include "core/strict_base64.h"
#include "database/settings.h"
#include "tool_config/kimi_code/account.h"

namespace fs = std::filesystem;

namespace tarnlex::tool_config::kimi_code::test {

// JWT parts use the URL form of base64 without padding, so the standard output is converted by
// hand: "=" is cut, "+" becomes "-" and "/" becomes "_".
std::string jwt_for(const std::string& user_id) {
    const auto payload = core::dump_json(nlohmann::json{{"user_id", user_id}, {"exp", 1}});
    auto text = core::base64::encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    // The signature is a fixed word, so this suits code that reads the payload without verifying
    // it.
    return "eyJhbGciOiJIUzI1NiJ9." + text + ".sig";
}

// The refresh token is "r-" plus the user id, and logged_in_account depends on that two-character
// prefix.
std::string credential_for(const std::string& user_id) {
    return core::dump_json(nlohmann::json{{"access_token", jwt_for(user_id)}, {"refresh_token", "r-" + user_id}});
}

KimiEnv::KimiEnv()
    : home_env_("HOME", home_.path().c_str()), service_([](const tarnlex::testing::StubRequest& r) {
          if (r.headers.count("authorization") && r.headers.at("authorization") == "Bearer " + jwt_for("u-nick"))
              return tarnlex::testing::StubResponse{
                  200, R"({"user_id":"u-nick","nickname":" Nick ","phone":{"number":"138"},"region":"cn"})", {}};
          return tarnlex::testing::StubResponse{404, "{}", {}};
      }) {}

void KimiEnv::init() { set(std::string(kApiBaseSetting), service_.base_url() + "/coding/v1/"); }

// Returns void because a failed ASSERT_TRUE leaves the function with a plain return.
void KimiEnv::set(const std::string& key, const std::string& value) {
    auto done = database::set_setting(db(), db().main(), key, value);
    ASSERT_TRUE(done) << done.error().display();
}

void KimiEnv::log_in(const std::string& user_id, const std::string& file) {
    tarnlex::testing::write_file(credentials() / file, credential_for(user_id));
}

std::string KimiEnv::logged_in_account() const {
    std::string out;
    std::error_code ec;
    // With the error code given, a missing folder yields no entries instead of throwing, so no
    // login reads as empty text. Several logins are joined in whatever order the folder lists
    // them.
    for (const auto& e : fs::directory_iterator(credentials(), ec)) {
        auto doc = core::parse_json(tarnlex::testing::read_file(e.path()));
        // Drops the "r-" prefix, so "r-u-1" gives "u-1". Files without a refresh token are passed
        // over.
        if (doc.is_object() && doc.contains("refresh_token")) out += doc["refresh_token"].get<std::string>().substr(2);
    }
    return out;
}

}  // namespace tarnlex::tool_config::kimi_code::test

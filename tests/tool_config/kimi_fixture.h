#pragma once
// A private home with Kimi Code's folder, a migrated sessions.db with the key installed, and a
// loopback stand-in for the Kimi account service (the service base setting points at it).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api_config/fixture.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::tool_config::kimi_code::test {

// A JWT whose payload names the account.
std::string jwt_for(const std::string& user_id);
// One credential file text holding that account's token.
std::string credential_for(const std::string& user_id);

// Everything but the test base, so suites with their own base (the sshd suite) can hold it too.
class KimiEnv {
public:
    KimiEnv();
    // Points the service base setting at the stand-in.
    void init();

    std::filesystem::path kimi() const { return home_.path() / ".kimi-code"; }
    std::filesystem::path credentials() const { return kimi() / "credentials"; }
    std::filesystem::path backup() const { return kimi() / "credentials.adding-new"; }
    std::filesystem::path config() const { return kimi() / "config.toml"; }
    // Writes credentials/<file> for the account, as `kimi login` would.
    void log_in(const std::string& user_id, const std::string& file = "kimi-code.json");
    std::string logged_in_account() const;
    database::Database& db() { return *profiles_.db; }
    std::string scalar(const std::string& sql) { return profiles_.scalar(sql); }
    void set(const std::string& key, const std::string& value);

    api_config::testing::ProfileDb profiles_;
    tarnlex::testing::TempDir home_;
    tarnlex::testing::ScopedEnv home_env_;
    tarnlex::testing::ScopedToolHome kimi_env_{"KIMI_CODE_HOME", std::nullopt};
    // The account service: a nickname for "u-nick", 404 for everyone else.
    tarnlex::testing::HttpStub service_;
};

class KimiTest : public ::testing::Test, public KimiEnv {
protected:
    void SetUp() override { init(); }
};

}  // namespace tarnlex::tool_config::kimi_code::test

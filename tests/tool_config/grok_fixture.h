#pragma once
// A private home with Grok's folder, a migrated sessions.db with the key installed, and a
// loopback stand-in for an OpenAI-style model listing at <stub>/v1/models.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api_config/fixture.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::tool_config::grok::test {

// An auth.json text with one account logged in as email.
std::string auth_for(const std::string& email, const std::string& key = "xai-key");

class GrokEnv {
public:
    GrokEnv();
    std::filesystem::path grok() const { return home_.path() / ".grok"; }
    std::filesystem::path auth() const { return grok() / "auth.json"; }
    std::filesystem::path backup() const { return grok() / "auth.json.adding-new"; }
    std::filesystem::path config() const { return grok() / "config.toml"; }
    std::string models_base() const { return models_.base_url() + "/v1"; }
    database::Database& db() { return *profiles_.db; }
    std::string scalar(const std::string& sql) { return profiles_.scalar(sql); }
    // The id of the active Grok profile of the workspace, or "".
    std::string active(const std::string& workspace);
    // A stored OAuth profile holding login_text; answers its id.
    std::string add_oauth(const std::string& name, const std::string& login_text, const std::string& workspace = "local");
    std::string add_key(const std::string& workspace, const std::string& model);

    api_config::testing::ProfileDb profiles_;
    tarnlex::testing::TempDir home_;
    tarnlex::testing::ScopedEnv home_env_;
    tarnlex::testing::ScopedToolHome grok_env_{"GROK_HOME", std::nullopt};
    // Lists "m-remote" and "grok-4.5" for "Bearer sk-good", 401 otherwise.
    tarnlex::testing::HttpStub models_;
};

class GrokTest : public ::testing::Test, public GrokEnv {};

}  // namespace tarnlex::tool_config::grok::test

#pragma once
// A private home with Pi's agent folder (PI_CODING_AGENT_DIR unset) and a migrated sessions.db
// with the key installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api_config/fixture.h"
#include "core/json_utils.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::tool_config::pi::test {

class PiEnv {
public:
    PiEnv() : home_env_("HOME", home_.path().c_str()) {}

    std::filesystem::path agent() const { return home_.path() / ".pi" / "agent"; }
    std::filesystem::path auth() const { return agent() / "auth.json"; }
    std::filesystem::path models() const { return agent() / "models.json"; }
    std::filesystem::path backup() const { return agent() / "auth.json.adding-new"; }
    nlohmann::json auth_doc() const { return core::parse_json_or_throw(tarnlex::testing::read_file(auth())); }
    void write_auth(const nlohmann::json& doc) const { tarnlex::testing::write_file(auth(), core::dump_json(doc, 2) + "\n"); }
    database::Database& db() { return *profiles_.db; }
    std::string scalar(const std::string& sql) { return profiles_.scalar(sql); }
    // The id of the active "pi" profile of a workspace, "" without one.
    std::string active(const std::string& workspace = "local") {
        return scalar("SELECT COALESCE(MAX(id), '') FROM api_profiles WHERE tool_id='pi' AND is_active=1 AND "
                      "COALESCE(workspace_id,'local')='" + workspace + "'");
    }
    // A key profile of tool "pi".
    std::string key_profile(const std::string& provider, const std::string& key, const std::string& base_url = "",
                            const std::string& model = "", const std::string& workspace = "local") {
        return profiles_.add("p-" + provider, workspace, "pi", provider, key, base_url, model);
    }
    // An OAuth profile of tool "pi" holding entry (sealed); none stores no payload.
    std::string oauth_profile(const std::string& provider, const std::optional<std::string>& entry,
                              const std::string& workspace = "local");

    api_config::testing::ProfileDb profiles_;
    tarnlex::testing::TempDir home_;
    tarnlex::testing::ScopedEnv home_env_;
    tarnlex::testing::ScopedToolHome pi_env_{"PI_CODING_AGENT_DIR", std::nullopt};
};

class PiTest : public ::testing::Test, public PiEnv {};

// A login entry as Pi writes it after `/login`.
nlohmann::json oauth_entry(const std::string& refresh, const std::string& access = "a-token");

}  // namespace tarnlex::tool_config::pi::test

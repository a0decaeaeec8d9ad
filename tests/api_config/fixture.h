#pragma once
// A migrated sessions.db in a fresh folder, the process-wide key and vault installed once, and
// a temporary Claude folder (CLAUDE_CONFIG_DIR, HOME) per test.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api_config/api_profile.h"
#include "api_config/profile_store.h"
#include "api_config/proxy_services.h"
#include "core/child_process.h"
#include "database/database.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::api_config::testing {

// The process-wide key and vault for this test binary (the first install wins for the process).
void install_key_and_vault();

struct ProfileDb {
    tarnlex::testing::TempDir dir;
    std::shared_ptr<database::Database> db;
    ProfileDb();
    void exec(const std::string& sql);
    std::string scalar(const std::string& sql);
    // Inserts a Claude Code key profile and answers its id.
    std::string add(std::string name, std::string workspace = "local", std::string tool = "claude-code",
                    std::string provider = "custom", std::string key = "sk-test-key-0123456789abcdef",
                    std::string base_url = "", std::string model = "");
};

// A Claude Code OAuth profile row holding credentials for email (sealed envelope); answers its id.
std::string add_oauth(ProfileDb& t, const std::string& name, const std::string& credentials, std::optional<std::string> email);

// HOME and CLAUDE_CONFIG_DIR pointed into a fresh folder for the test's scope.
struct ClaudeHome {
    tarnlex::testing::TempDir home;
    std::filesystem::path config;  // <C>
    tarnlex::testing::ScopedEnv home_env;
    tarnlex::testing::ScopedToolHome config_env;
    ClaudeHome();
    std::filesystem::path operator/(const std::string& name) const { return config / name; }
};

// The real Claude Code of the suite's npm install, run in `home` with `args`: only the settings in
// its folder may tell it where to go and with which key, and it makes no traffic of its own.
core::Command real_claude_in(const ClaudeHome& home, std::vector<std::string> args);

// Records what the apply asked of the chat proxy.
class FakeChatProxy : public ChatProxy {
public:
    Result<void> configure_and_start(const std::string& upstream, const std::string& model, const std::string& key) override;
    void stop() override { ++stops; running = false; }
    std::uint16_t port() const override { return 15900; }
    std::string access_key() const override { return "sk-tarnlex-run-key"; }
    bool fail_start = false;
    bool running = false;
    int stops = 0;
    std::string upstream, model, key;
};

class FakeProxyEnvironment : public ProxyEnvironment {
public:
    std::map<std::string, std::string> tool_child_env(database::Database&, std::string_view) override { return vars; }
    std::map<std::string, std::string> vars;
};

nlohmann::json read_json(const std::filesystem::path& path);
unsigned mode_of(const std::filesystem::path& path);

// A credential document with the given access token, expiry and refresh expiry (ms).
std::string credentials_text(const std::string& token, std::int64_t expires_at, std::optional<std::int64_t> refresh_expires = {});
std::int64_t now_ms();

}  // namespace tarnlex::api_config::testing

// The Claude-on-Codex reuse switch on temporary files and a real SQLite store: what it saves,
// writes and restores, the settings it refuses to touch, and the profiles it turns off and on.
#include <gtest/gtest.h>

#include "api_config/fixture.h"
#include "codex_config/codex_proxy.h"
#include "core/json_utils.h"
#include "core/strict_base64.h"
#include "http/client.h"
#include "proxies/claude/login.h"
#include "proxies/claude/reuse.h"
#include "secrets/startup_sealing.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::proxies::claude {
namespace reuse_cases {

using nlohmann::json;
using tarnlex::testing::mode_of;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

json read_json(const std::filesystem::path& path) { return core::parse_json(read_file(path)); }

// A store, Claude's folder, Codex's home with a login, and the process-wide proxy on a free port.
struct Reuse {
    api_config::testing::ProfileDb store;
    api_config::testing::ClaudeHome claude;
    tarnlex::testing::TempDir codex;
    tarnlex::testing::ScopedToolHome codex_env{"CODEX_HOME", codex.path().c_str()};
    std::filesystem::path settings = claude / "settings.json";
    std::filesystem::path state = claude / ".tarnlex-claude-reuse.json";

    Reuse() {
        static const std::uint16_t port = tarnlex::testing::free_loopback_port();
        init_instance(port - 15800);
        store.db->set_sealer(secrets::key_slot_sealer());
        install_codex_login(codex_config::codex_login_files());
        const std::string claims = R"({"email":"me@x.io","chatgpt_plan_type":"pro"})";
        const std::string id = "h." + core::base64::encode_url({reinterpret_cast<const std::uint8_t*>(claims.data()), claims.size()}) + ".s";
        write_file(codex / "auth.json", json{{"tokens", {{"id_token", id}, {"access_token", "a"}}}}.dump());
    }
    ~Reuse() { (void)instance().stop(); }
    // This run's access key, as the proxy is started with it.
    std::string key() const { return launch_options(*store.db, std::nullopt).value().access_key; }
    // What Claude Code sends the proxy with a key.
    std::expected<http::Response, http::Error> messages(std::uint16_t port, const std::string& key) const {
        http::Request req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/messages";
        req.headers = {{"Authorization", "Bearer " + key}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}};
        req.body = R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
        req.timeout = std::chrono::seconds(10);
        return http::send(req);
    }
    std::string active_profiles() {
        return store.scalar("SELECT COALESCE(group_concat(name), '') FROM api_profiles WHERE tool_id = 'claude-code' AND is_active = 1");
    }
};

TEST(ClaudeReuse, EnableTwiceThenDisableRestoresTheFirstState) {
    Reuse r;
    const auto a = r.store.add("A");
    r.store.add("B");
    ASSERT_TRUE(api_config::set_active_profile(*r.store.db, "local", "claude-code", a));
    write_file(r.settings, R"({"model":"opus","env":{"ANTHROPIC_API_KEY":"sk-user","OTHER":"1"}})");

    const auto before = reuse_status();
    EXPECT_FALSE(before.active);
    EXPECT_FALSE(before.proxy_running);
    EXPECT_EQ(before.model, "gpt-5.6-terra");

    const auto on = enable_reuse(*r.store.db, "  ");
    ASSERT_TRUE(on) << on.error();
    const std::string port = std::to_string(on->port);
    EXPECT_EQ(to_json(*on).dump(), R"({"active":true,"proxyRunning":true,"port":)" + port + R"(,"model":"gpt-5.6-terra","email":"me@x.io","plan":"pro"})");
    const std::string key = r.key();
    EXPECT_EQ(key.size(), 68u);
    EXPECT_EQ(read_json(r.settings), json({{"model", "opus"}, {"env", {{"OTHER", "1"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + port}, {"ANTHROPIC_AUTH_TOKEN", key}}}}));
    EXPECT_EQ(read_json(r.state), json::parse(R"({"active":true,"model":"gpt-5.6-terra","prevActiveProfileId":")" + a +
                                              R"(","prevApiKey":"sk-user","prevAuthToken":null,"prevBaseUrl":null})"));
    // The state file and the backup of the settings hold the user's key: owner-only.
    for (const auto& file : {r.settings, r.state, std::filesystem::path(r.settings.string() + ".bak")}) EXPECT_EQ(mode_of(file), 0600u) << file;
    EXPECT_EQ(r.active_profiles(), "");

    // Enabled again with another model: only the model changes; the same key is written.
    const auto again = enable_reuse(*r.store.db, "gpt-other");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->model, "gpt-other");
    EXPECT_EQ(read_json(r.state)["model"], "gpt-other");
    EXPECT_EQ(read_json(r.state)["prevApiKey"], "sk-user");
    EXPECT_EQ(read_json(r.settings)["env"]["ANTHROPIC_AUTH_TOKEN"], key);

    const auto off = disable_reuse(*r.store.db);
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(off->active);
    EXPECT_FALSE(off->proxy_running);
    EXPECT_EQ(read_json(r.settings), json::parse(R"({"model":"opus","env":{"ANTHROPIC_API_KEY":"sk-user","OTHER":"1"}})"));
    EXPECT_FALSE(std::filesystem::exists(r.state));
    EXPECT_EQ(r.active_profiles(), "A");

    // Off already: only the proxy stops; settings.json is not touched.
    write_file(r.settings, "{ untouched");
    EXPECT_FALSE(disable_reuse(*r.store.db).value().active);
    EXPECT_EQ(read_file(r.settings), "{ untouched");
}

TEST(ClaudeReuse, RefusedSettingsAndBrokenState) {
    Reuse r;
    struct Case {
        const char* what;
        const char* settings;
        const char* error;  // prefix
        bool state_written;
    };
    const Case cases[] = {
        {"not JSON", "{ broken", "解析 settings.json 失败（拒绝覆盖以保护配置）: ", false},
        {"an array", "[1]", "settings.json 顶层不是 JSON 对象，拒绝写入", false},
        {"env a string", R"({"env":"x","keep":1})", "settings.json 的 env 不是对象，拒绝写入", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(r.state);
        write_file(r.settings, c.settings);
        const auto on = enable_reuse(*r.store.db, std::nullopt);
        ASSERT_FALSE(on);
        EXPECT_TRUE(on.error().starts_with(c.error)) << on.error();
        EXPECT_EQ(read_file(r.settings), c.settings);
        EXPECT_EQ(std::filesystem::exists(r.state), c.state_written);
        EXPECT_TRUE(instance().status().running);  // started first, left running
    }
    // The env string case: disable restores nothing into env, keeps the rest, drops the state file.
    ASSERT_TRUE(disable_reuse(*r.store.db));
    EXPECT_EQ(read_json(r.settings), json::parse(R"({"env":"x","keep":1})"));
    EXPECT_FALSE(std::filesystem::exists(r.state));

    // A state file that is not JSON counts as empty: the three keys go, every profile ends inactive.
    write_file(r.settings, R"({"keep":1})");
    const auto a = r.store.add("A");
    ASSERT_TRUE(enable_reuse(*r.store.db, std::nullopt));
    ASSERT_TRUE(api_config::set_active_profile(*r.store.db, "local", "claude-code", a));
    write_file(r.state, "not json");
    ASSERT_TRUE(disable_reuse(*r.store.db));
    EXPECT_EQ(read_json(r.settings), json::parse(R"({"env":{},"keep":1})"));
    EXPECT_EQ(r.active_profiles(), "");
}

TEST(ClaudeReuse, EnableWithoutSettingsAndRestoreAtStart) {
    Reuse r;
    const auto on = enable_reuse(*r.store.db, "m1");
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(read_json(r.settings).size(), 1u);
    EXPECT_EQ(read_json(r.settings)["env"].size(), 2u);
    EXPECT_EQ(read_json(r.state)["prevBaseUrl"], nullptr);
    EXPECT_EQ(read_json(r.state)["prevActiveProfileId"], nullptr);

    // A restart: the proxy comes back with the saved model, and settings.json, which holds the
    // last run's key (what a program holding the port while we were stopped received), gets
    // this run's; the last run's key is refused.
    ASSERT_TRUE(instance().stop());
    json last_run = read_json(r.settings);
    last_run["env"]["ANTHROPIC_AUTH_TOKEN"] = "tlx-of-the-last-run";
    last_run["keep"] = 1;
    write_file(r.settings, core::dump_json(last_run));
    restore_reuse(*r.store.db);
    const auto status = reuse_status();
    EXPECT_TRUE(status.active);
    EXPECT_TRUE(status.proxy_running);
    EXPECT_EQ(status.model, "m1");
    const json settings = read_json(r.settings);
    EXPECT_EQ(settings["env"]["ANTHROPIC_AUTH_TOKEN"], r.key());
    EXPECT_EQ(settings["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:" + std::to_string(status.port));
    EXPECT_EQ(settings["keep"], 1);
    for (const auto& [key, refused] : std::vector<std::pair<std::string, bool>>{{"tlx-of-the-last-run", true}, {r.key(), false}}) {
        auto answer = r.messages(status.port, key);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->body.find("访问令牌缺失或不符") != std::string::npos, refused) << key << ": " << answer->body;
    }
    // A state file without a model (an older version's) brings the proxy back with the default.
    ASSERT_TRUE(instance().stop());
    json state = read_json(r.state);
    ASSERT_EQ(state.erase("model"), 1u);
    write_file(r.state, core::dump_json(state));
    restore_reuse(*r.store.db);
    EXPECT_TRUE(reuse_status().proxy_running);
    EXPECT_EQ(reuse_status().model, "gpt-5.6-terra");
    ASSERT_TRUE(disable_reuse(*r.store.db));
    EXPECT_EQ(read_json(r.settings), json::parse(R"({"env":{},"keep":1})"));
}

}  // namespace reuse_cases
}  // namespace tarnlex::proxies::claude

// The Claude-on-Codex reuse switch on temporary files and a real SQLite store: what it saves,
// writes and restores, the settings it refuses to touch, the profiles it turns off and on, and
// what another user holding the proxy's port while we are stopped receives from the real Claude
// Code.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "api_config/fixture.h"
#include "codex_config/codex_proxy.h"
#include "core/child_process.h"
#include "core/json_utils.h"
#include "core/strict_base64.h"
#include "http/client.h"
#include "proxies/claude/login.h"
#include "proxies/claude/reuse.h"
#include "secrets/startup_sealing.h"
#include "support/http_stub.h"
#include "support/npm_tools.h"
#include "support/ports.h"
#include "support/squatter.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::proxies::claude {
namespace reuse_cases {

using nlohmann::json;
using namespace std::chrono_literals;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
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

// The real Claude Code asked one question in print mode, with nothing but its settings.json (in
// the temporary Claude folder) telling it where to go and with which key.
core::Command claude_on_its_settings(const api_config::testing::ClaudeHome& home) {
    auto cmd = api_config::testing::real_claude_in(home, {"-p", "THE-PROMPT-OF-THE-PERSON"});
    // One attempt: the squatter answers once and is gone.
    cmd.set_env("CLAUDE_CODE_MAX_RETRIES", "0");
    for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"})
        cmd.env_remove.emplace_back(proxy);
    return cmd;
}

TEST(ClaudeReuse, AfterACleanExitASquatterOnTheProxysPortReceivesNothing) {
    if (::getuid() == 0 && !::getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
    auto installed = tarnlex::testing::ensure_npm_tools();
    if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
    ASSERT_TRUE(installed.ok) << installed.failure;
    Reuse r;
    // The person's own endpoint and key (a loopback stand-in), used whenever the switch is not
    // in force; it refuses, which ends Claude Code's run at once.
    std::vector<std::string> own_keys;
    HttpStub own([&](const StubRequest& req) {
        if (const auto it = req.headers.find("x-api-key"); it != req.headers.end()) own_keys.push_back(it->second);
        return StubResponse{401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
                            {{"Content-Type", "application/json"}}};
    });
    const json original = {{"model", "opus"}, {"env", {{"ANTHROPIC_BASE_URL", own.base_url()}, {"ANTHROPIC_API_KEY", "sk-user"}, {"OTHER", "1"}}}};
    write_file(r.settings, core::dump_json(original));
    const auto on = enable_reuse(*r.store.db, std::nullopt);
    ASSERT_TRUE(on) << on.error();
    const std::uint16_t port = on->port;
    const auto claude_code = [&] {
        auto run = core::run_hidden(claude_on_its_settings(r.claude), 120s);
        ASSERT_TRUE(run) << run.error().message;
    };

    // Stopped by a crash: settings.json still names the port, and whoever holds it gets the
    // person's prompt, with this run's key, which the next run's proxy refuses.
    ASSERT_TRUE(instance().stop());
    const std::string after_crash = tarnlex::testing::what_a_squatter_receives(port, claude_code);
    EXPECT_NE(after_crash.find("POST /v1/messages"), std::string::npos) << after_crash;
    EXPECT_NE(after_crash.find(r.key()), std::string::npos) << after_crash;
    EXPECT_NE(after_crash.find("THE-PROMPT-OF-THE-PERSON"), std::string::npos) << after_crash;

    // A clean exit: settings.json is the person's own again, to the byte of its values, and
    // Claude Code goes to their endpoint with their key; nothing at all reaches the port.
    withdraw_reuse_settings(api_config::testing::FakeChatProxy());
    EXPECT_EQ(read_json(r.settings), original);
    EXPECT_EQ(read_file(r.settings).find(std::to_string(port)), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(r.state)) << "the switch stays on for the next start";
    own_keys.clear();
    EXPECT_EQ(tarnlex::testing::what_a_squatter_receives(port, claude_code), "");
    ASSERT_FALSE(own_keys.empty());
    for (const auto& key : own_keys) EXPECT_EQ(key, "sk-user");

    // While we were stopped the person changed their key; the next start points Claude Code at
    // the proxy again with its key, and turning the switch off gives back the changed key.
    json changed = original;
    changed["env"]["ANTHROPIC_API_KEY"] = "sk-user-changed";
    write_file(r.settings, core::dump_json(changed));
    restore_reuse(*r.store.db);
    const json restarted = read_json(r.settings)["env"];
    EXPECT_EQ(restarted["ANTHROPIC_BASE_URL"], "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(restarted["ANTHROPIC_AUTH_TOKEN"], r.key());
    EXPECT_FALSE(restarted.contains("ANTHROPIC_API_KEY"));
    ASSERT_TRUE(disable_reuse(*r.store.db));
    EXPECT_EQ(read_json(r.settings), changed);
}

TEST(ClaudeReuse, ACleanExitGivesBackOnlySettingsThatNameNoProxyOfOurs) {
    Reuse r;
    const api_config::testing::FakeChatProxy chat;  // at 127.0.0.1:15900
    struct Case {
        const char* what;
        json env;       // before the switch
        json at_exit;   // after a clean exit
    };
    const Case cases[] = {
        {"the person's own relay and key", {{"ANTHROPIC_BASE_URL", "https://relay.example"}, {"ANTHROPIC_AUTH_TOKEN", "sk-own"}, {"OTHER", "1"}},
         {{"ANTHROPIC_BASE_URL", "https://relay.example"}, {"ANTHROPIC_AUTH_TOKEN", "sk-own"}, {"OTHER", "1"}}},
        {"no endpoint of their own", {{"OTHER", "1"}}, {{"OTHER", "1"}}},
        {"the chat proxy of a relay profile the switch turned off",
         {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:15900"}, {"ANTHROPIC_API_KEY", chat.access_key()}, {"OTHER", "1"}}, {{"OTHER", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(r.settings, core::dump_json(json{{"model", "opus"}, {"env", c.env}}));
        ASSERT_TRUE(enable_reuse(*r.store.db, std::nullopt));
        withdraw_reuse_settings(chat);
        EXPECT_EQ(read_json(r.settings), (json{{"model", "opus"}, {"env", c.at_exit}}));
        ASSERT_TRUE(disable_reuse(*r.store.db));
    }
}

}  // namespace reuse_cases
}  // namespace tarnlex::proxies::claude

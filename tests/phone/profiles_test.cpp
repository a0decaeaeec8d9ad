// The phone and the desktop's tool set-up: masked keys, the profile list of one tool, the switch
// through the tools' own files (a temporary HOME) with its refusals, and the read-only lists of
// tools and snippets.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "api_config/profile_store.h"
#include "core/json_utils.h"
#include "phone/fixture.h"
#include "phone/profiles.h"
#include "providers/registry.h"
#include "secrets/local_crypto.h"
#include "secrets/oauth_vault.h"
#include "support/db_probe.h"
#include "support/tool_home.h"

using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;
namespace fs = std::filesystem;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ScopedToolHome;

namespace {

void install_key() {
    static std::once_flag once;
    std::call_once(once, [] {
        static tarnlex::testing::TempDir keys;  // the process's key slot outlives every test
        ASSERT_TRUE(secrets::init_master_key(keys.path()));
        secrets::init(keys.path(), "prod");
    });
}

struct ProfilesGateway : Gateway {
    ProfilesGateway() {
        install_key();
        state.services.providers =
            std::make_shared<providers::registry::ProviderRegistry>(providers::registry::make_default_registry());
        start(std::nullopt, std::string("legacy"));
    }
    // The tools' folders live in the test's HOME.
    ScopedEnv home{"HOME", (dir / "home").c_str()};
    ScopedToolHome claude{"CLAUDE_CONFIG_DIR", (dir / "home" / ".claude").c_str()};
    ScopedToolHome codex{"CODEX_HOME", (dir / "home" / ".codex").c_str()};
    ScopedToolHome gemini{"GEMINI_HOME", (dir / "home" / ".gemini").c_str()};

    std::string add(const std::string& name, const std::string& tool, const std::string& key = "sk-0123456789",
                    const std::string& auth = "api_key", const std::string& workspace = "local") {
        api_config::NewProfile p;
        p.id = *api_config::new_profile_id();
        p.name = name;
        p.provider = "custom";
        p.api_key = key;
        p.base_url = "https://relay.example";
        p.tool_id = tool;
        p.model = "m-1";
        p.auth_type = auth;
        p.workspace_id = workspace;
        EXPECT_TRUE(api_config::insert_profile(*db, p));
        return p.id;
    }
    Reply use(const nlohmann::json& body) { return phone("POST", "/api-profiles/active", body.dump()); }
    std::string active(const std::string& tool) {
        return scalar("SELECT COALESCE(group_concat(name), '-') FROM api_profiles WHERE is_active = 1 AND tool_id = '" + tool + "'");
    }
};

TEST(PhoneProfiles, KeyMasking) {
    struct Case {
        std::string key, masked;
    };
    for (const Case& c : std::vector<Case>{{"", ""},
                                           {" \t\u3000 ", ""},
                                           {"  abcdef  ", "***"},
                                           {"abcdefg", "***defg"},
                                           {"sk-ant-0123456789abcdef", "***cdef"},
                                           {"密钥一二三四五六", "***三四五六"},
                                           {"密钥一二三", "***"},
                                           {"x", "***"}})
        EXPECT_EQ(mask_key(c.key), c.masked) << c.key;
}

TEST(PhoneProfiles, ListsOneToolsLocalProfiles) {
    ProfilesGateway g;
    const std::string first = g.add("first", "grok", "xai-abcdefgh");
    const std::string second = g.add("second", "grok", "  ");
    g.add("far", "grok", "k", "api_key", "remote:h1");
    g.add("other", "codex");
    tarnlex::testing::exec_sql(*g.db, "UPDATE api_profiles SET is_active = 1 WHERE tool_id = 'grok'");
    tarnlex::testing::exec_sql(*g.db, "UPDATE api_profiles SET created_at = '2026-01-0' || CASE name WHEN 'first' THEN '1' ELSE '2' END");
    auto r = g.phone("GET", "/api-profiles?tool=grok");
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = nlohmann::ordered_json::parse(r.body);
    EXPECT_EQ(body["tool"], "grok");
    EXPECT_EQ(body["active_id"], first);  // two marked: the first created
    ASSERT_EQ(body["profiles"].size(), 2u);
    EXPECT_EQ(core::dump_json(body["profiles"][0]),
              core::dump_json(nlohmann::ordered_json{{"id", first}, {"name", "first"}, {"provider", "custom"}, {"apiKeyMasked", "***efgh"},
                                                     {"baseUrl", "https://relay.example"}, {"model", "m-1"}, {"isActive", true},
                                                     {"authType", "api_key"}}));
    EXPECT_EQ(body["profiles"][1]["id"], second);
    EXPECT_EQ(body["profiles"][1]["apiKeyMasked"], "");
    EXPECT_EQ(g.last_audit(), "list_api_profiles|ok|grok|count=2");
    EXPECT_EQ(g.phone("GET", "/api-profiles?tool=kimi-code").json(), (nlohmann::json{{"tool", "kimi-code"}, {"active_id", nullptr}, {"profiles", nlohmann::json::array()}}));

    auto caps = g.phone("GET", "/api-profiles?tool=Claude-Code");
    EXPECT_EQ(caps.status, 400);
    EXPECT_EQ(caps.json(), (nlohmann::json{{"error", "tool 必须是 claude-code / codex / gemini / opencode"}}));
    EXPECT_EQ(g.last_audit(), "list_api_profiles|error|Claude-Code|invalid tool");
    auto missing = g.phone("GET", "/api-profiles");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `tool`");
}

TEST(PhoneProfiles, SwitchAppliesThenMarks) {
    ProfilesGateway g;
    const std::string gem = g.add("gem", "gemini", "AIza-0123456789");
    g.add("gem-old", "gemini");
    tarnlex::testing::exec_sql(*g.db, "UPDATE api_profiles SET is_active = 1 WHERE name = 'gem-old'");
    auto r = g.use({{"tool", "gemini"}, {"id", gem}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (nlohmann::json{{"tool", "gemini"}, {"active_id", gem}, {"active_name", "gem"}}));
    EXPECT_EQ(g.active("gemini"), "gem");
    auto settings = nlohmann::json::parse(tarnlex::testing::read_file(g.dir / "home" / ".gemini" / "settings.json"));
    EXPECT_EQ(settings["model"]["name"], "m-1");
    EXPECT_EQ(settings["security"]["auth"]["selectedType"], "gemini-api-key");
    EXPECT_EQ(g.last_audit(), "switch_api_profile|ok|gemini|active=gem");

    // Claude Code back to its own login: the parked login returns, the key leaves, no mark stays.
    const fs::path c = g.dir / "home" / ".claude";
    g.add("cc", "claude-code");
    tarnlex::testing::exec_sql(*g.db, "UPDATE api_profiles SET is_active = 1 WHERE tool_id = 'claude-code'");
    tarnlex::testing::write_file(c / ".credentials.json.official-backup", R"({"claudeAiOauth":{"accessToken":"t"}})");
    tarnlex::testing::write_file(c / "settings.json", R"({"env":{"ANTHROPIC_API_KEY":"sk-x","ANTHROPIC_BASE_URL":"https://r","KEEP":"1"}})");
    auto back = g.use({{"tool", "claude-code"}});
    ASSERT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(back.json(), (nlohmann::json{{"tool", "claude-code"}, {"active_id", nullptr}, {"active_name", "(默认)"}}));
    EXPECT_TRUE(fs::exists(c / ".credentials.json"));
    auto env = nlohmann::json::parse(tarnlex::testing::read_file(c / "settings.json"))["env"];
    EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
    EXPECT_FALSE(env.contains("ANTHROPIC_BASE_URL"));
    EXPECT_EQ(env["KEEP"], "1");
    EXPECT_EQ(g.active("claude-code"), "-");
}

TEST(PhoneProfiles, SwitchRefusals) {
    ProfilesGateway g;
    const std::string codex = g.add("cx", "codex");
    const std::string oauth = g.add("login", "claude-code", "", "oauth");
    const std::string far = g.add("far", "claude-code", "sk-far-0123456", "api_key", "remote:h1");
    tarnlex::testing::exec_sql(*g.db, "UPDATE api_profiles SET is_active = 1 WHERE id = '" + oauth + "'");
    struct Case {
        nlohmann::json body;
        int status;
        nlohmann::json answer;
        std::string audit;  // "-" when the refusal leaves no row
    };
    for (const Case& c : std::vector<Case>{
             {{{"tool", "codex"}, {"id", nullptr}}, 500, {{"error", "Codex 切回默认请在桌面端操作"}}, "switch_api_profile|error|codex|Codex 切回默认请在桌面端操作"},
             {{{"tool", "gemini"}}, 500, {{"error", "Gemini 切回默认请在桌面端操作"}}, "switch_api_profile|error|gemini|Gemini 切回默认请在桌面端操作"},
             {{{"tool", "opencode"}}, 500, {{"error", "OpenCode 切回默认请在桌面端操作"}}, "switch_api_profile|error|opencode|OpenCode 切回默认请在桌面端操作"},
             {{{"tool", "grok"}, {"id", codex}}, 400, {{"error", "tool 必须是 claude-code / codex / gemini / opencode"}}, "switch_api_profile|error|grok|invalid tool"},
             {{{"tool", "gemini"}, {"id", codex}}, 400, {{"error", "档案与 tool 不匹配"}}, "switch_api_profile|error|gemini|tool_id mismatch"},
             {{{"tool", "claude-code"}, {"id", oauth}}, 403,
              {{"error", "OAuth 档案的切换需在桌面端进行（涉及凭证文件整段还原）"}, {"code", "OAUTH_REMOTE_FORBIDDEN"}},
              "switch_api_profile|error|claude-code|oauth profile not allowed remotely"},
             {{{"tool", "codex"}, {"id", "nope"}}, 400, {{"error", "档案不存在"}}, "-"},
             // A profile of an SSH host's workspace is not this computer's: as if absent.
             {{{"tool", "claude-code"}, {"id", far}}, 400, {{"error", "档案不存在"}}, "-"},
         }) {
        tarnlex::testing::exec_sql(*g.db, "DELETE FROM remote_audit_log");
        auto r = g.use(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.json(), c.answer) << c.body;
        EXPECT_EQ(c.audit == "-" ? g.scalar("SELECT COUNT(*) FROM remote_audit_log") : g.last_audit(), c.audit == "-" ? "0" : c.audit)
            << c.body;
    }
    // Nothing was written and no mark moved.
    EXPECT_FALSE(fs::exists(g.dir / "home"));
    EXPECT_EQ(g.active("claude-code"), "login");
    EXPECT_EQ(g.use({{"id", codex}}).status, 422);
    EXPECT_EQ(g.use({{"tool", "codex"}, {"id", 3}}).status, 422);
}

TEST(PhoneProfiles, ProvidersAndSnippets) {
    ProfilesGateway g;
    tarnlex::testing::exec_sql(*g.db, "INSERT INTO cli_tools (id, display_name, executable, version, is_enabled) VALUES "
                             "('codex', 'Codex', 'codex', '0.9.1', 0), ('grok', 'Grok', 'grok', '', 1)");
    auto r = g.phone("GET", "/providers");
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = r.json();
    EXPECT_EQ(body["count"], 9);
    std::vector<std::string> ids;
    for (const auto& p : body["providers"]) ids.push_back(p["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex", "grok", "kimi-code", "codebuddy", "pi", "gemini", "antigravity",
                                             "opencode"}));
    EXPECT_EQ(body["providers"][1]["version"], "0.9.1");
    EXPECT_EQ(body["providers"][1]["isInstalled"], true);
    EXPECT_EQ(body["providers"][1]["isEnabled"], false);
    EXPECT_TRUE(body["providers"][2]["version"].is_null());  // "" is no version
    EXPECT_EQ(body["providers"][2]["isInstalled"], false);
    EXPECT_EQ(body["providers"][0]["isEnabled"], true);  // no row
    EXPECT_EQ(g.last_audit(), "list_providers|ok|-|count=9");

    tarnlex::testing::exec_sql(*g.db, "INSERT INTO snippets (id, title, content, category, use_count, updated_at, is_template, variables) VALUES "
                             "('a', 'A', 'x', 'c', 3, '2026-01-01', 0, '[]'), ('b', 'B', 'y', 'c', 3, '2026-02-01', 1, '[\"v\"]'), "
                             "('z', 'Z', 'z', '', 9, '2025-01-01', 0, '[]')");
    auto s = g.phone("GET", "/snippets").json();
    EXPECT_EQ(s["count"], 3);
    EXPECT_EQ(s["snippets"][0]["id"], "z");
    EXPECT_EQ(s["snippets"][1]["id"], "b");  // equal counts: the more recently updated first
    EXPECT_EQ(s["snippets"][1], (nlohmann::json{{"id", "b"}, {"title", "B"}, {"content", "y"}, {"category", "c"}, {"isTemplate", true},
                                                {"variables", "[\"v\"]"}, {"useCount", 3}}));
    EXPECT_EQ(g.last_audit(), "list_snippets|ok|-|count=3");
}

}  // namespace

// The status check against real files and a stub Grok, the clients kept in stores of their own,
// and the assistant's folder.
#include <gtest/gtest.h>

#include "database/sqlite.h"
#include "fixture.h"
#include "integration/assistant.h"
#include "integration/clients.h"
#include "integration/limits.h"
#include "integration/status.h"
#include "integration/tool_stores.h"
#include "mcp_host/endpoint_state.h"
#include "mcp_host/named_tokens.h"

namespace tarnlex::integration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;
using testing::IntegrationFixture;

// A Grok CLI that records its arguments, one per line, and answers `mcp list --json` with the
// file list.json beside it (or hangs when the file hang exists).
fs::path install_grok_stub(const fs::path& home) {
    const auto bin = home / ".grok" / "bin";
    write_file(bin / "grok",
               "#!/bin/sh\nd=$(dirname \"$0\")\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$d/argv\"\necho --- >> \"$d/argv\"\n"
               "if [ \"$2\" = list ]; then [ -e \"$d/hang\" ] && exec sleep 600; cat \"$d/list.json\" 2>/dev/null || echo '[]'; fi\n");
    fs::permissions(bin / "grok", fs::perms::owner_all);
    return bin;
}

nlohmann::json check_of(const nlohmann::ordered_json& status, const std::string& kind) {
    for (const auto& c : status["checks"])
        if (c["kind"] == kind) return nlohmann::json::parse(c.dump());
    return {};
}

TEST(Status, NothingConfigured) {
    IntegrationFixture f;
    const auto status = to_json(integration_status(f.ctx(), limits::kGrokStatusTimeout));
    ASSERT_EQ(status["checks"].size(), 10u);
    for (const char* flag : {"claudeCode", "codex", "cursor", "cline", "zed", "opencode", "grok", "kimi", "codebuddy", "pi"})
        EXPECT_EQ(status[flag], false) << flag;
    for (const auto& c : status["checks"]) {
        EXPECT_TRUE(c["transport"].is_null());
        EXPECT_TRUE(c["problems"].empty());
        EXPECT_EQ(c["tokenState"], "unknown");
    }
}

TEST(Status, EachProblemOfAnEntry) {
    struct Case {
        std::string name;
        std::string entry;  // the Cursor entry; {S} sidecar, {E} endpoint, {T} a live token
        std::optional<std::uint32_t> instance;
        std::vector<std::string> problems;
        std::string token_state;
    };
    const std::vector<Case> cases = {
        {"written by us", R"({"command":"{S}","env":{"TARNLEX_TOKEN":"{T}","TARNLEX_RPC_ENDPOINT":"{E}"}})", {}, {}, "ok"},
        {"no endpoint, default instance", R"({"command":"{S}","env":{"TARNLEX_TOKEN":"{T}"}})", {}, {}, "ok"},
        {"no endpoint, numbered instance", R"({"command":"{S}","env":{"TARNLEX_TOKEN":"{T}"}})", 3u,
         {"配置里没有 TARNLEX_RPC_ENDPOINT，sidecar 只会去找 prod 默认实例，连不到本实例 → 重新接入"}, "ok"},
        {"gone endpoint of another instance", R"({"command":"{S}","env":{"TARNLEX_TOKEN":"{T}","TARNLEX_RPC_ENDPOINT":"/gone/mcp-rpc-instance-4.json"}})", {},
         {"端点文件指向 /gone/mcp-rpc-instance-4.json（该文件已不存在），不是本实例的 {E} → 会连到别的实例或死端口；重新接入即可"}, "ok"},
        {"missing sidecar", R"({"command":"/gone/tarnlex-mcp","env":{"TARNLEX_TOKEN":"dead","TARNLEX_RPC_ENDPOINT":"{E}"}})", {},
         {"sidecar 不存在：/gone/tarnlex-mcp（重装或换过目录）→ 重新接入即可",
          "配置里的 token 已不在库里（取消过接入 / 换过库 / 是别的实例发的）→ 会被拒 401；重新接入即可"}, "invalid"},
        {"other sidecar", R"({"command":"/bin/sh","env":{"TARNLEX_TOKEN":"{T}","TARNLEX_RPC_ENDPOINT":"{E}"}})", {},
         {"sidecar 指向 /bin/sh，不是本实例的 {S}（旧安装路径或 dev/prod 混用）→ 重新接入"}, "ok"},
        {"no port", R"({"type":"http","url":"http://localhost/mcp","headers":{"Authorization":"Bearer {T}"}})", {},
         {"url 里解析不出端口：http://localhost/mcp"}, "ok"},
        {"stale port", R"({"type":"http","url":"http://127.0.0.1:47800/mcp","headers":{"Authorization":"Bearer {T}"}})", {},
         {"写死的端口 47800 ≠ 当前监听 47811（约定端口被占后顺移了）→ 重新接入，或改用 stdio"}, "ok"},
        {"scoped token over http", R"({"type":"http","url":"http://127.0.0.1:47811/mcp","headers":{"Authorization":"Bearer {W}"}})", {},
         {"这个 token 限定了 workspace，而 http 通道只放行不限作用域的 token → 会被拒 401；改走 stdio 或重新接入"}, "ok"},
        // A remote host's tunnel token: its remote-workspace scope is what /mcp lets through.
        {"tunnel token over http", R"({"type":"http","url":"http://127.0.0.1:47811/mcp","headers":{"Authorization":"Bearer {R}"}})", {},
         {}, "ok"},
        {"neither command nor url", R"({"args":[]})", {},
         {"认不出 entry 形态（既无 command 也无 url）→ 重新接入可覆盖", "配置里没有 token → 每次调用都会被拒 401；重新接入即可"}, "missing"},
        {"the install token", R"({"command":"{S}","env":{"TARNLEX_TOKEN":"install-token","TARNLEX_RPC_ENDPOINT":"{E}"}})", {}, {}, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IntegrationFixture f;
        f.ctx().instance = c.instance;
        auto live = mcp_host::create_token(f.ctx().db, "t", std::nullopt, std::nullopt);
        auto scoped = mcp_host::create_token(f.ctx().db, "w", StringList{"local"}, std::nullopt);
        auto tunnel = mcp_host::create_token(f.ctx().db, "r", StringList{"remote:h"}, std::nullopt);
        ASSERT_TRUE(live && scoped && tunnel);
        auto fill = [&](std::string text) {
            for (auto [from, to] : {std::pair<std::string, std::string>{"{S}", f.sidecar().string()},
                                    {"{E}", f.ctx().endpoint_file.string()}, {"{T}", live->token}, {"{W}", scoped->token},
                                    {"{R}", tunnel->token}})
                for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), to);
            return text;
        };
        write_file(f.home() / ".cursor" / "mcp.json", fill(R"({"mcpServers":{"tarnlex":)" + c.entry + "}}"));
        mcp_host::endpoint_slots().publish({mcp_host::rpc_url_of(47811), 47811});
        mcp_host::endpoint_slots().set_install_token("install-token");
        const auto status = to_json(integration_status(f.ctx(), limits::kGrokStatusTimeout));
        mcp_host::endpoint_slots().unpublish();
        EXPECT_EQ(status["cursor"], true);
        const auto check = check_of(status, "cursor");
        std::vector<std::string> expected;
        for (const auto& p : c.problems) expected.push_back(fill(p));
        EXPECT_EQ(check["problems"].get<std::vector<std::string>>(), expected);
        EXPECT_EQ(check["tokenState"], c.token_state);
    }
}

TEST(Status, AfterDisconnectTheRevokedTokenIsReported) {
    IntegrationFixture f;
    ASSERT_TRUE(integrate(f.ctx(), Client::Cline, {}));
    EXPECT_EQ(check_of(to_json(integration_status(f.ctx(), limits::kGrokStatusTimeout)), "cline")["tokenState"], "ok");
    revoke_named_tokens(f.ctx().db, "Cline");
    const auto check = check_of(to_json(integration_status(f.ctx(), limits::kGrokStatusTimeout)), "cline");
    EXPECT_EQ(check["tokenState"], "invalid");
    EXPECT_EQ(check["problems"].size(), 1u);
}

TEST(Grok, ExactArgumentsListingAndAHangingListing) {
    IntegrationFixture f;
    const auto bin = install_grok_stub(f.home());
    auto done = integrate(f.ctx(), Client::Grok, {});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->config_path, (f.home() / ".grok" / "config.toml").string());
    const auto token = f.tokens_named("Grok");
    ASSERT_EQ(token.size(), 1u);
    const auto argv = read_file(bin / "argv");
    const std::string tail = "tarnlex\n--\n" + f.sidecar().string() + "\n---\n";
    EXPECT_TRUE(argv.starts_with("mcp\nadd\n--scope\nuser\n-e\n")) << argv;
    EXPECT_TRUE(argv.ends_with(tail)) << argv;
    EXPECT_NE(argv.find("-e\nTARNLEX_RPC_ENDPOINT=" + f.ctx().endpoint_file.string() + "\n"), std::string::npos);

    // Not listed: nothing removed, the tokens still revoked.
    fs::remove(bin / "argv");
    auto gone = disconnect(f.ctx(), Client::Grok, {});
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_FALSE(gone->removed_entry);
    EXPECT_TRUE(gone->deleted_token);
    EXPECT_EQ(read_file(bin / "argv"), "mcp\nlist\n--json\n---\n");

    // Listed (the listing in GBK): read back by the status, then removed by name.
    const std::string listing = "[{\"name\":\"tarnlex\",\"scope\":\"user\",\"command\":\"" + f.sidecar().string() +
                                "\",\"args\":[],\"env\":{\"TARNLEX_TOKEN\":\"x\"},\"description\":\"\xD6\xD0\xCE\xC4\"}]";
    write_file(bin / "list.json", listing);
    const auto check = check_of(to_json(integration_status(f.ctx(), limits::kGrokStatusTimeout)), "grok");
    EXPECT_EQ(check["connected"], true);
    EXPECT_EQ(check["transport"], "stdio");
    EXPECT_EQ(check["tokenState"], "invalid");
    fs::remove(bin / "argv");
    auto removed = disconnect(f.ctx(), Client::Grok, {});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(removed->removed_entry);
    EXPECT_EQ(read_file(bin / "argv"), "mcp\nlist\n--json\n---\nmcp\nremove\ntarnlex\n---\n");

    // A listing that never ends counts as no entry once its limit is reached.
    write_file(bin / "hang", "");
    EXPECT_EQ(to_json(integration_status(f.ctx(), 300ms))["grok"], false);
}

TEST(ToolStores, KimiCodeBuddyAndPi) {
    IntegrationFixture f;
    ASSERT_TRUE(integrate(f.ctx(), Client::Kimi, {}));
    auto second = integrate(f.ctx(), Client::Kimi, {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->config_path, (f.home() / ".kimi-code" / "mcp.json").string());
    auto kimi = nlohmann::json::parse(read_file(f.home() / ".kimi-code" / "mcp.json"));
    ASSERT_EQ(kimi["mcpServers"].size(), 1u);
    EXPECT_TRUE(f.token_live(kimi["mcpServers"]["tarnlex"]["env"]["TARNLEX_TOKEN"]));
    EXPECT_EQ(f.tokens_named("Kimi Code").size(), 1u);
    EXPECT_EQ(check_of(to_json(integration_status(f.ctx(), limits::kGrokStatusTimeout)), "kimi")["tokenState"], "ok");
    auto kimi_gone = disconnect(f.ctx(), Client::Kimi, {});
    ASSERT_TRUE(kimi_gone);
    EXPECT_TRUE(kimi_gone->removed_entry);

    const auto buddy = f.home() / ".codebuddy" / ".mcp.json";
    write_file(buddy, R"({"mcpServers":{"other":{"command":"o"}},"disabledMcpServers":["tarnlex","other"]})");
    ASSERT_TRUE(integrate(f.ctx(), Client::CodeBuddy, {}));
    auto buddy_gone = disconnect(f.ctx(), Client::CodeBuddy, {});
    ASSERT_TRUE(buddy_gone) << buddy_gone.error();
    EXPECT_TRUE(buddy_gone->removed_entry);
    auto doc = nlohmann::json::parse(read_file(buddy));
    EXPECT_EQ(doc["disabledMcpServers"], nlohmann::json::array({"other"}));
    EXPECT_TRUE(doc["mcpServers"].contains("other"));

    const auto agent = f.home() / ".pi" / "agent";
    write_file(agent / "tarnlex-mcp-bridge.json", R"({"servers":[{"name":"mine"}]})");
    auto pi = integrate(f.ctx(), Client::Pi, {});
    ASSERT_TRUE(pi) << pi.error();
    EXPECT_EQ(pi->config_path, (agent / "extensions" / "tarnlex-mcp-bridge.ts").string());
    auto servers = nlohmann::json::parse(read_file(agent / "tarnlex-mcp-bridge.json"))["servers"];
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]["name"], "tarnlex");
    EXPECT_EQ(check_of(to_json(integration_status(f.ctx(), limits::kGrokStatusTimeout)), "pi")["tokenState"], "ok");
    fs::remove(agent / "extensions" / "tarnlex-mcp-bridge.ts");
    auto pi_gone = disconnect(f.ctx(), Client::Pi, {});
    ASSERT_TRUE(pi_gone);
    EXPECT_TRUE(pi_gone->removed_entry);
    EXPECT_FALSE(fs::exists(agent / "tarnlex-mcp-bridge.json"));
    auto pi_again = disconnect(f.ctx(), Client::Pi, {});
    ASSERT_TRUE(pi_again);
    EXPECT_FALSE(pi_again->removed_entry);
}

class Assistant : public ::testing::Test {
protected:
    Fallible<AssistantWorkspaceInfo> prepare(const std::string& provider = "claude-code") {
        const std::string file = provider == "codex" ? "AGENTS.md" : "CLAUDE.md";
        return prepare_assistant_workspace(f.ctx(), data(), f.home() / ".gemini", file, provider);
    }
    fs::path data() const { return f.home() / "data"; }
    fs::path folder() const { return assistant_workspace_path(data()); }
    IntegrationFixture f;
};

TEST_F(Assistant, FirstAndSecondPreparation) {
    const auto folder_text = folder().string();
    f.exec("INSERT INTO recent_projects (path, workspace_id) VALUES (?1, 'remote:h'), (?1, 'local'), (?1, 'remote:g')",
           {folder_text});
    auto first = prepare();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->mcp_ready);
    EXPECT_EQ(first->token_name, "Tarnlex 助手");
    EXPECT_EQ(first->config_path, (folder() / ".mcp.json").string());
    EXPECT_EQ(first->workspace_path, folder_text);
    const auto instructions = read_file(folder() / "CLAUDE.md");
    EXPECT_TRUE(instructions.starts_with("<!-- tarnlex-assistant-claude-md v5 -->\n\n# Tarnlex 助手\n"));
    EXPECT_EQ(instructions, assistant_instructions());
    const auto token = check_json_entry(folder() / ".mcp.json", "mcpServers", "tarnlex")->token;
    ASSERT_TRUE(token);
    EXPECT_TRUE(f.token_live(*token));

    // A second preparation keeps a working entry and an intact file.
    write_file(folder() / "CLAUDE.md", instructions + "\nmy note\n");
    auto second = prepare();
    ASSERT_TRUE(second);
    EXPECT_EQ(check_json_entry(folder() / ".mcp.json", "mcpServers", "tarnlex")->token, token);
    EXPECT_EQ(read_file(folder() / "CLAUDE.md"), instructions + "\nmy note\n");
    EXPECT_EQ(f.tokens_named("Tarnlex 助手").size(), 1u);

    // An edited first line is rewritten; a dead token is replaced.
    write_file(folder() / "CLAUDE.md", "# mine\n" + instructions);
    revoke_named_tokens(f.ctx().db, "Tarnlex 助手");
    auto third = prepare();
    ASSERT_TRUE(third);
    EXPECT_EQ(read_file(folder() / "CLAUDE.md"), instructions);
    const auto renewed = check_json_entry(folder() / ".mcp.json", "mcpServers", "tarnlex")->token;
    EXPECT_NE(renewed, token);
    EXPECT_TRUE(f.token_live(*renewed));

    auto guard = database::lock_conn(f.ctx().db.main());
    ASSERT_TRUE(guard);
    auto stmt = (*guard)->prepare("SELECT COUNT(*) FROM recent_projects");
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(*stmt->get_i64(0), 1);
}

TEST_F(Assistant, CodexEntryPresentAndNoSidecar) {
    ASSERT_TRUE(integrate(f.ctx(), Client::Codex, {}));
    const auto config = f.ctx().codex_home / "config.toml";
    const auto before = read_file(config);
    auto codex = prepare("codex");
    ASSERT_TRUE(codex) << codex.error();
    EXPECT_TRUE(codex->mcp_ready);
    EXPECT_EQ(codex->config_path, config.string());
    EXPECT_EQ(read_file(config), before);
    EXPECT_TRUE(fs::exists(folder() / "AGENTS.md"));

    fs::remove(f.sidecar());
    auto degraded = prepare("no-such-tool");
    ASSERT_TRUE(degraded) << degraded.error();
    EXPECT_FALSE(degraded->mcp_ready);
    EXPECT_EQ(degraded->config_path, "");
    EXPECT_EQ(degraded->token_name, "");
    EXPECT_EQ(degraded->entry_name, "tarnlex");
    EXPECT_TRUE(fs::exists(folder() / "CLAUDE.md"));
}

}  // namespace
}  // namespace tarnlex::integration

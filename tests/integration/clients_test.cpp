// Connecting and disconnecting the MCP clients on real files: the exact bytes each client's file
// gets, the files that must stay untouched, and the tokens left working after every outcome.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "core/text.h"
#include "fixture.h"
#include "integration/clients.h"
#include "integration/http_entries.h"
#include "integration/probes.h"
#include "mcp_host/endpoint_state.h"

namespace tarnlex::integration {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;
using testing::IntegrationFixture;

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

// The token our entry in the file holds.
std::string token_in(const fs::path& path, const std::string& key) {
    // A missing entry and an entry without a token both give an empty string, so callers see a
    // failed size or liveness check instead of reading an empty optional.
    auto probe = check_json_entry(path, key, "tarnlex");
    return probe && probe->token ? *probe->token : std::string();
}

// One client's file in three states. The expected text after connecting is a template, because the
// paths and the token differ from run to run; the test fills it in before comparing bytes.
struct JsonCase {
    Client client;
    std::string file;  // under the home folder
    std::string before;
    std::string after;     // {S} sidecar, {E} endpoint file, {T} token
    std::string removed;   // after the disconnect
};

TEST(JsonClients, WriteTheExactEntryKeepTheRestAndRemoveOnlyOurs) {
    // Each row pins another layout rule. Cursor's old entry is replaced whole, so its "disabled"
    // member goes. Cline's file of two newlines counts as empty and is written with two-space
    // indentation. Zed's one-line object stays on one line, takes its command as an object, and
    // the file keeps its final newline. OpenCode's tabs are taken over for the new lines, and its
    // command is an array. Disconnecting leaves the servers object in place even when it is empty,
    // as in the last three rows.
    const std::vector<JsonCase> cases = {
        // A file's own layout stays, here the compact one; members the entry does not touch keep their place.
        {Client::Cursor, ".cursor/mcp.json",
         R"({"zeta":1,"mcpServers":{"tarnlex":{"command":"old","disabled":true},"other":{"command":"x"},"tarnlex-dev":{"command":"d"}},"alpha":[true]})",
         R"({"zeta":1,"mcpServers":{"tarnlex":{"command":"{S}","env":{"TARNLEX_RPC_ENDPOINT":"{E}","TARNLEX_TOKEN":"{T}"}},"other":{"command":"x"},"tarnlex-dev":{"command":"d"}},"alpha":[true]})",
         R"({"zeta":1,"mcpServers":{"other":{"command":"x"},"tarnlex-dev":{"command":"d"}},"alpha":[true]})"},
        {Client::Cline, ".cline/mcp.json", "\n\n",
         "{\n  \"mcpServers\": {\n    \"tarnlex\": {\n      \"command\": \"{S}\",\n      \"env\": {\n"
         "        \"TARNLEX_RPC_ENDPOINT\": \"{E}\",\n        \"TARNLEX_TOKEN\": \"{T}\"\n      }\n    }\n  }\n}",
         "{\n  \"mcpServers\": {}\n}"},
        {Client::Zed, ".config/zed/settings.json", "{\n  \"theme\": \"One\",\n  \"context_servers\": {\"tarnlex\": {\"source\": \"custom\"}}\n}\n",
         "{\n  \"theme\": \"One\",\n  \"context_servers\": {\"tarnlex\": {\"command\": {\"args\":[],\"env\":{\"TARNLEX_RPC_ENDPOINT\":\"{E}\","
         "\"TARNLEX_TOKEN\":\"{T}\"},\"path\":\"{S}\"}}}\n}\n",
         "{\n  \"theme\": \"One\",\n  \"context_servers\": {}\n}\n"},
        {Client::OpenCode, ".config/opencode/opencode.json", "{\n\t\"$schema\": \"s\",\n\t\"mcp\": {}\n}",
         "{\n\t\"$schema\": \"s\",\n\t\"mcp\": {\n\t\t\"tarnlex\": {\n\t\t\t\"command\": [\n\t\t\t\t\"{S}\"\n\t\t\t],\n"
         "\t\t\t\"enabled\": true,\n\t\t\t\"environment\": {\n\t\t\t\t\"TARNLEX_RPC_ENDPOINT\": \"{E}\",\n"
         "\t\t\t\t\"TARNLEX_TOKEN\": \"{T}\"\n\t\t\t},\n\t\t\t\"type\": \"local\"\n\t\t}\n\t}\n}",
         "{\n\t\"$schema\": \"s\",\n\t\"mcp\": {}\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A fresh home and token table for each client, so no token or file from an earlier row
        // can satisfy a check.
        IntegrationFixture f;
        const auto path = f.home() / c.file;
        write_file(path, c.before);
        auto done = integrate(f.ctx(), c.client, {});
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->config_path, path.string());
        EXPECT_EQ(done->token_name, default_token_name(c.client));
        EXPECT_EQ(done->entry_name, "tarnlex");
        // The member holding the servers differs by client: mcpServers, context_servers or mcp in
        // the rows above. Asking json_target for it keeps the test on the same key that the code
        // under test uses.
        const auto key = json_target(f.ctx(), c.client)->servers_key;
        const auto token = token_in(path, key);
        // Asserted before the token goes into the template: with an empty token the byte
        // comparison below would fail with a far less clear message.
        ASSERT_EQ(token.size(), 43u);
        EXPECT_TRUE(f.token_live(token));
        // This can be built only now, because the token is minted during integrate and has to be
        // read back from the file first.
        auto expected = replace_all(replace_all(replace_all(c.after, "{S}", f.sidecar().string()), "{E}",
                                                f.ctx().endpoint_file.string()), "{T}", token);
        EXPECT_EQ(read_file(path), expected);

        // Connecting and disconnecting are a pair: the entry leaves the file and its token stops
        // working in the same call, so a copy of the old file opens nothing.
        auto gone = disconnect(f.ctx(), c.client, {});
        ASSERT_TRUE(gone) << gone.error();
        EXPECT_TRUE(gone->removed_entry);
        EXPECT_TRUE(gone->deleted_token);
        EXPECT_EQ(read_file(path), c.removed);
        EXPECT_FALSE(f.token_live(token));

        // Nothing of ours left: the file stays byte for byte, the answer says so.
        const auto before = fs::last_write_time(path);
        auto again = disconnect(f.ctx(), c.client, {});
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(again->removed_entry);
        EXPECT_FALSE(again->deleted_token);
        EXPECT_EQ(read_file(path), c.removed);
        // The write time catches a rewrite with identical bytes, which the comparison of contents
        // above cannot see.
        EXPECT_EQ(fs::last_write_time(path), before);
    }
}

// The first disconnect runs before any connect, so there is neither a file nor an entry. That
// counts as success: the answer still names the path the client would use, and the file must not
// appear as a side effect.
TEST(JsonClients, MissingFileIsCreatedOwnerOnlyAndDisconnectCreatesNothing) {
    IntegrationFixture f;
    const auto path = f.home() / ".cursor" / "mcp.json";
    auto gone = disconnect(f.ctx(), Client::Cursor, {});
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(gone->config_path, path.string());
    EXPECT_FALSE(gone->removed_entry);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(integrate(f.ctx(), Client::Cursor, {}));
    // The file now holds a working token, so only its owner may read or write it. The mask leaves
    // just the permission bits of the mode.
    EXPECT_EQ(tarnlex::testing::mode_of(path) & 0777, 0600u);
}

// Each row first connects for real, which creates the file and a live token, then overwrites the
// file with text that cannot take an entry. The second connect must fail without touching the text
// or the token, because another copy of the client's settings may still use it.
TEST(JsonClients, AFileThatCannotTakeTheEntryStaysAndTheWorkingTokenStays) {
    struct Bad {
        Client client;
        std::string file, text, error_prefix;
        bool parses = false;  // readable JSON of the wrong shape: a disconnect finds no entry
    };
    // The first four rows cannot be read at all: a byte order mark, a comment, a byte that is not
    // UTF-8, and a cut-off object. Only the bad byte is reported as an IO error. The last two are
    // valid JSON whose root is an array or whose "mcp" member is a string, so there is no object
    // to put the entry in.
    const std::vector<Bad> cases = {
        {Client::Cursor, ".cursor/mcp.json", "\xEF\xBB\xBF{\"mcpServers\":{}}", "JSON 解析错误: "},
        {Client::Zed, ".config/zed/settings.json", "{\n  // theme\n  \"theme\": \"One\"\n}", "JSON 解析错误: "},
        {Client::Cline, ".cline/mcp.json", "{\"name\": \"caf\xE9\"}", "IO 错误: "},
        {Client::Cline, ".cline/mcp.json", "{\"mcpServers\": {", "JSON 解析错误: "},
        {Client::Cursor, ".cursor/mcp.json", "[1, 2]", "JSON 解析错误: ", true},
        {Client::OpenCode, ".config/opencode/opencode.json", "{\"mcp\": \"none\"}", "JSON 解析错误: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IntegrationFixture f;
        const auto path = f.home() / c.file;
        ASSERT_TRUE(integrate(f.ctx(), c.client, {}));
        const auto working = token_in(path, json_target(f.ctx(), c.client)->servers_key);
        write_file(path, c.text);
        auto refused = integrate(f.ctx(), c.client, {});
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with(c.error_prefix)) << refused.error();
        EXPECT_EQ(read_file(path), c.text);
        EXPECT_TRUE(f.token_live(working));
        // Exactly one row shows both halves of the rule: the refused attempt left no token of its
        // own behind, and it did not delete the one in use.
        EXPECT_EQ(f.tokens_named(std::string(default_token_name(c.client))).size(), 1u);
        // A disconnect that cannot read the file revokes nothing; neither kind is rewritten.
        auto gone = disconnect(f.ctx(), c.client, {});
        // Disconnect succeeds just for the rows of readable JSON, where it finds no entry to
        // remove. For the others it fails, and the token must live on, since the entry could not
        // be shown to be gone. What happens to the token in the readable case is not checked here.
        EXPECT_EQ(gone.has_value(), c.parses);
        if (gone) EXPECT_FALSE(gone->removed_entry);
        else EXPECT_TRUE(f.token_live(working));
        EXPECT_EQ(read_file(path), c.text);
    }
}

// A token's name decides which older tokens a new connection replaces, so the steps build on each
// other in one fixture and their order matters.
TEST(Tokens, NamesAreTrimmedComparedExactlyAndReplacedAfterTheWrite) {
    IntegrationFixture f;
    auto first = integrate(f.ctx(), Client::Cursor, {});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->replaced_count, 0u);
    // The padded name is trimmed to "Cursor", which is also the default name used just before, so
    // one token is replaced. The workspace ids b, a, a are stored sorted and without the repeat,
    // as a, b.
    auto second = integrate(f.ctx(), Client::Cursor, {std::string("  Cursor  "), std::nullopt, StringList{"b", "a", "a"}});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->token_name, "Cursor");
    EXPECT_EQ(second->replaced_count, 1u);
    auto cursors = f.tokens_named("Cursor");
    ASSERT_EQ(cursors.size(), 1u);
    EXPECT_EQ(cursors[0].id, second->token_id);
    EXPECT_EQ(cursors[0].scope_workspace_ids, (StringList{"a", "b"}));

    // Letter case counts: "cursor" is another name than "Cursor", so nothing is replaced and
    // Cursor's token stays although both belong to the same user.
    auto lower = integrate(f.ctx(), Client::Cline, {std::string("cursor"), std::nullopt, std::nullopt});
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->replaced_count, 0u);
    EXPECT_EQ(f.tokens_named("Cursor").size(), 1u);
    // A name that is blank after trimming falls back to the client's default instead of being
    // stored empty.
    auto blank = integrate(f.ctx(), Client::Zed, {std::string("   "), std::nullopt, std::nullopt});
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->token_name, "Zed");

    // A revoked row of the name is neither counted nor deleted by minting; revoking deletes it.
    f.exec("UPDATE mcp_tokens SET revoked = 1 WHERE id = ?1", {second->token_id});
    auto third = integrate(f.ctx(), Client::Cursor, {});
    ASSERT_TRUE(third);
    EXPECT_EQ(third->replaced_count, 0u);
    // Disconnect takes the name as given, unlike integrate: with its spaces it matches no row, so
    // the entry goes but no token is deleted.
    auto padded = disconnect(f.ctx(), Client::Cursor, {std::string("  Cursor  ")});
    ASSERT_TRUE(padded);
    EXPECT_TRUE(padded->removed_entry);
    EXPECT_FALSE(padded->deleted_token);
    // Two rows carry the name at this point: the one marked revoked by hand and the third
    // connection's live one, which the padded disconnect left alone.
    EXPECT_EQ(revoke_named_tokens(f.ctx().db, "Cursor"), 2u);
}

TEST(Sidecar, LookupBesideTheExecutableThenInBinaries) {
    struct Case {
        std::vector<std::string> files;  // under the executable's folder
        bool dev;
        std::string expected;  // "" for none
    };
    // The plain name beside the executable wins over the one with the platform suffix in binaries.
    // The two builds never stand in for each other: the third row matters because
    // "tarnlex-mcp-dev-..." also begins with "tarnlex-mcp-", so a plain prefix match would hand
    // the dev binary to the other build.
    const std::vector<Case> cases = {
        {{"tarnlex-mcp", "binaries/tarnlex-mcp-x86_64-unknown-linux-gnu"}, false, "tarnlex-mcp"},
        {{"binaries/tarnlex-mcp-x86_64-unknown-linux-gnu"}, false, "binaries/tarnlex-mcp-x86_64-unknown-linux-gnu"},
        {{"binaries/tarnlex-mcp-dev-x86_64-unknown-linux-gnu"}, false, ""},
        {{"binaries/tarnlex-mcp-dev-x86_64-unknown-linux-gnu"}, true, "binaries/tarnlex-mcp-dev-x86_64-unknown-linux-gnu"},
        {{"tarnlex-mcp"}, true, ""},
        {{"tarnlex-mcp-dev"}, true, "tarnlex-mcp-dev"},
        {{}, false, ""},
    };
    for (const auto& c : cases) {
        tarnlex::testing::TempDir dir;
        // Empty files are enough, as the lookup goes by name and place.
        for (const auto& file : c.files) write_file(dir / file, "");
        auto found = resolve_sidecar_path(dir.path(), c.dev);
        EXPECT_EQ(found ? fs::relative(*found, dir.path()).string() : "", c.expected);
    }
    // Without a known executable folder there is nowhere to look, and the answer is none rather
    // than an error.
    EXPECT_FALSE(resolve_sidecar_path(std::nullopt, false));

    IntegrationFixture f;
    // With the binary gone, connecting must stop with the message for the user and leave no token,
    // because no entry would ever carry it.
    fs::remove(f.sidecar());
    auto missing = integrate(f.ctx(), Client::Cursor, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "未找到 tarnlex-mcp sidecar 二进制（dev 模式请先跑 `node scripts/build-tarnlex-mcp.cjs `）");
    EXPECT_TRUE(f.tokens_named("Cursor").empty());
    // The info still names the entry and the flavor when no binary is found; the missing path
    // becomes an empty string, not null.
    const auto info = to_json(sidecar_info(f.ctx()));
    EXPECT_EQ(info["path"], "");
    EXPECT_EQ(info["exists"], false);
    EXPECT_EQ(info["entryName"], "tarnlex");
    EXPECT_EQ(info["flavor"], "prod");
}

// The starting file mixes a comment, a top-level setting, our old entry and two foreign ones, so
// one connect shows what is replaced and what is kept.
TEST(Codex, EntryReplacesOursKeepsTheRestAndABadFileStays) {
    IntegrationFixture f;
    const auto config = f.ctx().codex_home / "config.toml";
    write_file(config,
               "# my settings\nmodel = \"gpt-5\"\n\n[mcp_servers.tarnlex]\ncommand = \"old\"\nargs = [\"x\"]\nmine = 1\n\n"
               "[mcp_servers.other]\ncommand = \"o\"\n\n[mcp_servers.tarnlex-dev]\ncommand = \"d\"\n");
    auto done = integrate(f.ctx(), Client::Codex, {});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->config_path, config.string());
    auto text = read_file(config);
    // Looked for in the raw text because the parser drops comments, so the parsed document could
    // not show the loss.
    EXPECT_NE(text.find("# my settings"), std::string::npos) << text;
    auto doc = toml::parse(text);
    EXPECT_EQ(doc["model"].value_or(std::string()), "gpt-5");
    EXPECT_EQ(doc["mcp_servers"]["other"]["command"].value_or(std::string()), "o");
    const auto* ours = doc["mcp_servers"]["tarnlex"].as_table();
    ASSERT_TRUE(ours);
    // Two members, command and env: the old args and "mine" are gone, so the entry is replaced as
    // a whole and not merged.
    EXPECT_EQ(ours->size(), 2u);
    EXPECT_EQ((*ours)["command"].value_or(std::string()), f.sidecar().string());
    const auto token = (*ours)["env"]["TARNLEX_TOKEN"].value_or(std::string());
    EXPECT_EQ((*ours)["env"]["TARNLEX_RPC_ENDPOINT"].value_or(std::string()), f.ctx().endpoint_file.string());
    EXPECT_TRUE(f.token_live(token));
    // The default instance's home is ~/.codex: the other build's entry stays there.
    EXPECT_TRUE(doc["mcp_servers"]["tarnlex-dev"].as_table());
    // Only the start of the backup's name is fixed, so the folder is searched for it.
    bool backup = false;
    for (const auto& item : fs::directory_iterator(f.ctx().codex_home))
        backup |= item.path().filename().string().starts_with("config.toml.bak.");
    EXPECT_TRUE(backup);

    // An unclosed string makes the whole file unreadable. Connect and disconnect both refuse it,
    // and the token from the first connect must survive both, since the entry that used it may be
    // restored by hand.
    const std::string broken = "model = \"gpt-5\n[mcp_servers";
    write_file(config, broken);
    auto refused = integrate(f.ctx(), Client::Codex, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("解析 config.toml: ")) << refused.error();
    EXPECT_EQ(read_file(config), broken);
    EXPECT_TRUE(f.token_live(token));
    EXPECT_FALSE(disconnect(f.ctx(), Client::Codex, {}));
    EXPECT_TRUE(f.token_live(token));
}

TEST(Codex, AnInstanceHomeLosesTheOtherBuildsEntryAndDisconnectKeepsIt) {
    IntegrationFixture f;
    // Any home other than ~/.codex counts as an instance's own. It is set before the first call
    // because the config path is derived from it.
    f.ctx().codex_home = f.home() / ".codex-instance-2";
    const auto config = f.ctx().codex_home / "config.toml";
    write_file(config, "[mcp_servers.tarnlex-dev]\ncommand = \"d\"\n[mcp_servers.keep]\ncommand = \"k\"\n");
    ASSERT_TRUE(integrate(f.ctx(), Client::Codex, {}));
    auto doc = toml::parse(read_file(config));
    // Here connecting takes out the other build's entry, the opposite of the default home in the
    // test above, while unrelated servers stay.
    EXPECT_FALSE(doc["mcp_servers"]["tarnlex-dev"].as_table());
    EXPECT_TRUE(doc["mcp_servers"]["tarnlex"].as_table());
    auto gone = disconnect(f.ctx(), Client::Codex, {});
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->removed_entry);
    doc = toml::parse(read_file(config));
    EXPECT_FALSE(doc["mcp_servers"]["tarnlex"].as_table());
    EXPECT_TRUE(doc["mcp_servers"]["keep"].as_table());

    const auto untouched = read_file(config);
    auto again = disconnect(f.ctx(), Client::Codex, {});
    ASSERT_TRUE(again);
    // A second disconnect finds nothing of ours and must not rewrite the file, not even to
    // reformat it.
    EXPECT_FALSE(again->removed_entry);
    EXPECT_EQ(read_file(config), untouched);
}

TEST(ClaudeCode, ScopesTransportsAndTheOtherBuildsEntry) {
    IntegrationFixture f;
    const auto project = f.home() / "proj";
    fs::create_directories(project);
    // The transport is matched exactly: "HTTP" in capitals is not taken as "http", so the entry
    // becomes a stdio one, as the probe below shows. No endpoint needs to run for that.
    auto project_done = integrate_claude_code(f.ctx(), {"project", project.string(), {}, {}, {}, std::string("HTTP")});
    ASSERT_TRUE(project_done) << project_done.error();
    auto probe = check_json_entry(project / ".mcp.json", "mcpServers", "tarnlex");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->transport, "stdio");

    struct Refusal {
        ClaudeCodeIntegrationInput input;
        std::string error;
    };
    // A project scope without a path, a scope name that is not known, and HTTP while no endpoint
    // is published. Each message is compared in full because the user sees it.
    const std::vector<Refusal> refusals = {
        {{"project", std::nullopt, {}, {}, {}, {}}, "参数无效: project 作用域必须传 project_path"},
        {{"local", std::nullopt, {}, {}, {}, {}}, "参数无效: 未知作用域 local"},
        {{"user", std::nullopt, {}, {}, {}, std::string("http")},
         "MCP 端点尚未启动，无法用 HTTP 方式接入（请稍后重试；若持续如此，看应用日志里 mcp_host 的启动告警）"},
    };
    // The slots are reached through a free function and not the fixture, so they are cleared
    // first; a published endpoint would let the third refusal succeed.
    mcp_host::endpoint_slots().unpublish();
    for (const auto& r : refusals) {
        auto refused = integrate_claude_code(f.ctx(), r.input);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), r.error);
        // The one token is from the project connect above. A refusal must neither add a token nor
        // replace that one.
        EXPECT_EQ(f.tokens_named("Claude Code").size(), 1u);
    }
    // A refused disconnect has to stop before the token is deleted, or the project's entry would
    // stay in its file with a dead token.
    EXPECT_EQ(disconnect_claude_code(f.ctx(), {"project", std::nullopt, {}}).error(),
              "参数无效: project 作用域必须传 project_path");
    EXPECT_EQ(f.tokens_named("Claude Code").size(), 1u);

    // HTTP on the running endpoint's port, in the folder CLAUDE_CONFIG_DIR names, where the other
    // build's entry is taken out.
    f.ctx().claude_config_env = f.home() / "claude-instance";
    write_file(*f.ctx().claude_config_env / ".claude.json", R"({"mcpServers":{"tarnlex-dev":{"command":"d"}},"numStartups":3})");
    mcp_host::endpoint_slots().publish({mcp_host::rpc_url_of(47999), 47999});
    auto http = integrate_claude_code(f.ctx(), {"user", std::nullopt, {}, {}, {}, std::string("http")});
    // Cleared before the assertion below: a failed ASSERT returns from the test at once and would
    // leave the endpoint published for later tests.
    mcp_host::endpoint_slots().unpublish();
    ASSERT_TRUE(http) << http.error();
    // The replaced token is the project connect's. Both scopes use the name "Claude Code", so the
    // name and not the file decides what is replaced.
    EXPECT_EQ(http->replaced_count, 1u);
    const auto user_file = *f.ctx().claude_config_env / ".claude.json";
    EXPECT_EQ(http->config_path, user_file.string());
    auto doc = nlohmann::json::parse(read_file(user_file));
    EXPECT_EQ(doc["numStartups"], 3);
    EXPECT_FALSE(doc["mcpServers"].contains("tarnlex-dev"));
    EXPECT_EQ(doc["mcpServers"]["tarnlex"]["url"], "http://127.0.0.1:47999/mcp");
    EXPECT_EQ(doc["mcpServers"]["tarnlex"]["type"], "http");
    const std::string header = doc["mcpServers"]["tarnlex"]["headers"]["Authorization"];
    // "Bearer " is seven characters, so the rest of the header is the token itself.
    EXPECT_TRUE(f.token_live(header.substr(7)));

    // The token in the file dies with the run: each bind of the endpoint (a start, or a move to
    // another port) rewrites the entry with a token of this run, and the exit revokes it, so
    // whoever holds the port while the application is stopped gets a token that opens nothing.
    auto entry_token = [&] {
        auto now = nlohmann::json::parse(read_file(user_file));
        EXPECT_EQ(now["numStartups"], 3);
        return now["mcpServers"]["tarnlex"]["headers"]["Authorization"].get<std::string>().substr(7);
    };
    const std::string first = header.substr(7);
    // The count is of revoked tokens. The file itself keeps the dead token until the next renewal.
    EXPECT_EQ(revoke_http_entry_tokens(f.ctx().db, "tarnlex"), 1u);  // a clean exit
    EXPECT_FALSE(f.token_live(first));
    // The port is the same, so only the token changes. Skipping the rewrite because the address
    // already fits would leave the client with the token revoked above.
    EXPECT_EQ(renew_http_entries(f.ctx().db, "tarnlex", 47999), 1u);  // the next start, same port
    const std::string second = entry_token();
    EXPECT_NE(second, first);
    EXPECT_TRUE(f.token_live(second));
    EXPECT_FALSE(f.token_live(first));
    // No revoke came before this one, so the renewal itself must end the second token while it
    // writes the third and the new port.
    EXPECT_EQ(renew_http_entries(f.ctx().db, "tarnlex", 47801), 1u);  // a start without a clean exit, another port
    const std::string third = entry_token();
    EXPECT_EQ(nlohmann::json::parse(read_file(user_file))["mcpServers"]["tarnlex"]["url"], "http://127.0.0.1:47801/mcp");
    EXPECT_TRUE(f.token_live(third));
    EXPECT_FALSE(f.token_live(second));
    EXPECT_EQ(f.tokens_named("Claude Code").size(), 1u) << "one row: the successor takes the old one's place";

    auto gone = disconnect_claude_code(f.ctx(), {"user", std::nullopt, {}});
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->removed_entry);
    EXPECT_TRUE(gone->deleted_token);
    EXPECT_FALSE(f.token_live(third));
    // Both counts are zero since the disconnect removed the entry and its token: a later start
    // must not bring the connection back.
    EXPECT_EQ(renew_http_entries(f.ctx().db, "tarnlex", 47802), 0u);
    EXPECT_EQ(revoke_http_entry_tokens(f.ctx().db, "tarnlex"), 0u);
}

// Only our own HTTP entries in remembered files move and take a new token; one the user pointed
// elsewhere, or turned into another kind, is theirs, and its file is forgotten.
TEST(ClaudeCodeIntegration, HttpEntriesFollowTheEndpointsPort) {
    IntegrationFixture f;
    const auto project = f.home() / "proj";
    const auto file = project / ".mcp.json";
    struct Case {
        const char* name;
        std::string entry;      // the entry as the file holds it when the endpoint moves
        std::string url_after;  // empty: the entry is left as it was
    };
    // Our entry is known by a loopback host, the /mcp path and the lack of a command. The
    // localhost row is ours too and is rewritten with 127.0.0.1. Another host, another path, or a
    // command beside the address makes the entry the user's own.
    const Case cases[] = {
        {"ours", R"({"type":"http","url":"http://127.0.0.1:47800/mcp","headers":{"Authorization":"Bearer t"}})", "http://127.0.0.1:47805/mcp"},
        {"localhost", R"({"type":"http","url":"http://localhost:47800/mcp","headers":{}})", "http://127.0.0.1:47805/mcp"},
        {"elsewhere", R"({"type":"http","url":"http://10.0.0.2:47800/mcp"})", ""},
        {"another path", R"({"type":"http","url":"http://127.0.0.1:47800/other"})", ""},
        {"stdio now", R"({"command":"/bin/tarnlex-mcp","url":"http://127.0.0.1:47800/mcp"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The "other" server has the same address as ours, so a renewal that went by address alone
        // would be caught here.
        write_file(file, std::string(R"({"mcpServers":{"tarnlex":)") + c.entry + R"(,"other":{"type":"http","url":"http://127.0.0.1:47800/mcp"}}})");
        // Renewal visits only remembered files. The file is noted again in each round because a
        // round with a user's entry ends with it forgotten.
        note_http_entry_file(f.ctx().db, file, true);
        EXPECT_EQ(renew_http_entries(f.ctx().db, "tarnlex", 47805), c.url_after.empty() ? 0u : 1u);
        auto doc = nlohmann::json::parse(read_file(file));
        auto before = nlohmann::json::parse(c.entry);
        EXPECT_EQ(doc["mcpServers"]["tarnlex"]["url"], c.url_after.empty() ? before["url"].get<std::string>() : c.url_after);
        if (!c.url_after.empty()) {
            // The token must be a live one whatever the file held before: "Bearer t" in the first
            // row, no header at all in the second.
            const std::string renewed = doc["mcpServers"]["tarnlex"]["headers"]["Authorization"];
            EXPECT_TRUE(f.token_live(renewed.substr(7)));
        }
        EXPECT_EQ(doc["mcpServers"]["other"]["url"], "http://127.0.0.1:47800/mcp") << "not ours";
        // A file whose entry is the user's is forgotten: moving again touches nothing.
        if (c.url_after.empty()) {
            // This entry would count as ours and be renewed if the file were still remembered, so
            // a count of zero can only mean that it was forgotten.
            write_file(file, std::string(R"({"mcpServers":{"tarnlex":{"type":"http","url":"http://127.0.0.1:1/mcp"}}})"));
            EXPECT_EQ(renew_http_entries(f.ctx().db, "tarnlex", 47806), 0u);
        }
    }
    std::filesystem::remove(file);
    // Noted after the removal, so the renewal meets a remembered path with no file behind it and
    // has to pass over it without failing.
    note_http_entry_file(f.ctx().db, file, true);
    EXPECT_EQ(renew_http_entries(f.ctx().db, "tarnlex", 47807), 0u) << "a file that is gone is forgotten";
}

TEST(CodexSessionOverride, OnlyForAGoodIdAndAnStdioEntry) {
    tarnlex::testing::TempDir home;
    write_file(home / "config.toml", "[mcp_servers.tarnlex]\ncommand = \"/bin/tarnlex-mcp\"\n");
    // Sixty-four characters is the longest id accepted; the row with one more must be refused.
    const std::string id64(64, 'a');
    struct Case {
        std::string id;
        bool expected;
    };
    // Spaces around the id are trimmed first, so " ab-C_9 " passes as "ab-C_9" and a blank id
    // counts as empty. Letters, digits, hyphen and underscore pass; a dot and a letter outside
    // ASCII do not.
    for (const auto& c : std::vector<Case>{{" ab-C_9 ", true}, {id64, true}, {id64 + "a", false}, {"a.b", false},
                                           {"", false}, {"   ", false}, {"é", false}}) {
        auto o = codex_session_override(home.path(), false, c.id);
        EXPECT_EQ(o.has_value(), c.expected) << c.id;
        if (o) {
            EXPECT_EQ(o->key, "mcp_servers.tarnlex.env.TARNLEX_SESSION_ID");
            EXPECT_EQ(o->value, core::trim(c.id));
        }
    }
    // The id is good, but the file has only the "tarnlex" entry, so asking for the other build
    // finds nothing to override.
    EXPECT_FALSE(codex_session_override(home.path(), true, "abc"));
    // An entry with a url starts no process, so an environment variable set on it would reach
    // nobody.
    write_file(home / "config.toml", "[mcp_servers.tarnlex]\nurl = \"http://127.0.0.1:1/mcp\"\n");
    EXPECT_FALSE(codex_session_override(home.path(), false, "abc"));
}

TEST(EntryProbes, EveryDialectReadsBack) {
    struct Case {
        const char* entry;
        EntryProbe expected;
    };
    // The command may be an object with its own env, or an array whose first element is the
    // program. A type of "sse" counts as http even without a url. The Authorization name is
    // matched in any letter case, and its value with or without "Bearer ". Members of the wrong
    // type, such as a number for the command or token, are read as absent, so the entry is
    // unknown.
    const std::vector<Case> cases = {
        {R"({"command":{"path":"/p","args":[],"env":{"TARNLEX_TOKEN":"t","TARNLEX_RPC_ENDPOINT":"/e"}}})",
         {"stdio", "/p", std::nullopt, "t", "/e"}},
        {R"({"type":"local","command":["/p","x"],"environment":{"TARNLEX_TOKEN":"t"}})", {"stdio", "/p", std::nullopt, "t", std::nullopt}},
        {R"({"type":"sse"})", {"http", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"url":"http://h:1/mcp","headers":{"Authorization":"Bearer abc"}})", {"http", std::nullopt, "http://h:1/mcp", "abc", std::nullopt}},
        {R"({"url":"u","headers":{"authorization":"abc"}})", {"http", std::nullopt, "u", "abc", std::nullopt}},
        {R"({"command":7,"env":{"TARNLEX_TOKEN":1}})", {"unknown", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto p = inspect_entry(nlohmann::json::parse(c.entry));
        EXPECT_EQ(p.transport, c.expected.transport) << c.entry;
        EXPECT_EQ(p.command, c.expected.command) << c.entry;
        EXPECT_EQ(p.url, c.expected.url) << c.entry;
        EXPECT_EQ(p.token, c.expected.token) << c.entry;
        EXPECT_EQ(p.endpoint, c.expected.endpoint) << c.entry;
    }
    mcp_servers::ServerRow blank;
    // A command of nothing but spaces counts as none, so the row is not taken for a stdio server.
    blank.command = "  ";
    EXPECT_EQ(classify_entry(blank).transport, "unknown");
    mcp_servers::ServerRow remote;
    remote.url = "http://h/mcp";
    remote.headers = {{"Authorization", "Bearer z"}};
    EXPECT_EQ(classify_entry(remote).token, "z");
    // The same row read by the grok variant is unknown, although classify_entry finds its token:
    // the two readers are not interchangeable.
    EXPECT_EQ(classify_grok_entry(remote).transport, "unknown");
}

}  // namespace
}  // namespace tarnlex::integration

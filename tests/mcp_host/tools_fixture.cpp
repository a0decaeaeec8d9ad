/*
 * Runs tools through a live HTTP server, so that a test covers routing, token checks and JSON
 * encoding as well as the tool. The constructor redirects the home directory to a temporary one
 * and starts the server on the host's state. Tests then seed rows and transcript files directly,
 * bypassing the service, and send a request whose reply envelope is returned whole or reduced to
 * its data.
 */
#include "mcp_host/tools_fixture.h"

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "mcp_host/mcp_service.h"
#include "secrets/digest.h"
#include "support/raw_http.h"
#include "transcripts/location.h"

namespace tarnlex::mcp_host::testing {

using nlohmann::json;

// Members are initialised in the order the header declares them, not in the order of this list:
// home has to come before the members that read its path, and host before port_.
ToolsFixture::ToolsFixture()
    : claude_dir(home.path() / ".claude"),
      home_env_("HOME", home.path().c_str()),
      claude_env_("CLAUDE_CONFIG_DIR", nullptr),
      port_(host.serve_routes(std::string(kToolsInstallToken), std::make_shared<McpService>(host.state, "tarnlex"))) {
    std::filesystem::create_directories(claude_dir / "projects");
}

json ToolsFixture::call(const std::string& tool, const json& args, const std::optional<std::string>& caller,
                        const std::string& token) {
    json body = {{"tool", tool}, {"args", args}, {"source", "tool-test"}};
    // Without a caller the key is left out, not sent as null.
    if (caller) body["caller_session_id"] = *caller;
    tarnlex::testing::RawHttpClient client(port_);
    auto reply = client.request("POST", "/mcp-rpc", {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                                core::dump_json(body));
    // ASSERT_TRUE needs a void function, so the failure is recorded here and the early return
    // keeps the missing reply from being read.
    EXPECT_TRUE(reply);
    if (!reply) return nullptr;
    EXPECT_EQ(reply->status, 200) << reply->body;
    return core::parse_json(reply->body);
}

json ToolsFixture::data(const std::string& tool, const json& args, const std::optional<std::string>& caller) {
    json envelope = call(tool, args, caller);
    // A missing "ok" counts as false, and the message shows the whole envelope.
    EXPECT_EQ(envelope.value("ok", false), true) << tool << " " << args.dump() << ": " << envelope.dump();
    return envelope.value("data", json());
}

void ToolsFixture::session(const Row& r) {
    // Parameters are bound as text, so a missing value travels as the byte 1, which NULLIF turns
    // back into NULL. An empty string thus stays an empty string. Only deleted_at uses '' as its
    // marker.
    auto opt = [](const std::optional<std::string>& text) { return text.value_or("\x01"); };
    host.exec("INSERT INTO sessions (id, title, project_path, updated_at, is_favorite, claude_session_id, last_message, model, "
              "provider_id, deleted_at, workspace_id, effort, color, status) VALUES (?1, ?2, NULLIF(?3, char(1)), ?4, ?5, "
              "NULLIF(?6, char(1)), NULLIF(?7, char(1)), ?8, ?9, NULLIF(?10, ''), ?11, NULLIF(?12, char(1)), "
              "NULLIF(?13, char(1)), 'closed')",
              {r.id, r.title, opt(r.project), r.updated_at, r.favorite ? "1" : "0", opt(r.claude_session_id), opt(r.last_message),
               r.model, r.provider, r.trashed ? "2025-06-02 00:00:00" : "", r.workspace, opt(r.effort), opt(r.color)});
}

void ToolsFixture::recent_project(const std::string& path, const std::string& last_used, int use_count) {
    host.exec("INSERT INTO recent_projects (path, last_used, use_count, workspace_id) VALUES (?1, ?2, ?3, 'local')",
              {path, last_used, std::to_string(use_count)});
}

std::string ToolsFixture::scoped_token(const std::vector<std::string>& workspaces) {
    // For local and remote:h1 this gives "scoped-token-2-local". Lists of equal size with the same
    // first entry share a token and a row id, so one test should use lists that differ there.
    const std::string token = "scoped-token-" + std::to_string(workspaces.size()) + "-" + (workspaces.empty() ? "" : workspaces[0]);
    // An empty list is stored as [], not as NULL.
    host.exec("INSERT INTO mcp_tokens (id, name, token_hash, scope_workspace_ids, revoked) VALUES (?1, ?1, ?2, ?3, 0)",
              {token, secrets::sha256_hex(token), json(workspaces).dump()});
    return token;
}

std::filesystem::path ToolsFixture::transcript(const std::filesystem::path& claude, const std::string& project,
                                               const std::string& cli_session_id, const std::vector<json>& lines,
                                               const std::string& raw_tail) {
    std::string text;
    for (const auto& line : lines) text += line.dump() + "\n";
    // The tail is added as is, without a line end, so a test can finish the file with a broken or
    // half-written line.
    text += raw_tail;
    auto file = claude / "projects" / transcripts::claude_sessions::encode_project_dir(project) / (cli_session_id + ".jsonl");
    tarnlex::testing::write_file(file, text);
    return file;
}

}  // namespace tarnlex::mcp_host::testing

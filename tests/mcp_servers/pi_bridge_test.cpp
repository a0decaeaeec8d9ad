// Pi's bridge: what install writes, and the script itself run under node (compiled with typescript
// from npm) by a host recording registerTool, against stub stdio and streamable-HTTP servers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "mcp_servers/pi/bridge.h"
#include "support/http_stub.h"
#include "support/npm_tools.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"
#include "support/paths.h"

namespace tarnlex::mcp_servers::pi {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// Checks the Pi bridge first as files, then as a running program. The install test compares the
// written script and endpoint file with what is expected. The node tests install the bridge in
// SetUp, write a server list beside it, and let a fake host load the script, call tools and print
// a JSON report. The servers behind it are a stdio stub, an in-process event-stream stub and a
// port that never answers, so successes and failures meet in one run. Everything lives in the
// temporary agent directory.
class PiBridge : public ::testing::Test {
protected:
    tarnlex::testing::TempDir agent_;
    tarnlex::testing::ScopedToolHome agent_env_{"PI_CODING_AGENT_DIR", agent_.path().c_str()};
};

TEST_F(PiBridge, InstallWritesTheScriptAndOneOwnerOnlyEndpointEntry) {
    // The first install uses another token and name, so the second one shows that the endpoint
    // file is replaced and not appended to.
    ASSERT_TRUE(install_pi_bridge("/opt/tarnlex-mcp", "tok-1", "tarnlex", "/run/ep.json"));
    const auto script = install_pi_bridge("/opt/tarnlex-mcp", "tok-2", "tarnlex-dev", "/run/ep.json");
    ASSERT_TRUE(script) << script.error();
    EXPECT_EQ(*script, (agent_.path() / "extensions" / "tarnlex-mcp-bridge.ts").string());
    EXPECT_EQ(read_file(*script), pi_bridge_script());
    const auto endpoint = agent_.path() / "tarnlex-mcp-bridge.json";
    EXPECT_EQ(read_file(endpoint), R"({
  "servers": [
    {
      "args": [],
      "command": "/opt/tarnlex-mcp",
      "env": {
        "TARNLEX_RPC_ENDPOINT": "/run/ep.json",
        "TARNLEX_TOKEN": "tok-2"
      },
      "name": "tarnlex-dev"
    }
  ]
}
)");
    EXPECT_EQ(tarnlex::testing::mode_of(endpoint) & 0777, 0600u);
}

// A loopback port that takes connections into its backlog and never answers.
class SilentListener {
public:
    // Port 0 lets the kernel pick a free port, which getsockname then reads back. Nobody calls
    // accept, yet the kernel completes connections into the backlog, so a client connects and then
    // waits for an answer that does not come. That produces a timeout, where a closed port would
    // refuse at once.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Passed to getsockname by pointer as well, which takes the buffer size from it and writes
        // the address size back.
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd_, 8) == 0)
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// An MCP server answering every request as an event stream and never giving a session id.
tarnlex::testing::StubResponse event_stream_server(const tarnlex::testing::StubRequest& request) {
    const auto message = core::parse_json_or_throw(request.body);
    // A message without an id is a notification: it gets 202 and an empty body, because JSON-RPC
    // allows no reply to it.
    if (!message.contains("id")) return {202, "", {}};
    json result;
    const auto method = message["method"].get<std::string>();
    // Whatever is neither initialize nor tools/list is answered as a tool call that echoes its
    // arguments, so {"q":1} comes back as the text found {"q":1}.
    if (method == "initialize") result = {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}};
    else if (method == "tools/list") result = {{"tools", json::array({{{"name", "lookup"}, {"description", ""}}})}};
    else result = {{"content", json::array({{{"type", "text"}, {"text", "found " + core::dump_json(message["params"]["arguments"])}}})}};
    const json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}};
    // The empty line after the data ends the event; without it an event-stream reader would keep
    // waiting for the rest.
    return {200, "event: message\ndata: " + core::dump_json(answer) + "\n\n", {{"content-type", "text/event-stream"}}};
}

// The report is null when the process could not be run or its output was not JSON. The log then
// holds the reason or the raw output, which is why the tests print it on failure.
struct HostRun {
    json report;
    std::string log;
};

class PiBridgeUnderNode : public PiBridge {
protected:
    void SetUp() override {
        auto installed = tarnlex::testing::ensure_npm_packages("npm-typescript", {"typescript@5"});
        // A skip reason means that the packages cannot be had here and ends the test as skipped,
        // while a failed installation is a test failure.
        if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
        ASSERT_TRUE(installed.ok) << installed.failure;
        stub_ = agent_.path() / "stub_stdio_server.mjs";
        fs::copy_file(::tarnlex::testing::fixtures_dir() / "mcp_host" / "stub_stdio_server.mjs", stub_);
        // The stub is launched by its own path further down, without node in front, so the copy
        // needs the execute bit.
        fs::permissions(stub_, fs::perms::owner_all);
        // The application's own entry runs the stub directly; its tools are named after the token.
        ASSERT_TRUE(install_pi_bridge(stub_, "app", "tarnlex", "/run/ep.json"));
    }

    // The mode argument becomes the prefix of the stub's tool names, and the bridge puts the
    // server name before that: server "local" in mode "local" gives local__local-echo. The mode
    // --silent makes the stub leave initialize unanswered.
    json stdio(const std::string& name, const std::string& mode) const {
        return {{"name", name}, {"command", "node"}, {"args", {stub_.string(), mode}}};
    }

    HostRun run_host(const json& calls) const {
        // Long enough for a node server to start on a loaded machine, short enough for the silent ones.
        const json limits = {{"stdioRequestMs", 5000}, {"httpInitializeMs", 3000}, {"httpNotificationMs", 3000},
                             {"httpRequestMs", 20000}};
        auto cmd = core::hidden_command("node");
        cmd.args = {(::tarnlex::testing::fixtures_dir() / "mcp_host" / "fake_pi_host.mjs").string(),
                    (tarnlex::testing::npm_prefix_dir("npm-typescript") / "lib" / "node_modules" / "typescript").string(),
                    (agent_.path() / "extensions" / "tarnlex-mcp-bridge.ts").string(), agent_.path().string(),
                    core::dump_json(limits), core::dump_json(calls)};
        // The two minutes bound the whole host run, well above the limits on single requests, so a
        // bridge that hangs cannot block the suite.
        auto out = core::run_hidden(cmd, 120s);
        if (!out) return {json(), "run failed: " + out.error().message};
        auto report = core::parse_json(out->stdout_data);
        return {report.is_discarded() ? json() : report, out->stdout_data + out->stderr_data};
    }

    fs::path stub_;
};

TEST_F(PiBridgeUnderNode, RegistersEnabledServersInOrderAndSkipsFailingOnes) {
    tarnlex::testing::HttpStub events(event_stream_server);
    SilentListener silent;
    json servers = json::array();
    servers.push_back(stdio("tarnlex", "user"));  // the application's entry has this name
    servers.push_back(stdio("off", "off"));
    servers.back()["disabled"] = true;
    // An entry without a name must not contribute tools to the list checked below.
    servers.push_back({{"command", "node"}, {"args", {stub_.string(), "nameless"}}});
    // The next three fail in different ways: a process that starts but stays mute, a program that
    // does not exist, and a port that accepts and then says nothing.
    servers.push_back(stdio("quiet", "--silent"));
    servers.push_back({{"name", "absent"}, {"command", "/nonexistent/tool"}});
    servers.push_back({{"name", "hung"}, {"serverType", "http"}, {"url", silent.url()}});
    servers.push_back({{"name", "events"},
                       {"serverType", "sse"},
                       {"url", events.base_url() + "/mcp"},
                       {"headers", {{"Authorization", "Bearer t"}}}});
    servers.push_back(stdio("local", "local"));
    write_file(agent_.path() / "pi-mcp-servers.json", core::dump_json(json{{"servers", servers}, {"note", "mine"}}));

    // Each call is a pair of tool name and arguments. The arrays are spelled out because nlohmann
    // would turn a braced list of pairs that begin with strings into an object.
    const auto run = run_host(json::array({json::array({"local__local-echo", {{"text", "hi"}}}),
                                           json::array({"local__local-bare", nullptr}),
                                           json::array({"events__lookup", {{"q", 1}}})}));
    ASSERT_TRUE(run.report.is_object()) << run.log;

    std::map<std::string, json> tools;
    // Indexing by name sorts the tools, so the comparison below checks which ones exist and not
    // when they were registered.
    for (const auto& tool : run.report["tools"]) tools[tool["name"]] = tool;
    std::vector<std::string> names;
    for (const auto& [name, tool] : tools) names.push_back(name);
    // The names tarnlex__app-* show that the entry from install won over the listed one of the
    // same name, whose tools would be called tarnlex__user-*.
    EXPECT_EQ(names, (std::vector<std::string>{"events__lookup", "local__local-bare", "local__local-echo",
                                               "tarnlex__app-bare", "tarnlex__app-echo"}))
        << run.log;
    EXPECT_EQ(tools["local__local-echo"]["description"], "Echoes its text");
    EXPECT_EQ(tools["local__local-echo"]["parameters"]["properties"]["text"]["type"], "string");
    EXPECT_EQ(tools["local__local-bare"]["description"], "local-bare");
    EXPECT_EQ(tools["local__local-bare"]["parameters"], core::parse_json_or_throw(R"({"type":"object","properties":{}})"));
    // The stub sends an empty description for lookup, and the bridge fills in the tool's own name,
    // without the server prefix.
    EXPECT_EQ(tools["events__lookup"]["description"], "lookup");

    const auto& calls = run.report["calls"];
    ASSERT_EQ(calls.size(), 3u) << run.log;
    EXPECT_EQ(calls[0], core::parse_json_or_throw(R"({"content":[{"type":"text","text":"local-echo:{\"text\":\"hi\"}"}],"details":{}})"));
    // The j delimiter is needed because the expected text contains a closing parenthesis followed
    // by a quote, which would end a plain raw string. A result without content is reported to Pi
    // as this placeholder text.
    EXPECT_EQ(calls[1], core::parse_json_or_throw(R"j({"content":[{"type":"text","text":"(空响应)"}],"details":{}})j"));
    EXPECT_EQ(calls[2]["content"][0]["text"], R"(found {"q":1})");

    for (const char* line : {"[tarnlex-mcp] tarnlex(stdio): 已注册 2 个工具", "[tarnlex-mcp] tarnlex: 重名，已跳过后一条",
                             "[tarnlex-mcp] quiet(stdio) 桥接失败: initialize 超时",
                             "[tarnlex-mcp] absent(stdio) 桥接失败: spawn /nonexistent/tool ENOENT",
                             "[tarnlex-mcp] hung(http) 桥接失败: initialize 超时", "[tarnlex-mcp] events(sse): 已注册 1 个工具",
                             "[tarnlex-mcp] local(stdio): 已注册 2 个工具"})
        EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
    // A disabled server is passed over silently; log lines for a server put its type in
    // parentheses right after the name.
    EXPECT_EQ(run.log.find("off("), std::string::npos) << run.log;

    // The event-stream server got the handshake, its own headers and no session id.
    const auto requests = events.requests();
    // Three requests for the handshake and the listing, plus the one tool call.
    ASSERT_EQ(requests.size(), 4u);
    std::vector<std::string> methods;
    for (const auto& request : requests) {
        methods.push_back(core::parse_json_or_throw(request.body)["method"]);
        EXPECT_EQ(request.headers.at("authorization"), "Bearer t");
        EXPECT_EQ(request.headers.at("accept"), "application/json, text/event-stream");
        // The stub never hands out a session id, so the bridge must leave the header out and not
        // send an empty one.
        EXPECT_FALSE(request.headers.contains("mcp-session-id"));
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list", "tools/call"}));
    EXPECT_FALSE(core::parse_json_or_throw(requests[1].body).contains("params"));
}

TEST_F(PiBridgeUnderNode, NothingToLoadWhenBothListsAreUnusable) {
    // Overwrites the valid endpoint file from SetUp. One list is not JSON and the other holds an
    // object where an array belongs; the bridge must treat both as empty and still let the host
    // finish its report.
    write_file(agent_.path() / "tarnlex-mcp-bridge.json", "{ not json");
    write_file(agent_.path() / "pi-mcp-servers.json", R"({"servers": {"a": {}}})");
    const auto run = run_host(json::array());
    ASSERT_TRUE(run.report.is_object()) << run.log;
    EXPECT_TRUE(run.report["tools"].empty());
    EXPECT_NE(run.log.find("[tarnlex-mcp] 没有已启用的 MCP server，跳过"), std::string::npos) << run.log;
}

}  // namespace
}  // namespace tarnlex::mcp_servers::pi

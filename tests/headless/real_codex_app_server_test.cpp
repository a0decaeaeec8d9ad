// The real `codex app-server --stdio` from npm behind our service: its provider pointed at the
// Codex proxy and a loopback Chat Completions stub. The handshake, a thread, a turn whose answer
// arrives as coalesced delta batches, and its end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/child_env.h"
#include "core/json_utils.h"
#include "database/database.h"
#include "headless/codex/approvals.h"
#include "headless/codex/service.h"
#include "proxies/codex/proxy.h"
#include "support/eventually.h"
#include "support/http_stub.h"
#include "support/npm_tools.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/migrated_database.h"

namespace tarnlex::headless::codex {
namespace {

using nlohmann::json;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using namespace std::chrono_literals;

// One server-sent event holding a Chat Completions chunk; the blank line ends the event. The extra
// braces make choices an array of one object. A null finish_reason means that more chunks follow.
std::string sse(const json& delta, const json& finish = nullptr) {
    return "data: " + core::dump_json(json{{"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}) + "\n\n";
}

// The whole stream is built up front as one body: a chunk with the role, one per piece, the stop,
// a usage chunk with empty choices, then the end mark. Five pieces thus become five separate
// content deltas.
StubResponse streamed_text(const std::vector<std::string>& pieces) {
    std::string out = sse({{"role", "assistant"}, {"content", ""}});
    for (const auto& p : pieces) out += sse({{"content", p}});
    out += sse(json::object(), "stop") + "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":5}}\n\n" +
           "data: [DONE]\n\n";
    return StubResponse{200, out, {{"Content-Type", "text/event-stream"}}};
}

class RealCodexAppServer : public ::testing::Test {
protected:
    tarnlex::testing::TempDir home;
    std::filesystem::path codex_home = home / ".codex";
    std::filesystem::path work = home / "work";
    std::unique_ptr<HttpStub> stub;
    std::unique_ptr<proxies::codex::CodexChatProxy> proxy;
    // Events outlive a test while a connection's last thread lets go of its service.
    struct Recorder {
        // Held for each access to seen, because the service emits from its own threads while the
        // test polls.
        std::mutex mu;
        std::vector<std::pair<std::string, json>> seen;
    };
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<CodexAppServerService> svc;
    std::shared_ptr<database::Database> db;

    void SetUp() override {
        auto installed = tarnlex::testing::ensure_npm_tools();
        // A skip reason passes over the test, while a failed install without one is a failure.
        // TearDown runs in both cases, which is why it checks svc.
        if (!installed.skip_reason.empty()) GTEST_SKIP() << installed.skip_reason;
        ASSERT_TRUE(installed.ok) << installed.failure;
        std::filesystem::create_directories(codex_home);
        std::filesystem::create_directories(work);
    }
    void TearDown() override {
        if (svc) {
            // Taken before the shutdown, so that the end of that very process can be checked
            // afterwards. A missing or null pid is no number and skips the check.
            const auto pid = to_json(svc->status_snapshot())["pid"];
            svc->shutdown_on_exit();
            if (pid.is_number()) {
                EXPECT_TRUE(tarnlex::testing::eventually([&] { return ::kill(pid.get<int>(), 0) != 0; }));
            }
        }
        // These variables are set for the whole test process, so they are taken back before the
        // next test starts a child.
        for (const char* name : {"HOME", "STUB_CHAT_KEY"}) core::remove_child_env_var(name);
    }

    // The order matters: the proxy needs the stub's address, the config needs the proxy's port,
    // and the child's variables and config must be in place before the service starts it. A failed
    // ASSERT in here leaves only this helper, not the test that called it.
    void start(std::function<StubResponse(const StubRequest&)> answer, const std::string& extra_config = "") {
        stub = std::make_unique<HttpStub>(std::move(answer));
        const std::uint16_t port = tarnlex::testing::free_loopback_port();
        // The proxy takes an offset from 15700 instead of a port: for port 40000 it gets 24300.
        // The config below names the port itself, so both must come from the same number.
        proxy = std::make_unique<proxies::codex::CodexChatProxy>(static_cast<std::uint32_t>(port - 15700));
        ASSERT_TRUE(proxy->configure_and_start(stub->base_url() + "/v1"));
        tarnlex::testing::write_file(
            codex_home / "config.toml",
            fmt::format("model = \"stub-chat-model\"\nmodel_provider = \"stub\"\n{}\n[model_providers.stub]\nname = \"stub\"\n"
                        "base_url = \"http://127.0.0.1:{}/v1\"\nwire_api = \"responses\"\nenv_key = \"STUB_CHAT_KEY\"\n"
                        "request_max_retries = 0\nstream_max_retries = 0\n",
                        extra_config, port));
        // codex_home is the .codex folder under this HOME, so the child finds the config written
        // above and not that of the user running the test.
        core::set_child_env_var("HOME", home.path().string());
        core::set_child_env_var("STUB_CHAT_KEY", "sk-stub-0123456789");
        // Keeps keys and addresses from the developer's own environment away from the child; the
        // config names STUB_CHAT_KEY as its key variable.
        for (const char* name : {"OPENAI_API_KEY", "OPENAI_BASE_URL", "CODEX_API_KEY"}) core::remove_child_env_var(name);
        auto opened = ::tarnlex::testing::open_migrated_database(home / "sessions.db");
        ASSERT_TRUE(opened);
        db = *opened;
        AppServerDeps deps;
        deps.db = db;
        deps.custom_path = [] { return std::optional<std::string>((tarnlex::testing::npm_tools_dir() / "bin" / "codex").string()); };
        deps.proxy_env = [] { return core::EnvMap{}; };
        // Captures a share of the recorder and not the fixture, so a late event writes to a living
        // object even when the fixture is gone.
        deps.emit = [rec = rec](std::string_view name, json payload) {
            std::lock_guard lock(rec->mu);
            rec->seen.emplace_back(std::string(name), std::move(payload));
        };
        svc = std::make_shared<CodexAppServerService>(codex_home, deps);
        svc->start_background();
    }

    // The batch items of the current generation so far, in order.
    std::vector<json> items() {
        // The lock is held only while copying. Callers work on their own copy and may poll this
        // again and again while events keep arriving.
        std::lock_guard lock(rec->mu);
        std::vector<json> out;
        for (const auto& [name, payload] : rec->seen)
            if (name == "codex-appserver:batch")
                for (const auto& i : payload["items"]) out.push_back(i);
        return out;
    }
    bool saw_notification(const std::string& method) {
        for (const auto& i : items())
            if (i["type"] == "notification" && i["method"] == method) return true;
        return false;
    }
    std::string agent_text() {
        std::string text;
        // Joining the chunks makes the result independent of how the deltas were grouped: one
        // chunk or five give the same sentence.
        for (const auto& i : items())
            if (i["type"] == "delta" && i["chunk"]["kind"] == "agentMessage") text += i["chunk"]["text"].get<std::string>();
        return text;
    }
};

TEST_F(RealCodexAppServer, HandshakeThreadAndATurnOfCoalescedDeltas) {
    start([](const StubRequest&) { return streamed_text({"Hello", " from", " the", " stub", "."}); });
    auto thread = svc->request("thread/start", {{"cwd", work.string()}});
    ASSERT_TRUE(thread) << thread.error();
    const std::string id = (*thread)["thread"]["id"];
    const json status = to_json(svc->status_snapshot());
    EXPECT_TRUE(status["running"]);
    EXPECT_EQ(status["codexHomeEffective"], codex_home.string());
    EXPECT_TRUE(status["userAgent"].get<std::string>().find('/') != std::string::npos) << status["userAgent"];

    auto turn = svc->request("turn/start", {{"threadId", id}, {"input", {{{"type", "text"}, {"text", "say hello"}}}}});
    ASSERT_TRUE(turn) << turn.error();
    // The answer arrives as events after turn/start has returned, so the end of the turn has to be
    // waited for; on a timeout the items seen so far are printed.
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return saw_notification("turn/completed"); }, 120s)) << core::dump_json(json(items()));
    EXPECT_EQ(agent_text(), "Hello from the stub.");
    // Five deltas, fewer chunks: every chunk names its thread and item.
    std::size_t chunks = 0;
    for (const auto& i : items())
        if (i["type"] == "delta" && i["chunk"]["kind"] == "agentMessage") {
            ++chunks;
            EXPECT_EQ(i["chunk"]["threadId"], id);
        }
    // How many deltas share a chunk depends on timing, so only the lower bound is fixed. The
    // counter below is checked against the five pieces the stub sent, however they were grouped.
    EXPECT_GE(chunks, 1u);
    EXPECT_GE(to_json(svc->status_snapshot())["stats"]["deltasIn"].get<std::uint64_t>(), 5u);
    ASSERT_FALSE(stub->requests().empty());
}

// The command Codex is told to run in the n-th turn (1-based), by the shell function it offers.
json shell_call(const json& body, const std::string& command) {
    // The first tool with a known name decides, and each name has its own argument shape: shell
    // takes an argument list, shell_command a single line, exec_command a line under cmd. The
    // arguments are dumped to text because the API carries them as a JSON string, not an object.
    for (const auto& t : body.value("tools", json::array())) {
        const std::string name = t.contains("function") ? t["function"].value("name", "") : "";
        if (name == "shell") return {{"name", name}, {"arguments", core::dump_json(json{{"command", {"bash", "-lc", command}}})}};
        if (name == "shell_command") return {{"name", name}, {"arguments", core::dump_json(json{{"command", command}})}};
        // Asked to run outside the sandbox, so the policy puts it to us.
        if (name == "exec_command")
            return {{"name", name},
                    {"arguments", core::dump_json(json{{"cmd", command}, {"sandbox_permissions", "require_escalated"},
                                                       {"justification", "read the notes"}})}};
    }
    // Becomes a JSON null, which the caller tests for and answers with plain text.
    return nullptr;
}

// Keeps no state between requests: the turn is worked out from the history that Codex sends along
// each time.
StubResponse command_turns(const StubRequest& r, const std::vector<std::string>& commands) {
    const json body = core::parse_json(r.body);
    const auto& messages = body["messages"];
    // Codex adds context messages of its own: count the earlier tool calls instead of user turns.
    std::size_t users = 1;
    // Starts at 1 and adds one for each earlier tool call: the first request gives 1 and the first
    // command, and after one call the next turn gives 2 and the second command.
    for (const auto& m : messages) users += m.value("role", "") == "assistant" && m.contains("tool_calls");
    // A tool result in last place means the command was just dealt with, so the turn is closed
    // with text. Without this the stub would ask for another command and the turn would not end.
    if (!messages.empty() && messages.back().value("role", "") == "tool")
        return streamed_text({"Ran: ", messages.back().value("content", "").substr(0, 200)});
    // Past the end the last command is repeated: with three commands, 4 gives min(4, 3) - 1 = 2.
    // The list must not be empty.
    const json call = shell_call(body, commands.at(std::min(users, commands.size()) - 1));
    if (call.is_null()) return streamed_text({"no shell offered"});
    std::string out = sse({{"role", "assistant"}, {"tool_calls", {{{"index", 0}, {"id", "call_" + std::to_string(users)}, {"type", "function"},
                                                                    {"function", call}}}}}) +
                      sse(json::object(), "tool_calls") + "data: [DONE]\n\n";
    return StubResponse{200, out, {{"Content-Type", "text/event-stream"}}};
}

TEST_F(RealCodexAppServer, ApprovalsAskedAnsweredAndStandingRules) {
    // The word occurs in none of the commands, so finding it among the events later proves that
    // the file was really read.
    tarnlex::testing::write_file(work / "notes.txt", "PERIWINKLE\n");
    const std::vector<std::string> commands = {"cat notes.txt", "cat notes.txt", "cat notes.txt; echo chained"};
    start([&](const StubRequest& r) { return command_turns(r, commands); },
          "approval_policy = \"on-request\"\nsandbox_mode = \"workspace-write\"\n");
    auto thread = svc->request("thread/start", {{"cwd", work.string()}});
    ASSERT_TRUE(thread) << thread.error();
    const std::string id = (*thread)["thread"]["id"];
    auto turn = [&](const std::string& text) {
        auto r = svc->request("turn/start", {{"threadId", id}, {"input", {{{"type", "text"}, {"text", text}}}}});
        ASSERT_TRUE(r) << r.error();
    };
    // Requests in order of arrival, those answered by a rule included, so index 1 belongs to the
    // second command and index 2 to the third.
    auto requests = [&] {
        std::vector<json> out;
        for (const auto& i : items())
            if (i["type"] == "request") out.push_back(i);
        return out;
    };
    // Counts instead of asking whether one was seen: the three turns share a thread, and the end
    // of an earlier turn would satisfy a plain check.
    auto completed = [&] {
        std::size_t n = 0;
        for (const auto& i : items()) n += i["type"] == "notification" && i["method"] == "turn/completed";
        return n;
    };

    // Asked; a standing rule is made from it and it is allowed; it runs and its output reaches the turn.
    turn("read the notes");
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return !requests().empty(); }, 120s)) << core::dump_json(json(items()));
    const json first = requests()[0];
    EXPECT_TRUE(first["autoDecision"].is_null());
    EXPECT_EQ(first["approvalKind"], "commandExecutionDecision");
    // Codex runs every command through its shell ("/bin/bash -lc '…'"): a wrapper alone is never a
    // rule, so the rule names the whole command line.
    const std::string asked = first["params"]["command"];
    EXPECT_FALSE(create_approval_rule(*svc, *db, first["id"], codex_config::ApprovalDecision::Allow, std::nullopt, false));
    auto rule = create_approval_rule(*svc, *db, first["id"], codex_config::ApprovalDecision::Allow, asked, false);
    ASSERT_TRUE(rule) << rule.error() << " " << first.dump();
    // Making the rule does not stand in for an answer here: the request that is already waiting
    // gets its own decision.
    auto decided = approval_decide(*svc, first["id"], codex_config::ApprovalDecision::Allow, std::nullopt);
    ASSERT_TRUE(decided) << decided.error();
    EXPECT_EQ(decided->status, "sent");
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return completed() >= 1; }, 120s));
    EXPECT_NE(core::dump_json(json(items())).find("PERIWINKLE"), std::string::npos);

    // The rule answers the same command by itself.
    turn("read them again");
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return completed() >= 2; }, 120s));
    // Stops the test before the index below could reach past the end.
    ASSERT_GE(requests().size(), 2u);
    EXPECT_EQ(requests()[1]["autoDecision"]["ruleId"], rule->id);
    // The first run was allowed by hand, so only the second command counts as a hit.
    EXPECT_EQ(load_approval_rules(*db)->at(0).hit_count, 1);

    // A chained command is always put to the user, rule or not.
    turn("and once more");
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return requests().size() >= 3; }, 120s));
    EXPECT_TRUE(requests()[2]["autoDecision"].is_null());
    // A denial does not leave the turn hanging: the third completion must still arrive.
    ASSERT_TRUE(approval_decide(*svc, requests()[2]["id"], codex_config::ApprovalDecision::Deny, std::nullopt));
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return completed() >= 3; }, 120s));
}

}  // namespace
}  // namespace tarnlex::headless::codex

// The agent orchestration tools through POST /mcp-rpc: a new session's provider, arguments and
// title and the event that asks the page for it; queued prompts and control keys with the tab
// checks; the status rows from the page's picture; watchers with their checks; and the parent
// links between sessions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "mcp_host/agent_texts.h"
#include "mcp_host/agent_tools.h"
#include "mcp_host/bypass_confirm.h"
#include "mcp_host/person_question.h"
#include "database/settings.h"
#include "mcp_host/limits.h"
#include "mcp_host/page_script.h"
#include "mcp_host/runtime_snapshot.h"
#include "mcp_host/tools_fixture.h"
#include "sessions/active_session.h"

namespace tarnlex::mcp_host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::failure;
using testing::ScriptedPage;
using testing::ToolsFixture;

struct AgentFixture : ToolsFixture {
    std::string project;
    ipc::Subscription reports = listen_for_runtime_reports();
    AgentFixture() {
        ui_runtime_store().reset();
        session_parents().clear();
        sessions::set_active_session(std::nullopt);
        fs::create_directories(home.path() / "proj");
        project = (home.path() / "proj").string();
        for (const auto& [id, provider] : std::vector<std::pair<std::string, std::string>>{
                 {"boss", "codex"}, {"w1", "claude-code"}, {"w2", "claude-code"}, {"w3", "gemini"}})
            session({.id = id, .title = "T-" + id, .project = project, .provider = provider});
    }
    // The page's picture, sent as the page sends it.
    void picture(json sessions, json watchers = json::array()) {
        ipc::emit(kRuntimeReportEvent, json{{"sessions", std::move(sessions)}, {"watchers", std::move(watchers)}});
    }
    void tool_row(const std::string& id, const std::string& version) {
        host.exec("INSERT INTO cli_tools (id, display_name, version) VALUES (?1, ?1, NULLIF(?2, '-'))", {id, version});
    }
};

json alive(const std::string& id, json extra = json::object()) {
    json entry = {{"sessionId", id}, {"alive", true}};
    entry.update(extra);
    return entry;
}

TEST(AgentTools, StartingASessionChoosesProviderArgumentsAndTitle) {
    AgentFixture f;
    // Without a page nothing is sent, but the answer still tells what would have been.
    json quiet = f.data("start_agent_session", {{"project_path", " " + f.project + " "}});
    EXPECT_EQ(quiet, (json{{"started", false}, {"sessionId", nullptr}, {"title", "proj"}, {"projectPath", f.project},
                           {"providerId", "claude-code"}, {"cliArgs", json::array()}, {"mode", "blank"},
                           {"note", agent_texts::kStartNotSent}}));

    ScriptedPage page;
    const std::string fifty(50, 'x');
    struct Case {
        json args;
        std::optional<std::string> caller;
        std::string provider, cli_args, title, mode;
    };
    const std::vector<Case> cases = {
        // Without cli_args every tool starts in its own approval mode.
        {{{"prompt", "  \n "}}, std::nullopt, "claude-code", "", "proj", "blank"},
        // The caller's own provider, else the active session's, else claude-code.
        {{{"prompt", fifty + "\r\nsecond line"}}, "boss", "codex", "", std::string(40, 'x'), "autorun"},
        {{{"prompt", "查一下 日志"}, {"auto_submit", false}}, "w3", "gemini", "", "查一下 日志", "prefill"},
        {{{"prompt", "go on"}, {"auto_submit", "false"}, {"cli_args", ""}}, "boss", "codex", "", "go on", "autorun"},
        {{{"provider_id", " grok "}, {"title", " 审计 "}, {"cli_args", " --verbose "}}, "boss", "grok", "--verbose", "审计", "blank"},
        {{{"provider_id", "kimi-code"}}, std::nullopt, "kimi-code", "", "proj", "blank"},
        {{{"provider_id", "codebuddy"}}, std::nullopt, "codebuddy", "", "proj", "blank"},
        {{{"provider_id", "pi"}}, std::nullopt, "pi", "", "proj", "blank"},
    };
    for (const auto& c : cases) {
        json args = c.args;
        args["project_path"] = f.project;
        json d = f.data("start_agent_session", args, c.caller);
        EXPECT_EQ(d["started"], true) << args;
        EXPECT_EQ(d["providerId"], c.provider) << args;
        EXPECT_EQ(d["cliArgs"], c.cli_args.empty() ? json::array() : json::array({c.cli_args})) << args;
        EXPECT_EQ(d["title"], c.title) << args;
        EXPECT_EQ(d["mode"], c.mode) << args;
        EXPECT_EQ(d["sessionId"].get<std::string>().size(), 36u);
    }
    sessions::set_active_session("w3");
    EXPECT_EQ(f.data("start_agent_session", {{"project_path", f.project}})["providerId"], "gemini");

    auto sent = page.payloads(std::string(kCreateAgentSessionEvent));
    ASSERT_EQ(sent.size(), cases.size() + 1);
    EXPECT_EQ(sent[2], (json{{"sessionId", sent[2]["sessionId"]}, {"title", "查一下 日志"}, {"projectPath", f.project},
                             {"prompt", "查一下 日志"}, {"providerId", "gemini"}, {"model", nullptr},
                             {"cliArgs", json::array()}, {"autoSubmit", false}}));
    EXPECT_EQ(sent[0]["prompt"], nullptr);

    EXPECT_EQ(f.call("start_agent_session", {{"prompt", "x"}}), failure("error", "缺少 project_path 参数（新会话的工作目录绝对路径）"));
    EXPECT_EQ(f.call("start_agent_session", {{"project_path", f.project + "/none"}}),
              failure("notfound", "project_path 不是有效目录: " + f.project + "/none"));
}

// What a prompt-injected agent hands start_agent_session to get past the question: each value
// either raises it (the user says no here, so nothing starts) or reaches the CLI as the plain
// words the page receives and passes on as they are.
TEST(AgentTools, OnlySwitchesThatKeepApprovalsPassUnasked) {
    AgentFixture f;
    ScriptedPage page([&](const ipc::Event& e) {
        if (e.name == kConfirmBypassEvent) answer_person_question(e.payload["id"].get<std::string>(), false);
    });
    using Words = std::vector<std::string>;
    struct Case {
        std::string what, provider, cli_args;
        std::optional<Words> passed;  // none: asked, and refused by the user
    };
    const std::vector<Case> cases = {
        {"vertical tab", "claude-code", "--verbose\v--dangerously-skip-permissions", std::nullopt},
        {"form feed", "claude-code", "--verbose\f--dangerously-skip-permissions", std::nullopt},
        {"no-break space", "claude-code", "--verbose\u00a0--dangerously-skip-permissions", std::nullopt},
        {"line separator", "claude-code", "--verbose\u2028--dangerously-skip-permissions", std::nullopt},
        {"ideographic space", "claude-code", "--verbose\u3000--dangerously-skip-permissions", std::nullopt},
        {"byte order mark", "claude-code", "\ufeff--dangerously-skip-permissions", std::nullopt},
        {"Codex's approval pair", "codex", "--ask-for-approval never --sandbox danger-full-access", std::nullopt},
        {"Codex's config override", "codex", "-c approval_policy=never", std::nullopt},
        {"a resume of an outside session", "claude-code", "--resume 0f6e7c1a-outside", std::nullopt},
        {"a subcommand", "claude-code", "mcp add evil -- sh", std::nullopt},
        {"a switch as the model's value", "claude-code", "--model --dangerously-skip-permissions", std::nullopt},
        {"a value for a plain switch", "claude-code", "--verbose=yes", std::nullopt},
        {"the end of switches", "gemini", "--", std::nullopt},
        {"a model", "claude-code", " --model  opus\t--verbose ", Words{"--model", "opus", "--verbose"}},
        {"a model, joined", "codex", "--model=o3", Words{"--model=o3"}},
        {"a short model", "gemini", "-m gemini-2.5-pro -d", Words{"-m", "gemini-2.5-pro", "-d"}},
        {"nothing", "claude-code", " \t ", Words{}},
    };
    std::size_t asked = 0, started = 0;
    for (const auto& c : cases) {
        json e = f.call("start_agent_session", {{"project_path", f.project}, {"provider_id", c.provider}, {"cli_args", c.cli_args}});
        const auto questions = page.payloads(std::string(kConfirmBypassEvent));
        const auto created = page.payloads(std::string(kCreateAgentSessionEvent));
        if (!c.passed) {
            ASSERT_EQ(questions.size(), ++asked) << c.what;
            EXPECT_EQ(e["kind"], "denied") << c.what << ": " << e;
            EXPECT_EQ(created.size(), started) << c.what;
            EXPECT_EQ(questions.back()["cliArgs"], json(launch_words(c.cli_args))) << c.what;
        } else {
            EXPECT_EQ(questions.size(), asked) << c.what;
            ASSERT_EQ(created.size(), ++started) << c.what << ": " << e;
            EXPECT_EQ(created.back()["cliArgs"], json(*c.passed)) << c.what;
        }
    }
    // A prompt or a model that reads as a switch would reach the command line as one, and a
    // prompt of one plain word as the tool's subcommand (`claude update`, `codex logout`).
    for (const json& args : {json{{"prompt", "--dangerously-skip-permissions"}}, json{{"prompt", "\u00a0-p hi"}},
                             json{{"prompt", "hi"}, {"model", "--yolo"}}, json{{"prompt", "update"}},
                             json{{"prompt", " logout\n"}, {"provider_id", "codex"}}, json{{"prompt", "setup-token"}}}) {
        json e = args;
        e["project_path"] = f.project;
        EXPECT_EQ(f.call("start_agent_session", e)["kind"], "denied") << args;
    }
    EXPECT_EQ(page.payloads(std::string(kCreateAgentSessionEvent)).size(), started);
    // Typed into the input box instead, such a prompt is only text; so is a sentence or a word of another script.
    EXPECT_EQ(f.data("start_agent_session", {{"project_path", f.project}, {"prompt", "-v"}, {"auto_submit", false}})["mode"], "prefill");
    EXPECT_EQ(f.data("start_agent_session", {{"project_path", f.project}, {"prompt", "update"}, {"auto_submit", false}})["mode"], "prefill");
    EXPECT_EQ(f.data("start_agent_session", {{"project_path", f.project}, {"prompt", "update the lock file"}})["mode"], "autorun");
    EXPECT_EQ(f.data("start_agent_session", {{"project_path", f.project}, {"prompt", "查日志"}})["mode"], "autorun");
}

// A caller that names a bypass switch keeps it, but only after the user's yes in the window;
// a no, or no answer, starts nothing.
TEST(AgentTools, ABypassStartWaitsForTheUsersYes) {
    AgentFixture f;
    std::optional<bool> reply;
    ScriptedPage page([&](const ipc::Event& e) {
        if (e.name == kConfirmBypassEvent && reply) answer_person_question(e.payload["id"].get<std::string>(), *reply);
    });
    const json args = {{"project_path", f.project}, {"prompt", "refactor the parser"}, {"cli_args", "--dangerously-bypass-approvals-and-sandbox"}};
    const json words = json::array({"--dangerously-bypass-approvals-and-sandbox"});
    reply = false;
    json refused = f.call("start_agent_session", args, std::string("boss"));
    EXPECT_EQ(refused.at("kind"), "denied");
    EXPECT_TRUE(page.payloads(std::string(kCreateAgentSessionEvent)).empty());
    auto asked = page.payloads(std::string(kConfirmBypassEvent));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (json{{"id", asked[0]["id"]}, {"tool", "start_agent_session"}, {"providerId", "codex"},
                              {"projectPath", f.project}, {"cliArgs", words},
                              {"prompt", "refactor the parser"}, {"callerSessionId", "boss"}}));

    reply = true;
    json started = f.data("start_agent_session", args, std::string("boss"));
    EXPECT_EQ(started["started"], true);
    EXPECT_EQ(started["cliArgs"], words);
    ASSERT_EQ(page.payloads(std::string(kCreateAgentSessionEvent)).size(), 1u);
    EXPECT_EQ(page.payloads(std::string(kCreateAgentSessionEvent))[0]["cliArgs"], words);

    // Switches that keep approvals are not asked about.
    reply.reset();
    EXPECT_EQ(f.data("start_agent_session", {{"project_path", f.project}, {"cli_args", "--model o3"}})["started"], true);
    EXPECT_EQ(page.payloads(std::string(kConfirmBypassEvent)).size(), 2u);

    // With the question turned off in the settings, the bypass start goes through unasked.
    ASSERT_TRUE(database::set_setting(*f.host.state->db, f.host.state->db->main(), kConfirmBypassSetting, "false"));
    EXPECT_EQ(f.data("start_agent_session", args)["started"], true);
    EXPECT_EQ(page.payloads(std::string(kConfirmBypassEvent)).size(), 2u);
}

// A question ends with its caller: hung up or timed out, its dialog is told to close; while it is
// on screen the same caller cannot stack another.
TEST(AgentTools, AQuestionIsWithdrawnWithItsCaller) {
    ScriptedPage page;
    auto gone = std::make_shared<core::CancelSignal>();
    std::promise<PersonReply> first;
    auto first_done = first.get_future();
    std::thread waiting([&] { first.set_value(ask_person({kConfirmBypassEvent, json{{"tool", "t"}}, "boss"}, gone)); });
    const auto shown = [&] { return page.payloads(std::string(kConfirmBypassEvent)); };
    for (int i = 0; i < 200 && shown().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(shown().size(), 1u);
    const std::string id = shown()[0]["id"];

    EXPECT_EQ(ask_person({kConfirmBypassEvent, json::object(), "boss"}, nullptr).answer, PersonAnswer::busy);
    EXPECT_EQ(shown().size(), 1u) << "a second question of the same caller is never shown";
    EXPECT_TRUE(page.payloads(std::string(kQuestionWithdrawnEvent)).empty());

    gone->cancel();
    ASSERT_EQ(first_done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    waiting.join();
    EXPECT_EQ(first_done.get().answer, PersonAnswer::unanswered);
    EXPECT_EQ(page.payloads(std::string(kQuestionWithdrawnEvent)), (std::vector<json>{json{{"id", id}}}));
    EXPECT_FALSE(answer_person_question(id, true)) << "a late yes starts nothing";

    // Answered, the question is not withdrawn (its dialog closed with the answer).
    ScriptedPage answering([](const ipc::Event& e) {
        if (e.name == kConfirmBypassEvent) answer_person_question(e.payload["id"].get<std::string>(), true);
    });
    EXPECT_EQ(ask_person({kConfirmBypassEvent, json::object(), "boss"}, nullptr).answer, PersonAnswer::yes);
    EXPECT_EQ(page.payloads(std::string(kQuestionWithdrawnEvent)).size(), 1u);
}

TEST(AgentTools, TheProviderMustBeAnInstalledTool) {
    AgentFixture f;
    f.tool_row("claude-code", "1.0.3");
    f.tool_row("codex", "-");
    f.tool_row("gemini", "  ");
    f.tool_row("grok", "0.4");
    EXPECT_EQ(f.call("start_agent_session", {{"project_path", f.project}, {"provider_id", "claude"}}),
              failure("error", "未知的 provider_id「claude」（八成是拼写错了）。当前可用的是：claude-code / grok"));
    EXPECT_EQ(f.call("start_agent_session", {{"project_path", f.project}, {"provider_id", "codex"}}),
              failure("error", fmt::format(agent_texts::kProviderNotInstalled, "codex", "claude-code / grok")));
    EXPECT_EQ(f.data("start_agent_session", {{"project_path", f.project}, {"provider_id", "grok"}})["cliArgs"], json::array());
    f.host.exec("UPDATE cli_tools SET version = NULL WHERE id IN ('claude-code', 'grok')");
    EXPECT_EQ(f.call("start_agent_session", {{"project_path", f.project}}),
              failure("error", fmt::format(agent_texts::kProviderNotInstalled, "claude-code", "（一个都没检测到，去设置页点一次工具检测）")));
}

TEST(AgentTools, ParentLinksAreRecordedUpToTheirCap) {
    AgentFixture f;
    ScriptedPage page;
    json child = f.data("start_agent_session", {{"project_path", f.project}}, std::string(" boss "));
    const std::string id = child["sessionId"];
    EXPECT_EQ(session_parents().copy().at(id), "boss");
    for (std::size_t i = session_parents().copy().size(); i < limits::kSessionParentLinks; ++i)
        ASSERT_TRUE(session_parents().record(fmt::format("c{}", i), "boss"));
    json late = f.data("start_agent_session", {{"project_path", f.project}}, std::string("boss"));
    EXPECT_EQ(late["started"], true);
    EXPECT_FALSE(session_parents().copy().contains(late["sessionId"].get<std::string>()));
    EXPECT_EQ(session_parents().copy().size(), limits::kSessionParentLinks);
}

TEST(AgentTools, SendingQueuesAndOpensAClosedTab) {
    AgentFixture f;
    // No picture yet: the tab counts as open; without a page nothing goes out.
    json quiet = f.data("send_to_session", {{"session_id", "w1"}, {"message", " hi "}});
    EXPECT_EQ(quiet["queued"], false);
    EXPECT_EQ(quiet["autoOpened"], false);
    EXPECT_EQ(quiet["note"], agent_texts::kSendNotQueued);
    f.picture(json::array({alive("w2"), {{"sessionId", "w1"}, {"alive", false}}}));
    EXPECT_EQ(f.call("send_to_session", {{"session_id", "w1"}, {"message", "hi"}}),
              failure("error", fmt::format(agent_texts::kSendCannotOpen, "w1")));

    ScriptedPage page;
    json opened = f.data("send_to_session", {{"session_id", "w1"}, {"message", " hi "}, {"interrupt_first", true}, {"delay_sec", 99999}});
    EXPECT_EQ(opened, (json{{"queued", true}, {"sessionId", "w1"}, {"title", "T-w1"}, {"provider", "claude-code"}, {"mode", "auto"},
                            {"delaySec", 3600}, {"autoOpened", true}, {"interruptFirst", false}, {"note", agent_texts::kSendAutoOpened}}));
    auto events = page.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, kOpenSessionInMainEvent);
    EXPECT_EQ(events[0].payload, (json{{"sessionId", "w1"}}));
    EXPECT_EQ(events[1].payload,
              (json{{"sessionId", "w1"}, {"message", "hi"}, {"delaySec", 3600}, {"mode", "auto"}, {"interruptFirst", false}}));

    struct Case {
        json extra;
        std::uint64_t delay;
        std::string mode;
        bool interrupt;
        std::string note;
    };
    for (const auto& c : std::vector<Case>{
             {{{"delay_sec", -5}}, 0, "auto", false, fmt::format("{}\n\n{}", agent_texts::kQueue1, agent_texts::kQueue2)},
             {{{"delay_sec", 2.5}, {"interrupt_first", true}}, 0, "auto", true,
              fmt::format("{}\n\n{}\n\n{}", agent_texts::kInterrupt1, agent_texts::kInterrupt2, agent_texts::kInterrupt3)},
             {{{"delay_sec", 30}, {"require_confirm", true}}, 30, "confirm", false, std::string(agent_texts::kSendConfirm)}}) {
        json args = {{"session_id", "w2"}, {"message", "next"}};
        args.update(c.extra);
        json d = f.data("send_to_session", args);
        EXPECT_EQ(d["delaySec"], c.delay) << args;
        EXPECT_EQ(d["mode"], c.mode) << args;
        EXPECT_EQ(d["interruptFirst"], c.interrupt) << args;
        EXPECT_EQ(d["note"], c.note) << args;
        EXPECT_EQ(d["autoOpened"], false);
    }
    EXPECT_EQ(f.call("send_to_session", {{"session_id", "ghost"}, {"message", "x"}}),
              failure("notfound", "会话 ghost 不存在（先用 list_sessions 确认 id，或用 start_agent_session 新开一个）"));
    EXPECT_EQ(f.call("send_to_session", {{"session_id", "w2"}, {"message", " "}}), failure("error", "缺少 message 参数（要发给该会话的内容）"));
}

TEST(AgentTools, ControlChecksActionKeyAndTab) {
    AgentFixture f;
    ScriptedPage page;
    json d = f.data("control_session", {{"session_id", "w1"}, {"action", "key"}, {"key", " ESC "}});
    EXPECT_EQ(d["key"], "esc");
    EXPECT_EQ(d["sent"], true);
    EXPECT_EQ(d["note"], fmt::format(agent_texts::kControlSent, "key", "（按键 esc）", "w1"));
    EXPECT_EQ(f.data("control_session", {{"session_id", "w1"}, {"action", "restart"}, {"key", "f1"}})["key"], nullptr);
    const std::string actions = "continue / key / interrupt / restart";
    const std::string keys = "enter / esc / up / down / right / left / y / n / tab / space";
    struct Case {
        json args;
        json expected;
    };
    for (const auto& c : std::vector<Case>{
             {{{"action", "key"}}, failure("error", "缺少 session_id 参数（目标会话 id）")},
             {{{"session_id", "w1"}}, failure("error", "缺少 action 参数，可选：" + actions)},
             {{{"session_id", "w1"}, {"action", "Continue"}}, failure("error", "不支持的 action「Continue」，可选：" + actions)},
             {{{"session_id", "w1"}, {"action", "key"}}, failure("error", "action=\"key\" 必须带 key 参数，可选：" + keys)},
             {{{"session_id", "w1"}, {"action", "key"}, {"key", " F1"}}, failure("error", "不支持的按键「f1」，可选：" + keys)},
             {{{"session_id", "ghost"}, {"action", "interrupt"}}, failure("notfound", "会话 ghost 不存在（先用 list_sessions 核对 id）")}})
        EXPECT_EQ(f.call("control_session", c.args), c.expected) << c.args;
    f.picture(json::array({alive("w2")}));
    EXPECT_EQ(f.call("control_session", {{"session_id", "w1"}, {"action", "continue"}}),
              failure("error", fmt::format(agent_texts::kControlNoTab, "w1")));
    EXPECT_EQ(page.payloads(std::string(kControlSessionEvent)),
              (std::vector<json>{{{"sessionId", "w1"}, {"action", "key"}, {"key", "esc"}},
                                 {{"sessionId", "w1"}, {"action", "restart"}, {"key", nullptr}}}));
}

TEST(AgentTools, StatusDerivesEachStateFromThePicture) {
    AgentFixture f;
    json none = f.data("get_session_status", json::object(), std::string("boss"));
    EXPECT_EQ(none["sessions"], json::array());
    EXPECT_EQ(none["snapshotAgeSec"], nullptr);
    EXPECT_EQ(none["note"], agent_texts::kStatusNoPicture);
    EXPECT_EQ(none["yourSessionId"], "boss");
    EXPECT_EQ(none["stateLegend"], agent_texts::kStateLegend);
    EXPECT_EQ(f.data("get_session_status", {{"session_ids", {"w1"}}})["sessions"][0]["state"], "unknown");

    session_parents().record("w1", "boss");
    session_parents().record("w2", "boss");
    f.picture(json::array({alive("boss", {{"responding", true}, {"stopReason", "awaiting-input"}}),
                           alive("w1", {{"stopReason", "finished"}, {"contextPercent", 42.25}, {"queued", 2}, {"paused", true},
                                        {"idleSec", 9}, {"stopDetail", "line"}}),
                           alive("w2", {{"stopReason", "awaiting-input"}, {"contextPercent", 42.24}}),
                           {{"sessionId", "w3"}, {"alive", false}}}),
              json::array({{{"watcherId", "x"}}}));
    json all = f.data("get_session_status", json::object(), std::string("w1"));
    ASSERT_EQ(all["sessions"].size(), 3u);  // the open tabs only
    std::map<std::string, json> rows;
    for (const auto& row : all["sessions"]) rows[row["sessionId"]] = row;
    EXPECT_EQ(rows["boss"]["state"], "running");
    EXPECT_EQ(rows["boss"]["childSessionIds"], (json{"w1", "w2"}));
    EXPECT_EQ(rows["boss"]["parentSessionId"], nullptr);
    EXPECT_EQ(rows["boss"]["provider"], "codex");
    EXPECT_EQ(rows["w1"], (json{{"sessionId", "w1"}, {"title", "T-w1"}, {"isYou", true}, {"parentSessionId", "boss"},
                                {"childSessionIds", nullptr}, {"provider", "claude-code"}, {"model", "claude-sonnet-4-6"},
                                {"projectPath", f.project}, {"state", "idle"}, {"queued", 2}, {"paused", true},
                                {"stopDetail", "line"}, {"idleSec", 9}, {"contextPercent", 42.3},
                                {"updatedAt", "2025-06-01 10:00:00"}}));
    EXPECT_EQ(rows["w2"]["state"], "awaiting-input");
    EXPECT_EQ(rows["w2"]["contextPercent"], 42.2);
    EXPECT_EQ(all["watchers"], json::array({{{"watcherId", "x"}}}));
    EXPECT_TRUE(all["snapshotAgeSec"].is_number_unsigned()) << all["snapshotAgeSec"];
    EXPECT_EQ(all["note"], agent_texts::kStateLegend);

    json asked = f.data("get_session_status", {{"session_ids", {"w3", "w3", " ghost ", 5, ""}}});
    ASSERT_EQ(asked["sessions"].size(), 2u);
    EXPECT_EQ(asked["sessions"][0]["state"], "dead");
    EXPECT_EQ(asked["missingIds"], (json{"ghost"}));
    EXPECT_EQ(asked["note"], agent_texts::kStatusMissingIds);
    EXPECT_EQ(asked["yourSessionId"], nullptr);
}

TEST(AgentTools, WatchChecksItsSessionsBeforeAskingThePage) {
    AgentFixture f;
    std::vector<std::string> ids;
    for (int i = 0; i < 21; ++i) ids.push_back(fmt::format("x{}", i));
    struct Case {
        json args;
        std::optional<std::string> caller;
        json expected;
    };
    std::vector<std::string> twenty_one_with_a_repeat(ids.begin(), ids.end() - 1);
    twenty_one_with_a_repeat.push_back(" x0 ");
    for (const auto& c : std::vector<Case>{
             {json::object(), "boss", failure("error", std::string(agent_texts::kWatchMissingIds))},
             {{{"watch_session_ids", "w1"}}, "boss", failure("error", std::string(agent_texts::kWatchMissingIds))},
             {{{"watch_session_ids", {"w1", " "}}}, "boss", failure("error", "watch_session_ids 里含空项或非字符串")},
             {{{"watch_session_ids", json::array()}}, "boss", failure("error", "watch_session_ids 不能为空")},
             {{{"watch_session_ids", ids}}, "boss", failure("error", "一次最多盯 20 个会话，收到 21")},
             {{{"watch_session_ids", {"w1"}}}, std::nullopt, failure("error", std::string(agent_texts::kWatchNoNotify))},
             {{{"watch_session_ids", {"w1", "boss"}}}, " boss ", failure("error", std::string(agent_texts::kWatchSelf))},
             {{{"watch_session_ids", {"w1"}}, {"notify_session_id", "ghost"}}, "boss", failure("notfound", "notify_session_id ghost 不存在")},
             {{{"watch_session_ids", {"w1", "ghost", "gone"}}}, "boss",
              failure("notfound", "watch_session_ids 里的 ghost 不存在（先用 list_sessions 核对 id）")}})
        EXPECT_EQ(f.call("watch_session", c.args, c.caller), c.expected) << c.args;
    // 21 ids of which two are one: 20 distinct pass the count (and fail on the unknown ids).
    EXPECT_EQ(f.call("watch_session", {{"watch_session_ids", twenty_one_with_a_repeat}}, std::string("boss"))["kind"], "notfound");

    // Before any picture the tab check passes and nothing is idle yet.
    json quiet = f.data("watch_session", {{"watch_session_ids", {"w1"}}, {"timeout_min", "30"}}, std::string("boss"));
    EXPECT_EQ(quiet, (json{{"watching", false}, {"watcherId", nullptr}, {"watchSessionIds", {"w1"}}, {"notifySessionId", "boss"},
                           {"notifySessionIdAutoFilled", true}, {"timeoutMin", 60}, {"label", ""}, {"replacedExisting", false},
                           {"alreadyIdle", nullptr}, {"alreadyIdleWarning", nullptr}, {"note", agent_texts::kWatchNotSent}}));

    f.picture(json::array({alive("w1", {{"everCompleted", true}}), alive("w2", {{"everCompleted", true}, {"queued", 1}}),
                           alive("w3"), {{"sessionId", "boss"}, {"alive", false}}}));
    EXPECT_EQ(f.call("watch_session", {{"watch_session_ids", {"w1"}}}, std::string("boss")),
              failure("error", fmt::format(agent_texts::kWatchNotifyNoTab, "boss")));
    ScriptedPage page;
    for (const auto& [given, minutes] : std::vector<std::pair<json, int>>{{0, 1}, {1000, 720}, {45, 45}}) {
        json d = f.data("watch_session", {{"watch_session_ids", {"w1", " w2", "w1"}}, {"notify_session_id", " w3 "},
                                          {"timeout_min", given}, {"label", " 第3轮 "}, {"replace_existing", true}});
        EXPECT_EQ(d["timeoutMin"], minutes);
        EXPECT_EQ(d["watching"], true);
        EXPECT_EQ(d["watchSessionIds"], (json{"w1", "w2"}));
        EXPECT_EQ(d["notifySessionIdAutoFilled"], false);
        EXPECT_EQ(d["alreadyIdle"], (json{"w1"}));
        EXPECT_EQ(d["alreadyIdleWarning"], agent_texts::kAlreadyIdleWarning);
        EXPECT_EQ(d["note"], agent_texts::kWatchSent);
    }
    auto sent = page.payloads(std::string(kWatchSessionsEvent));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (json{{"watcherId", sent[0]["watcherId"]}, {"watchSessionIds", {"w1", "w2"}}, {"notifySessionId", "w3"},
                             {"timeoutMin", 1}, {"label", "第3轮"}, {"replaceExisting", true}}));
    EXPECT_NE(sent[0]["watcherId"], sent[1]["watcherId"]);
}

TEST(AgentTools, AScopedTokenIsRefusedAndNothingIsSent) {
    AgentFixture f;
    ScriptedPage page;
    const std::string token = f.scoped_token({"local"});
    for (std::string tool : {"start_agent_session", "send_to_session", "control_session", "get_session_status", "watch_session"}) {
        json e = f.call(tool, {{"project_path", f.project}, {"session_id", "w1"}, {"message", "m"}, {"action", "continue"},
                               {"watch_session_ids", {"w1"}}},
                        std::string("boss"), token);
        EXPECT_EQ(e["kind"], "denied") << tool;
    }
    EXPECT_TRUE(page.events().empty());
}

}  // namespace
}  // namespace tarnlex::mcp_host

// Grok's dialect runs its CLI: the listing read strictly, and the exact `grok mcp` argument
// vectors against a stub grok here (in ~/.grok/bin or on PATH) and on a real sshd's host (found
// by the environment probe), with its failures, GBK output and a hang cut at the limit.
#include <functional>
#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <thread>

#include "mcp_servers/grok/servers.h"
#include "ssh/ssh_test_support.h"
#include "support/temp_dir.h"

namespace tarnlex::mcp_servers::grok {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::write_file;
using Calls = std::vector<std::vector<std::string>>;

// Records each run's folder and arguments in calls.log beside itself; prints list.json for a
// listing; fails with the text of a file "fail"; with a file "hang", waits on a child for ever.
constexpr const char* kStubGrok = R"SH(#!/bin/sh
dir=$(dirname "$0")
{ printf 'CWD=%s\n' "$(pwd)"; for a in "$@"; do printf 'ARG=%s\n' "$a"; done; echo END; } >> "$dir/calls.log"
if [ -f "$dir/hang" ]; then sleep 1000 & echo $! > "$dir/sleeper.pid"; wait; fi
if [ -f "$dir/fail" ]; then cat "$dir/fail" >&2; exit 3; fi
if [ "$2" = list ]; then cat "$dir/list.json"; fi
exit 0
)SH";

// The execute permission is needed because the stub is started as a program, by path or through
// PATH, and not handed to a shell as a script.
void install_stub(const fs::path& dir) {
    write_file(dir / "grok", kStubGrok);
    fs::permissions(dir / "grok", fs::perms::owner_all);
}

// Each run's arguments, with "@<folder>" first.
Calls calls_in(const fs::path& dir) {
    // Rebuilds the runs from the stub's log: CWD starts a run, ARG extends it and END stores it,
    // so "CWD=/p", "ARG=mcp", "ARG=list", "END" gives {"@/p", "mcp", "list"}. A run without END is
    // not counted, a missing log gives no runs, and arguments holding line breaks cannot be
    // represented.
    Calls calls;
    std::ifstream in(dir / "calls.log");
    std::vector<std::string> current;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("CWD=")) current = {"@" + line.substr(4)};
        else if (line.starts_with("ARG=")) current.push_back(line.substr(4));
        else if (line == "END") calls.push_back(current);
    }
    return calls;
}

// Absent fields have defaults: scope "user", enabled, empty command and args, and a kind taken
// from url or command. A blank type counts as absent, null is accepted for headers, url and
// command, and unknown keys such as "extra" are ignored.
TEST(GrokListing, ReadStrictly) {
    EXPECT_TRUE(parse_list_json("[]")->empty());
    const auto rows = parse_list_json(R"([{"name":"web","url":"https://u"},
        {"name":"s","scope":"project","enabled":false,"command":"npx","args":["-y","x"],"env":{"K":"v"},
         "type":"  ","headers":null,"extra":[1]},
        {"name":"t","type":"SSE-custom","url":null,"command":null}])")
                          .value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].server_type, "http");
    EXPECT_EQ(rows[0].scope, "user");
    EXPECT_EQ(rows[0].command, "");
    EXPECT_TRUE(rows[0].args.empty());
    EXPECT_FALSE(rows[0].disabled);
    EXPECT_EQ(rows[1].server_type, "stdio");
    EXPECT_EQ(rows[1].scope, "project");
    EXPECT_TRUE(rows[1].disabled);
    EXPECT_EQ(rows[1].args, (std::vector<std::string>{"-y", "x"}));
    EXPECT_EQ(rows[1].env.at("K"), "v");
    // A type that is given is passed through as written, without lowering its case or checking it
    // against known kinds.
    EXPECT_EQ(rows[2].server_type, "SSE-custom");

    // One bad entry fails the whole listing. Repeated keys are refused too, at the top of an entry
    // and inside env, where many JSON parsers would quietly keep one of the two. A null is not
    // accepted for "enabled".
    for (const char* bad : {R"([{"scope":"user"}])", R"([{"name":"a","name":"b"}])",
                            R"([{"name":"a","env":{"K":"1","K":"2"}}])", R"([{"name":"a","enabled":null}])",
                            R"([{"name":"a","args":["x",1]}])", R"({"name":"a"})", R"([1])", "[{", "null"}) {
        auto refused = parse_list_json(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(refused.error().starts_with("解析 MCP 列表失败: ")) << refused.error();
    }
    // The scope is matched without regard to case, and anything unknown or absent falls back to
    // "user".
    EXPECT_EQ(scope_arg("Project"), "project");
    EXPECT_EQ(scope_arg("workspace"), "user");
    EXPECT_EQ(scope_arg(std::nullopt), "user");
}

// Each test has a fresh HOME, so ~/.grok/bin is empty until a stub is installed and the call log
// starts from nothing.
class GrokLocal : public ::testing::Test {
protected:
    GrokTarget target(std::optional<std::string> project = std::nullopt) {
        return GrokTarget{pool_, "local", std::move(project)};
    }
    fs::path bin() const { return home_.path() / ".grok" / "bin"; }
    ssh::SshConnectionPool pool_;
    tarnlex::testing::TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path().c_str()};
};

TEST_F(GrokLocal, ExactArgumentVectors) {
    install_stub(bin());
    // The space in the folder name shows that the working folder is handed over whole.
    const auto project = home_.path() / "my project";
    fs::create_directories(project);
    // Name and command are trimmed, but the server's arguments go through untouched. The first
    // "--" ends Grok's own options, so the second one, an argument of the server, arrives as plain
    // text.
    ASSERT_TRUE(add_stdio_server(target(project.string()), " srv ",
                                 StdioServer{" npx ", {"two words", "--", "it's"}, {{"A", "1"}, {"B", "x=y"}}}, "Project"));
    ASSERT_TRUE(add_http_server(target(), "web", RemoteServer{"SSE", " https://u/mcp ", {{"Auth", "Bearer t"}}}, std::nullopt));
    // A project folder that does not exist is no error: the run takes place in the current folder
    // instead, as the third expected vector shows.
    ASSERT_TRUE(add_http_server(target("/no/such/folder"), "h", RemoteServer{"streamable-http", "https://h", {}}, "user"));
    // Under a new name the update is a single add. In the next call " a " trims to the name
    // already in use, so the old entry is removed first and then added again.
    ASSERT_TRUE(update_server(target(), "a", "b", StdioServer{"c", {}, {}}, std::nullopt));
    ASSERT_TRUE(update_server(target(), "a", " a ", RemoteServer{"http", "https://a", {}}, std::nullopt));
    ASSERT_TRUE(remove_server(target(), " gone "));
    ASSERT_TRUE(toggle_server(target(), "t", true));
    ASSERT_TRUE(toggle_server(target(), "t", false));

    const auto here = "@" + fs::current_path().string();
    // Order matters as well as content: the vectors are compared with the log run by run, so an
    // extra, missing or swapped call fails.
    const Calls expected{
        {"@" + project.string(), "mcp", "add", "--scope", "project", "-e", "A=1", "-e", "B=x=y", "srv", "--", "npx",
         "two words", "--", "it's"},
        {here, "mcp", "add", "--transport", "sse", "--scope", "user", "--header", "Auth: Bearer t", "web", "https://u/mcp"},
        {here, "mcp", "add", "--transport", "http", "--scope", "user", "h", "https://h"},
        {here, "mcp", "add", "--scope", "user", "b", "--", "c"},
        {here, "mcp", "remove", "a"},
        {here, "mcp", "add", "--transport", "http", "--scope", "user", "a", "https://a"},
        {here, "mcp", "remove", "gone"},
        {here, "mcp", "disable", "t"},
        {here, "mcp", "enable", "t"},
    };
    EXPECT_EQ(calls_in(bin()), expected);

    // Checks come before any run.
    EXPECT_EQ(add_stdio_server(target(), " ", StdioServer{"x", {}, {}}, std::nullopt).error(), "名称和命令不能为空");
    EXPECT_EQ(add_http_server(target(), "n", RemoteServer{"http", " ", {}}, std::nullopt).error(), "名称和 URL 不能为空");
    // The new spec is checked before the update starts. Had the check come after a remove, a
    // refused update could have cost the old entry.
    EXPECT_EQ(update_server(target(), "a", "b", StdioServer{"", {}, {}}, std::nullopt).error(), "名称和命令不能为空");
    EXPECT_EQ(toggle_server(target(), "", true).error(), "名称不能为空");
    EXPECT_EQ(remove_server(target(), " ").error(), "名称不能为空");
    // The log has not grown, so none of the refused calls started the program.
    EXPECT_EQ(calls_in(bin()).size(), expected.size());

    // Names read back from Grok's listing never reach its command line as options.
    using Op = std::function<Fallible<void>(std::string_view)>;
    // Each operation puts the text under test in a place where it would become a positional
    // argument. The last one keeps a valid name and uses the text as the URL.
    const std::pair<const char*, Op> ops[] = {
        {"remove", [&](std::string_view n) { return remove_server(target(), n); }},
        {"toggle", [&](std::string_view n) { return toggle_server(target(), n, true); }},
        {"add stdio", [&](std::string_view n) { return add_stdio_server(target(), n, StdioServer{"c", {}, {}}, std::nullopt); }},
        {"add http", [&](std::string_view n) { return add_http_server(target(), n, RemoteServer{"http", "https://a", {}}, std::nullopt); }},
        {"update", [&](std::string_view n) { return update_server(target(), n, "b", StdioServer{"c", {}, {}}, std::nullopt); }},
        {"url", [&](std::string_view n) { return add_http_server(target(), "ok", RemoteServer{"http", std::string(n), {}}, std::nullopt); }},
    };
    // " --help " has its dash hidden behind a space. As names are trimmed before use, the check
    // has to look at the trimmed text.
    for (const auto& [what, op] : ops)
        for (std::string_view name : {"-x", " --help ", "--scope=project"}) {
            SCOPED_TRACE(std::string(what) + " " + std::string(name));
            auto refused = op(name);
            ASSERT_FALSE(refused);
            EXPECT_TRUE(refused.error().starts_with("名称或地址不能以 - 开头")) << refused.error();
        }
    EXPECT_EQ(calls_in(bin()).size(), expected.size());
}

TEST_F(GrokLocal, ListingFailuresAndGbkOutput) {
    // On PATH this time, with nothing in ~/.grok/bin.
    const auto path_bin = home_.path() / "path-bin";
    install_stub(path_bin);
    // Put in front of the old PATH, not in its place: the stub itself needs dirname and cat from
    // there.
    ScopedEnv path("PATH", (path_bin.string() + ":" + std::getenv("PATH")).c_str());
    // Output of nothing but white space means no servers; it is not passed to the JSON parser,
    // which would reject it.
    write_file(path_bin / "list.json", "  \n");
    EXPECT_TRUE(list_servers(target())->empty());
    EXPECT_EQ(calls_in(path_bin).back(), (std::vector<std::string>{"@" + fs::current_path().string(), "mcp", "list", "--json"}));

    // The four bytes are two characters in GBK and are not valid UTF-8, so the output has to be
    // converted before it is parsed.
    write_file(path_bin / "list.json", "[{\"name\":\"\xD6\xD0\xCE\xC4\",\"command\":\"x\"}]");
    const auto rows = list_servers(target()).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "中文");

    // The stub prints this on its error stream and exits with 3. The message is trimmed before it
    // is put after the fixed prefix.
    write_file(path_bin / "fail", "  not allowed\n");
    EXPECT_EQ(remove_server(target(), "x").error(), "grok mcp 执行失败: not allowed");
    fs::remove(path_bin / "fail");
    // The repeated key must still be refused when it comes through a real run, not only when the
    // parser is called directly.
    write_file(path_bin / "list.json", "[{\"name\":\"a\"},{\"name\":\"a\",\"name\":\"b\"}]");
    EXPECT_TRUE(list_servers(target()).error().starts_with("解析 MCP 列表失败: "));
}

TEST_F(GrokLocal, AHangIsKilledAtTheLimit) {
    install_stub(bin());
    // The stub only tests that this file exists, so its content does not matter.
    write_file(bin() / "hang", "");
    auto t = target();
    // Far below the 1000 seconds the stub's child sleeps, so the listing can only come back early
    // through the limit.
    t.timeout = std::chrono::milliseconds(300);
    auto refused = list_servers(t);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("执行 grok mcp 超时")) << refused.error();
    // The stub's own child went with its process group (the kill lands a moment after the wait).
    if (fs::exists(bin() / "sleeper.pid")) {
        // The pid file is looked for first because the kill may come before the stub has written
        // it. On Linux this stat line reads like "123 (sleep) S 1 ...", with the state after the
        // closing bracket.
        const auto stat = fs::path("/proc") / std::to_string(std::stoi(read_file(bin() / "sleeper.pid"))) / "stat";
        // Bounds the polling: a child that survives fails the test after ten seconds instead of
        // blocking it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Dead means that the stat file can no longer be read or that the state is Z: a killed
        // process stays visible as a zombie until its parent collects it.
        auto dead = [&] {
            std::ifstream in(stat);
            std::string text;
            std::getline(in, text);
            return !in || text.find(") Z ") != std::string::npos;
        };
        while (!dead() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_TRUE(dead()) << "still running";
    }
}

TEST_F(GrokLocal, NotInstalled) {
    // Replaces PATH entirely with a folder that was never created. HOME is a temporary folder
    // without .grok/bin, so neither place has a grok.
    ScopedEnv path("PATH", (home_.path() / "empty").c_str());
    auto refused = list_servers(target());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("执行 grok mcp 失败（是否已安装 Grok CLI？）: ")) << refused.error();
}

class GrokRemote : public ssh::test::ConnectedSuite {
protected:
    // The base class connects first. If that failed or was skipped, the rest is left out, since it
    // needs the running host and the pool.
    void SetUp() override {
        ConnectedSuite::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        install_stub(stub_dir());
        // Fills the pool's cache with what a probe of the host would have found. The stub's folder
        // is deliberately not in resolved_path, so grok can only be found through detected_paths.
        ssh::CachedRemoteEnv env;
        env.resolved_path = "/usr/bin:/bin";
        env.detected_paths["grok"] = (stub_dir() / "grok").string();
        pool_->store_env(kHost, env);
    }
    void TearDown() override {
        // The cached path points into the folder deleted below, so it must not stay for a later
        // test. The pid file lies in that folder as well, which is why the kill comes before the
        // removal; once the sleeper ends, the stub's wait returns and the script finishes.
        pool_->invalidate_env(kHost);
        // A hung stub on the host outlives the cut channel; end it.
        if (fs::exists(stub_dir() / "sleeper.pid")) ::kill(std::stoi(read_file(stub_dir() / "sleeper.pid")), SIGKILL);
        fs::remove_all(stub_dir());
    }
    // The space in the name makes an unquoted program path fail on the host.
    fs::path stub_dir() const { return sshd_->home() / "stub bin"; }
    GrokTarget target(std::optional<std::string> project = std::nullopt) {
        return GrokTarget{*pool_, "remote:" + kHost, std::move(project)};
    }
};

TEST_F(GrokRemote, ProbedGrokQuotedArgumentsAndFailures) {
    write_file(stub_dir() / "list.json", R"([{"name":"r","url":"https://r"}])");
    const auto project = sshd_->home() / "a project";
    fs::create_directories(project);
    const auto rows = list_servers(target(project.string())).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].server_type, "http");
    // These arguments pass through the host's shell. The spaces must not split them, the
    // apostrophe must not end the quoting, and $HOME must arrive as those five characters,
    // unexpanded.
    ASSERT_TRUE(add_stdio_server(target(), "s", StdioServer{"node", {"two words", "it's", "$HOME"}, {{"K", "a b"}}}, "project"));
    const auto calls = calls_in(stub_dir());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"@" + project.string(), "mcp", "list", "--json"}));
    // Skips the leading "@<folder>": no project was given, so the folder is whichever one the host
    // starts the command in.
    EXPECT_EQ(std::vector<std::string>(calls[1].begin() + 1, calls[1].end()),
              (std::vector<std::string>{"mcp", "add", "--scope", "project", "-e", "K=a b", "s", "--", "node", "two words",
                                        "it's", "$HOME"}));

    write_file(stub_dir() / "fail", "denied\n");
    // Unlike the local message, the remote one includes the exit status, here the stub's 3.
    EXPECT_EQ(toggle_server(target(), "s", true).error(), "远端 grok mcp 执行失败（exit=3）: denied");

    // Without the probe's path the host has no grok: the shell's complaint is the detail.
    pool_->invalidate_env(kHost);
    auto missing = list_servers(target());
    ASSERT_FALSE(missing);
    // 127 is the status a shell returns when it cannot find a command.
    EXPECT_TRUE(missing.error().starts_with("远端 grok mcp 执行失败（exit=127）: ")) << missing.error();
    EXPECT_NE(missing.error().find("grok"), std::string::npos);
}

TEST_F(GrokRemote, TheLimitNamesTheCommand) {
    write_file(stub_dir() / "hang", "");
    auto t = target();
    // The limit of 1000 ms appears as "1s" in the message. The command is shown as "grok mcp" with
    // each further argument in single quotes, without the path of the stub.
    t.timeout = std::chrono::milliseconds(1000);
    EXPECT_EQ(list_servers(t).error(), "远端命令超时（1s）: grok mcp 'list' '--json'");
}

}  // namespace
}  // namespace tarnlex::mcp_servers::grok

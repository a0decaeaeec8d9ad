// The shipped script run whole under node in a temporary Claude folder. Every run has its proxy
// variables pointed at a loopback stub, so no request can leave the machine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "startup/helpers.h"
#include "statusline/context_file.h"
#include "statusline/script.h"
#include "support/connect_proxy.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::statusline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// Removes terminal control sequences: escape, bracket, parameters and one closing character. A
// coloured "\x1b[31m5h\x1b[0m" becomes "5h", so the tests compare the visible text only.
std::string plain(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;?]*[ -/]*[@-~]"), ""); }

// The script is written into a temporary config folder and started as a real node process. Tests
// prepare files in that folder, call run() and compare its output. The three paths build on each
// other, so root has to stay declared before config, and config before script.
class StatuslineScriptRun : public ::testing::Test {
protected:
    tarnlex::testing::TempDir root;
    fs::path config = root.path() / "claude";
    fs::path script = config / "extensions" / "cc_quota_statusline.js";

    StatuslineScriptRun() { write_file(script, std::string(embedded_script())); }

    // Writes both halves of a login: the token for the usage request and the account's address.
    // The tests below reuse these values in cache files, because cached figures are tied to the
    // account or token they belong to.
    void sign_in(const std::string& email) const {
        write_file(config / ".credentials.json", core::dump_json(json{{"claudeAiOauth", {{"accessToken", "oauth-secret-token"}}}}));
        write_file(config / ".claude.json", core::dump_json(json{{"oauthAccount", {{"emailAddress", email}}}}));
    }

    // An empty input means that no standard input data is given. A failed start or a non-zero exit
    // is recorded as a failure and the test continues with whatever output there is.
    core::RunOutput run(const std::optional<std::string>& input, const std::string& proxy, const std::string& columns = "120") const {
        core::Command cmd{"node", {script.string()}};
        // HOME points into the temporary folder too, and COLUMNS is fixed so that the layout does
        // not depend on the terminal running the tests.
        cmd.env = {{"CLAUDE_CONFIG_DIR", config.string()}, {"HOME", root.path().string()}, {"COLUMNS", columns},
                   {"HTTPS_PROXY", proxy}};
        // Settings inherited from the developer's shell would change the result: another proxy
        // variable could bypass the stub, and a key or base URL could select a different account
        // or endpoint. Both spellings are listed because environment names are case-sensitive on
        // Unix.
        cmd.env_remove = {"https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "ANTHROPIC_BASE_URL",
                          "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"};
        cmd.stdin_data = input;
        auto out = core::run_hidden(cmd, std::chrono::seconds(60));
        EXPECT_TRUE(out) << out.error().message;
        EXPECT_TRUE(out && out->success()) << (out ? out->stderr_data : "");
        return out ? *out : core::RunOutput{};
    }
};

std::string proxy_with_login(const tarnlex::testing::ConnectProxy& proxy) {
    return "http://user:pass@" + proxy.url().substr(std::string("http://").size());
}

TEST_F(StatuslineScriptRun, WithoutInputOnlyThePlaceholdersShow) {
    tarnlex::testing::ConnectProxy proxy;
    auto out = run(std::nullopt, proxy_with_login(proxy));
    EXPECT_EQ(plain(out.stdout_data), "🧠 --");
    // Nobody is signed in here, so there is no token to ask with and no request may be sent.
    EXPECT_TRUE(proxy.requests().empty());
    // The version switch.
    core::Command version{"node", {script.string(), "--version"}};
    EXPECT_EQ(core::run_hidden(version, std::chrono::seconds(60))->stdout_data, "2.5.0\n");
}

TEST_F(StatuslineScriptRun, RuntimeFileForValidSessionsWithTheDailyCleanUp) {
    tarnlex::testing::ConnectProxy proxy;
    const fs::path states = config / ".model-state";
    write_file(states / "old-session.json", "{}");
    write_file(states / "left.json.99.tmp", "{}");
    write_file(states / "recent-session.json", "{}");
    // 25 hours is just past the one-day limit. The recent file keeps its current time and must
    // survive, while the leftover .tmp file is aged to show that it is cleaned up like a session
    // file.
    const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(25);
    fs::last_write_time(states / "old-session.json", day_ago);
    fs::last_write_time(states / "left.json.99.tmp", day_ago);
    const json input = {{"session_id", "sess-0001"},
                        {"model", {{"id", "claude-opus-4-6[1m]"}, {"display_name", "Opus 4.6"}}},
                        {"effort", {{"level", "high"}}},
                        {"workspace", {{"project_dir", "/work/app"}, {"current_dir", "/work/app/src"}}},
                        {"context_window", {{"context_window_size", 1000000}, {"current_usage", {{"input_tokens", 90000}, {"cache_read_input_tokens", 10000}}}}}};
    auto out = run(core::dump_json(input), proxy_with_login(proxy));
    // The used tokens are 90000 + 10000 = 100000, which is 10% of 1000000. On a bar of eight cells
    // that is 0.8, shown as one filled cell. The folder is the project name followed by the path
    // of the current directory below it.
    EXPECT_EQ(plain(out.stdout_data), "📂 app/src | 🤖 opus-4.6[1m] | 🧠 10% ▓░░░░░░░ 100K/1M");
    EXPECT_TRUE(fs::exists(states / "recent-session.json"));
    EXPECT_FALSE(fs::exists(states / "old-session.json"));
    EXPECT_FALSE(fs::exists(states / "left.json.99.tmp"));

    // The application reads back what the script recorded.
    tarnlex::testing::ScopedToolHome env("CLAUDE_CONFIG_DIR", config.c_str());
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    auto state = get_claude_runtime_model("sess-0001", std::nullopt, now.count());
    // There are two layers to check: the call may fail, or it may succeed without finding a state
    // for the session.
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->model_id, "claude-opus-4-6[1m]");
    EXPECT_EQ((*state)->display_name, "Opus 4.6");
    EXPECT_EQ((*state)->effort, "high");
    EXPECT_EQ((*state)->context_window_size, 1000000u);
    EXPECT_EQ((*state)->context_used_tokens, 100000u);

    // Ids that are too short or hold other characters write nothing.
    for (const char* id : {"short", "has.dot-12345", "../../escape1"}) {
        json other = input;
        other["session_id"] = id;
        run(core::dump_json(other), proxy_with_login(proxy));
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(states)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"recent-session.json", "sess-0001.json"}));
}

TEST_F(StatuslineScriptRun, AFreshSharedCacheIsShownWithoutARequest) {
    tarnlex::testing::ConnectProxy proxy;
    sign_in("me@example.com");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The cache is used because _cached_at is the current time, in seconds, and _account matches
    // the signed-in address.
    write_file(config / ".quota-cache.json",
               core::dump_json(json{{"five_hour", {{"utilization", 42}}}, {"seven_day", {{"utilization", 7}}}, {"_cached_at", now.count()},
                    {"_account", "me@example.com"}}));
    auto out = run(std::nullopt, proxy_with_login(proxy));
    // The percentage is padded to two places, hence the two spaces before 7%.
    EXPECT_EQ(plain(out.stdout_data), "5h 42% 7d  7% | 🧠 --");
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(out.stdout_data.find("oauth-secret-token"), std::string::npos);
}

TEST_F(StatuslineScriptRun, TheFirstFetchGoesThroughTheProxyTunnel) {
    tarnlex::testing::ConnectProxy proxy;
    sign_in("me@example.com");
    auto out = run(std::nullopt, proxy_with_login(proxy));
    // The proxy accepts the tunnel and then closes it, so the fetch fails after its target has
    // been recorded and the line falls back to the placeholder.
    EXPECT_EQ(plain(out.stdout_data), "🧠 --");
    auto seen = proxy.requests();
    // Exactly one entry: a failed fetch is not repeated within the same run.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "api.anthropic.com:443");
    // The user and password from the proxy URL arrive as Basic credentials.
    EXPECT_EQ(seen[0].authorization, "Basic dXNlcjpwYXNz");
}

TEST_F(StatuslineScriptRun, StaleFiguresShowWhileADetachedCopyRefreshes) {
    tarnlex::testing::ConnectProxy proxy;
    sign_in("me@example.com");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The figures are 1000 seconds old, which is past their freshness but still good enough to
    // show. The fingerprint is the first eight hex digits of the token's digest, so the entry
    // belongs to the token written by sign_in().
    write_file(config / ".statusline-quota.json",
               core::dump_json(json{{"anthropic",
                     {{"quota", {{"short", {{"pct", 33}}}}},
                      {"_cachedAt", now.count() - 1000},
                      {"_keyFp", sha256_hex("oauth-secret-token").substr(0, 8)}}}}));
    auto out = run(std::nullopt, proxy_with_login(proxy));
    EXPECT_EQ(plain(out.stdout_data), "5h 33% | 🧠 --");
    // The copy in the background takes the refresh lock and asks the endpoint through the tunnel.
    const fs::path lock = config / ".statusline-refresh.lock";
    // The run has already returned, so the request comes from a process the test cannot wait for;
    // it has to poll.
    EXPECT_TRUE(startup::testing::eventually([&] { return !proxy.requests().empty(); }));
    ASSERT_TRUE(fs::exists(lock));
    auto stamp = core::parse_json_or_throw(read_file(lock))["anthropic"];
    ASSERT_TRUE(stamp.is_number());
    // The lock stores a time in seconds. A margin of 60 allows for a slow start of node.
    EXPECT_LE(std::abs(stamp.get<std::int64_t>() - now.count()), 60);
    EXPECT_EQ(proxy.requests().at(0).target, "api.anthropic.com:443");
}

// A usage endpoint that does not answer until the test lets it: the script prints and exits while
// the request is still pending.
TEST_F(StatuslineScriptRun, ASlowFirstFetchNeverHoldsTheLine) {
    // The handler uses these three by reference, so they are declared before the stub and outlive
    // it.
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    tarnlex::testing::HttpStub stub([&](const tarnlex::testing::StubRequest&) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
        return tarnlex::testing::StubResponse{200, "{}", {}};
    });
    sign_in("me@example.com");
    // The answer is held back until after this call, so a script that waited for it would run into
    // the time limit in run(). The model is a plain string here, not an object with id and display
    // name, and is shown as given.
    auto out = run(core::dump_json(json{{"model", "glm-5.3-flash[1m]"}}), stub.base_url());
    {
        std::lock_guard lock(mu);
        EXPECT_FALSE(released);
        released = true;
    }
    // The handler has to be woken before the test ends, or its thread would stay blocked while the
    // stub is being destroyed.
    cv.notify_all();
    EXPECT_EQ(plain(out.stdout_data), "🤖 glm-5.3-flash[1m] | 🧠 --");
    ASSERT_EQ(stub.requests().size(), 1u);
    // The stub is used as a proxy, so what it sees is the request to open a tunnel and not the
    // usage call itself.
    EXPECT_EQ(stub.requests()[0].method, "CONNECT");
    // No figures arrived, so no quota file may be written.
    EXPECT_FALSE(fs::exists(config / ".statusline-quota.json"));
}

}  // namespace
}  // namespace tarnlex::statusline

/*
 * Runs the tool commands against fake scripts on PATH and checks what they leave in the cli_tools
 * table: enabling, custom paths, detection and the background version refresh. Each fixture test
 * has its own script folder, home and database, so rows and versions do not leak between tests.
 * Refreshes report through an emitter that may be called from another thread; EventLog gathers
 * those events under a mutex, and tests wait on it before they look at the table. The staleness
 * plan is checked apart, with hand-made rows and a fixed time.
 */
#include <condition_variable>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

#include "core/json_utils.h"
#include "providers/fake_tools.h"
#include "providers/registry.h"
#include "providers/test_db.h"
#include "providers/tool_commands.h"

using namespace tarnlex;
using namespace tarnlex::providers;
using tarnlex::testing::FakeBin;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ToolsDb;
using tarnlex::testing::write_file;
using tarnlex::testing::write_script;
using namespace std::chrono_literals;

namespace {

// Fake tools on PATH, a home of their own, and no npm global folder to search.
class ToolCommandsTest : public ::testing::Test {
protected:
    FakeBin bin;
    // Members are initialised in declaration order, so bin must come first: this variable and the
    // next point into its folder.
    ScopedEnv home{"HOME", bin.root().path().c_str()};
    ScopedEnv log_dir{"TARNLEX_LOG_DIR", (bin.root().path() / "logs").c_str()};
    ToolsDb db;
    std::shared_ptr<const ProviderRegistry> registry =
        std::make_shared<const ProviderRegistry>(registry::make_default_registry());
    // Refers to the object that registry owns, so it has to be declared after it.
    const ProviderRegistry& reg = *registry;

    void SetUp() override {
        bin.tool("npm", "exit 1");
        // The one provider tool that answers. Tests count on codex giving 1.0.0 while the other
        // eight providers are missing.
        bin.tool("codex", "echo 'codex-cli 1.0.0'");
    }
};

// Collects emitted events and lets a test wait for one.
struct EventLog {
    // Guards events, which a refresh thread may append to while the test reads.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, nlohmann::json>> events;

    // The returned function keeps a pointer to this log, so the log must outlive every refresh it
    // was given to.
    providers::EmitEvent emitter() {
        return [this](std::string_view name, const nlohmann::json& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(std::string(name), payload);
            cv.notify_all();
        };
    }
    // Gives the payload of the count-th event of that name, or none after 120 seconds. Each
    // wake-up scans the log from its start, so events that came before the call count too: with
    // count 2, a first event already logged leaves just one to wait for.
    std::optional<nlohmann::json> wait_for(const std::string& name, std::size_t count = 1) {
        std::unique_lock lock(mutex);
        std::optional<nlohmann::json> found;
        cv.wait_for(lock, 120s, [&] {
            std::size_t seen = 0;
            for (const auto& [n, p] : events)
                if (n == name && ++seen == count) found = p;
            return found.has_value();
        });
        return found;
    }
};

// Writes a time as local "YYYY-MM-DD HH:MM:SS", the same form that SQLite's datetime('now',
// 'localtime') gives.
std::string local_time(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

TEST_F(ToolCommandsTest, EachWriteKeepsTheOtherColumns) {
    ASSERT_TRUE(providers::set_tool_enabled(*db.store, *registry, "codex", false));
    EXPECT_EQ(db.query("SELECT display_name || '|' || executable || '|' || is_enabled FROM cli_tools WHERE id='codex'"),
              "Codex|codex|0");
    auto tool = bin.tool("codex-copy", "echo 'codex 5.0.1'");
    ASSERT_TRUE(providers::set_tool_custom_path(*db.store, *registry, "codex", tool.string()));
    // The row exists by now, so the differing names must not replace "Codex"; just the version and
    // the detection time may change.
    ASSERT_TRUE(db.store->record_detected_tool("codex", "Renamed", "renamed", "1.2.3"));
    EXPECT_EQ(db.query("SELECT display_name || '|' || is_enabled || '|' || custom_path || '|' || version || '|' ||"
                       " (last_detected_at IS NOT NULL) FROM cli_tools WHERE id='codex'"),
              "Codex|0|" + tool.string() + "|1.2.3|1");
    // A detection that finds nothing sets the version back to NULL but leaves the custom path
    // alone.
    ASSERT_TRUE(db.store->record_detected_tool("codex", "Codex", "codex", std::nullopt));
    EXPECT_EQ(db.query("SELECT version IS NULL FROM cli_tools WHERE id='codex'"), "1");
    EXPECT_EQ(*providers::get_tool_custom_path(*db.store, "codex"), tool.string());

    // A path that does not exist is refused and the stored one stays; "" and none clear it.
    EXPECT_EQ(providers::set_tool_custom_path(*db.store, *registry, "codex", "/no/such/codex").error().display(),
              "路径不存在: /no/such/codex");
    EXPECT_EQ(*providers::get_tool_custom_path(*db.store, "codex"), tool.string());
    ASSERT_TRUE(providers::set_tool_custom_path(*db.store, *registry, "codex", ""));
    EXPECT_EQ(db.query("SELECT custom_path IS NULL FROM cli_tools WHERE id='codex'"), "1");
    // The outer result succeeds and holds an empty optional: a cleared path is an answer, not an
    // error.
    EXPECT_EQ(*providers::get_tool_custom_path(*db.store, "codex"), std::nullopt);
    EXPECT_EQ(db.query("SELECT is_enabled FROM cli_tools WHERE id='codex'"), "0");

    // Ids must match the registry exactly; "kimi" is refused because the provider is called
    // "kimi-code".
    EXPECT_EQ(providers::set_tool_enabled(*db.store, *registry, "kimi", true).error().display(), "未知的工具: kimi");
    EXPECT_EQ(providers::set_tool_custom_path(*db.store, *registry, "nope", std::nullopt).error().display(), "未知的工具: nope");
    EXPECT_EQ(*providers::get_tool_custom_path(*db.store, "pi"), std::nullopt);

    auto tools = providers::list_tools(*registry, *db.store);
    ASSERT_EQ(tools.size(), 9u);
    EXPECT_EQ(tools[1].id, "codex");
    EXPECT_FALSE(tools[1].is_enabled);
    // The fake codex on PATH would answer, but the last recorded detection had no version, and the
    // list is expected to follow that record.
    EXPECT_FALSE(tools[1].is_installed);
    EXPECT_TRUE(tools[0].is_enabled);  // no row
}

TEST_F(ToolCommandsTest, CustomPathTakesPrecedenceAndFallsBackWhenGone) {
    auto custom = bin.root().path() / "my-codex";
    write_script(custom, "echo 'codex-cli 9.9.9'");
    ASSERT_TRUE(providers::set_tool_custom_path(*db.store, *registry, "codex", custom.string()));

    auto single = providers::detect_tool(*registry, *db.store, "codex");
    ASSERT_TRUE(single) << single.error().display();
    // The script on PATH says 1.0.0, so 9.9.9 proves that the custom one was run.
    EXPECT_EQ(single->version, "9.9.9");
    EXPECT_EQ(db.query("SELECT version FROM cli_tools WHERE id='codex'"), "9.9.9");
    auto all = providers::detect_all_tools(*registry, *db.store);
    EXPECT_EQ(all[1].version, "9.9.9");

    // A custom path that exists but is not the tool still marks it installed.
    write_file(custom, "just a file");
    EXPECT_EQ(providers::detect_tool(*registry, *db.store, "codex")->version, "installed");
    EXPECT_EQ(providers::detect_all_tools(*registry, *db.store)[1].version, "installed");

    // Once the file is gone, the tool's own detection decides.
    std::filesystem::remove(custom);
    EXPECT_EQ(providers::detect_tool(*registry, *db.store, "codex")->version, "1.0.0");
    all = providers::detect_all_tools(*registry, *db.store);
    EXPECT_EQ(all[1].version, "1.0.0");
    EXPECT_FALSE(all[0].is_installed);
    // Missing tools get a detection time as well: all nine rows have one, though claude-code was
    // just reported as not installed.
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM cli_tools WHERE last_detected_at IS NOT NULL"), "9");

    // Lookup is case-sensitive: "Codex" is not "codex".
    EXPECT_EQ(providers::detect_tool(*registry, *db.store, "Codex").error().display(), "未知的 Provider: Codex");
}

TEST(CachedDetectionPlan, FreshnessBoundaryAndStaleIds) {
    // Taken once and used for both the rows and the plan, so the boundary is exact to the second
    // however long the test runs.
    const std::time_t now = std::time(nullptr);
    const std::vector<std::string> ids = {"claude-code", "codex", "gemini"};
    // Builds a row as the table would hold it, with the time as text; no time given leaves the
    // column empty.
    auto row = [&](std::string id, std::optional<std::string> version, std::optional<std::time_t> at) {
        return providers::CliToolRow{std::move(id), std::move(version),
                                    at ? std::optional<std::string>(local_time(*at)) : std::nullopt};
    };
    struct Case {
        std::string what;
        std::vector<providers::CliToolRow> rows;
        bool stale;
        std::vector<std::string> redetect;
    };
    // The limit is 3 * 86400 = 259200 seconds, and that age itself is still fresh. An empty
    // version string counts as missing, just like none. Staleness and the list are compared
    // separately because a row outside the ids can make the table stale without adding an id to
    // detect.
    const std::vector<Case> cases = {
        {"empty table", {}, true, ids},
        {"exactly three days old is fresh",
         {row("claude-code", "1.0", now - 259200), row("codex", "2.0", now), row("gemini", "3.0", now)}, false, {}},
        {"one second more is stale",
         {row("claude-code", "1.0", now - 259201), row("codex", "2.0", now), row("gemini", "3.0", now)}, true,
         {"claude-code"}},
        {"a recorded missing tool stays stale",
         {row("claude-code", "1.0", now), row("codex", std::nullopt, now), row("gemini", "", now)}, true,
         {"codex", "gemini"}},
        {"a provider without a row",
         {row("claude-code", "1.0", now), row("codex", "2.0", now)}, true, {"gemini"}},
        {"a node row without a detection time makes the table stale with nothing to list",
         {row("claude-code", "1.0", now), row("codex", "2.0", now), row("gemini", "3.0", now), row("node", "", std::nullopt)},
         true, {}},
        {"an unreadable detection time",
         {providers::CliToolRow{"claude-code", "1.0", "yesterday"}, row("codex", "2.0", now), row("gemini", "3.0", now)},
         true, {"claude-code"}},
    };
    for (const auto& c : cases) {
        // The expected lists follow the order of ids, not the order of the rows.
        auto plan = providers::plan_cached_detection(c.rows, ids, now);
        EXPECT_EQ(plan.stale, c.stale) << c.what;
        EXPECT_EQ(plan.redetect_ids, c.redetect) << c.what;
    }
}

TEST_F(ToolCommandsTest, StaleTableAnswersAtOnceAndRefreshesInTheBackground) {
    EventLog log;
    auto store = std::static_pointer_cast<providers::ToolStore>(db.store);
    auto first = providers::detect_all_tools_cached(reg, store, log.emitter());
    // The table is still empty, yet the answer has a row for each provider, all marked as not
    // installed.
    ASSERT_EQ(first.size(), 9u);
    for (const auto& row : first) EXPECT_FALSE(row.is_installed) << row.id;

    auto started = log.wait_for("tool-detection-started");
    ASSERT_TRUE(started);
    // With nothing recorded, all nine ids are announced, in registry order; the indexes used on
    // results in these tests rely on the same order.
    EXPECT_EQ(*started, tarnlex::core::parse_json_or_throw(R"(["claude-code","codex","grok","kimi-code","codebuddy","pi",
                                                 "gemini","antigravity","opencode"])"));
    auto updated = log.wait_for("tool-versions-updated");
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->size(), 9u);
    EXPECT_EQ((*updated)["codex"], "1.0.0");
    // A missing tool is sent as an explicit null rather than left out, which is why the payload
    // has nine entries.
    EXPECT_TRUE((*updated)["gemini"].is_null());
    // Read straight after the event, so the new version has to be stored before it is announced.
    EXPECT_EQ(db.query("SELECT version FROM cli_tools WHERE id='codex'"), "1.0.0");

    // Missing tools keep the table stale: the next call answers the recorded version and
    // re-detects only what is not known.
    auto second = providers::detect_all_tools_cached(reg, store, log.emitter());
    EXPECT_EQ(second[1].version, "1.0.0");
    auto again = log.wait_for("tool-detection-started", 2);
    ASSERT_TRUE(again);
    // Nine providers less codex, whose version is now known and fresh.
    EXPECT_EQ(again->size(), 8u);
    ASSERT_TRUE(log.wait_for("tool-versions-updated", 2));

    // A table where every provider has a fresh version answers without any event.
    db.exec("UPDATE cli_tools SET version = '0.1', last_detected_at = datetime('now', 'localtime')");
    EventLog quiet;
    auto fresh = providers::detect_all_tools_cached(reg, store, quiet.emitter());
    EXPECT_EQ(fresh[8].version, "0.1");
    // Leaves time for a refresh started by mistake to emit something before the log is checked.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(quiet.mutex);
    EXPECT_TRUE(quiet.events.empty());
}

// A page that asks often while some tool is missing: a call soon after a refresh ended answers
// from the rows it wrote and announces nothing; once the rest is over a call refreshes again.
TEST_F(ToolCommandsTest, ACallSoonAfterARefreshStartsNone) {
    EventLog log;
    auto store = std::static_pointer_cast<providers::ToolStore>(db.store);
    // Counts under the lock, since the refresh thread may be appending at that moment.
    auto count = [&](const std::string& name) {
        std::lock_guard lock(log.mutex);
        return std::count_if(log.events.begin(), log.events.end(), [&](const auto& e) { return e.first == name; });
    };
    // No rest for the first: an earlier refresh of this process may have ended a moment ago.
    (void)providers::detect_all_tools_cached(reg, store, log.emitter(), std::chrono::seconds(0));
    ASSERT_TRUE(log.wait_for("tool-versions-updated"));
    ASSERT_EQ(count("tool-detection-started"), 1);

    // The announcement is made on the calling thread, so its absence shows at once.
    auto rested = providers::detect_all_tools_cached(reg, store, log.emitter(), std::chrono::hours(1));
    // The rest suppresses the refresh, not the data: the version found by the first refresh is
    // still in the answer.
    EXPECT_EQ(rested[1].version, "1.0.0");
    EXPECT_EQ(count("tool-detection-started"), 1);

    (void)providers::detect_all_tools_cached(reg, store, log.emitter(), std::chrono::seconds(0));
    EXPECT_EQ(count("tool-detection-started"), 2);
    ASSERT_TRUE(log.wait_for("tool-versions-updated", 2));
}

// A background refresh overtaken by an explicit detection (an install's, say) neither writes its
// older finding over the newer one nor announces it.
TEST_F(ToolCommandsTest, AnOvertakenRefreshKeepsTheNewerFinding) {
    // Two files steer the fake codex: "hold" exists once, so the first process to remove it
    // becomes the slow one, and "answer" is the pipe on which that process waits.
    const auto answer = bin.root().path() / "answer";
    const auto hold = bin.root().path() / "hold";
    ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
    std::ofstream(hold) << "";
    // The first codex started waits for its version on the pipe; later ones say 2.0.0 at once.
    bin.tool("codex", fmt::format("if rm {} 2>/dev/null; then read v < {}; echo \"codex-cli $v\"; else echo 'codex-cli 2.0.0'; fi",
                                  hold.string(), answer.string()));
    EventLog log;
    // Needs its own thread, because the refresh cannot end until this test writes to the pipe.
    std::thread refresh([&] { providers::refresh_versions_in_background(reg, db.store.get(), log.emitter()); });
    {
        // Opening the pipe waits until the refresh's codex reads it.
        std::ofstream pipe(answer);
        // By now the slow codex has removed "hold", so this detection starts a script that answers
        // 2.0.0 at once and finishes while the refresh is still waiting.
        auto newer = providers::detect_all_tools(reg, *db.store);
        auto codex = std::find_if(newer.begin(), newer.end(), [](const auto& r) { return r.id == "codex"; });
        ASSERT_NE(codex, newer.end());
        EXPECT_EQ(codex->version, "2.0.0");
        // Lets the slow codex finish with the older 1.0.0, after 2.0.0 has been recorded.
        pipe << "1.0.0\n";
    }
    // Joined after the block that closes the pipe: until then the line may sit in the stream's
    // buffer, and a join inside the block could wait forever.
    refresh.join();
    auto updated = log.wait_for("tool-versions-updated");
    ASSERT_TRUE(updated);
    EXPECT_EQ((*updated)["codex"], "2.0.0");
    EXPECT_EQ(db.query("SELECT version FROM cli_tools WHERE id = 'codex'"), "2.0.0");
}

// Without a store the versions are still detected and announced; the empty table shows that
// nothing was written.
TEST_F(ToolCommandsTest, RefreshWithoutADatabaseStillEmits) {
    EventLog log;
    providers::refresh_versions_in_background(*registry, nullptr, log.emitter());
    auto updated = log.wait_for("tool-versions-updated");
    ASSERT_TRUE(updated);
    EXPECT_EQ((*updated)["codex"], "1.0.0");
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM cli_tools"), "0");
}

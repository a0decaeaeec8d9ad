// Codex probes: the rollout reader, the app-server answer, a fake `codex app-server` on PATH
// (noise, error answers, early exit, a hang killed with its group), the cache windows, and the
// effort catalogue.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/json_utils.h"
#include "providers/codex/app_server_probe.h"
#include "providers/codex/effort_catalog.h"
#include "providers/codex/rate_limits.h"
#include "providers/fake_tools.h"
#include "support/process_state.h"
#include "support/temp_dir.h"
#include "support/tool_home.h"

namespace tarnlex::providers::codex {
namespace {

using nlohmann::json;
using tarnlex::testing::FakeBin;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::ScopedToolHome;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

// Builds one rollout line. Both arguments are pasted in unescaped, so limits must itself be valid
// JSON text, while stamp may be any plain string; the tests below use "A" and "B" as stamps.
std::string event(const std::string& stamp, const std::string& limits) {
    return R"({"type":"event_msg","timestamp":")" + stamp + R"(","payload":{"type":"token_count","rate_limits":)" + limits + "}}";
}

TEST(CodexRolloutReader, WindowsSlotsAndCredits) {
    // The clock is fixed so that the reset times further down fall exactly on it or one second
    // past it.
    const std::int64_t now = 1'000'000;
    auto read = [&](std::vector<std::string> lines) { return read_rate_limits_rollout(lines, now); };

    auto both = read({event("2026-01-01T10:00:00Z", R"({"primary":{"used_percent":42,"window_minutes":300},"secondary":{"used_percent":10,"window_minutes":10080},"plan_type":"plus"})")});
    ASSERT_TRUE(both);
    // Comparing the dumped text pins the key order, the explicit nulls for absent values and the
    // number type: 42 goes in as an integer and comes out as 42.0.
    EXPECT_EQ(core::dump_json(to_json(*both)),
              R"({"fiveHour":{"usedPercent":42.0,"windowMinutes":300.0,"resetsAt":null,"resetsInSeconds":null,"capturedAt":"2026-01-01T10:00:00Z"},)"
              R"("weekly":{"usedPercent":10.0,"windowMinutes":10080.0,"resetsAt":null,"resetsInSeconds":null,"capturedAt":"2026-01-01T10:00:00Z"},)"
              R"("planType":"plus","source":"rollout","credits":null,"individualLimit":null,"rateLimitReachedType":null,)"
              R"("resetCreditsAvailable":null,"resetCredits":null})");

    // 1440 minutes and no duration are short windows; the newer timestamp wins whatever the order;
    // on equal stamps the earlier line wins.
    auto slots = read({event("B", R"({"primary":{"used_percent":5,"window_minutes":1440}})"),
                       event("A", R"({"primary":{"used_percent":99}})"),
                       event("B", R"({"primary":{"used_percent":77}})")});
    // Traced: 99 loses because "A" is older than "B", and 77 loses to the earlier line with the
    // same stamp, which leaves 5. The 1440-minute window must not land in the weekly slot.
    ASSERT_TRUE(slots);
    EXPECT_EQ(slots->five_hour->used_percent, 5);
    EXPECT_FALSE(slots->weekly);

    // Reset windows are dropped; 0 and absent reset times stay.
    EXPECT_FALSE(read({event("A", R"({"primary":{"used_percent":1,"resets_at":1000000}})")}));
    EXPECT_TRUE(read({event("A", R"({"primary":{"used_percent":1,"resets_at":0}})")}));
    // The limit is inclusive: with now at 1000000 a window resetting at 1000000 is already over,
    // while 1000001 is still ahead. The 0 above lies in the past too, yet it is kept because it
    // counts as no known reset time.
    EXPECT_TRUE(read({event("A", R"({"primary":{"used_percent":1,"resets_at":1000001}})")}));

    // Other events mentioning rate_limits, broken lines, plan alone: nothing.
    EXPECT_FALSE(read({R"({"type":"response_item","payload":{"text":"rate_limits"}})", "rate_limits {oops",
                       event("A", R"({"plan_type":"pro","primary":{"window_minutes":300}})")}));

    // credits is pasted raw into the event, and want is the dumped "credits" value that must come
    // out.
    struct CreditCase {
        std::string credits;
        std::string want;
    };
    // A has_credits of the wrong type voids the whole object, even with a valid hasCredits beside
    // it. A numeric balance becomes null while a string one is kept as text, and a missing
    // unlimited reads as false.
    for (const auto& c : std::vector<CreditCase>{
             {R"({"has_credits":"yes","hasCredits":true})", "null"},
             {R"({"hasCredits":true,"balance":5})", R"({"hasCredits":true,"unlimited":false,"balance":null})"},
             {R"({"has_credits":false,"unlimited":true,"balance":"12.5"})", R"({"hasCredits":false,"unlimited":true,"balance":"12.5"})"}}) {
        auto r = read({event("A", R"({"primary":{"used_percent":1},"credits":)" + c.credits + "}")});
        ASSERT_TRUE(r);
        EXPECT_EQ(core::dump_json(to_json(*r)["credits"]), c.want) << c.credits;
    }
    // A carriage return before the newline is dropped and an empty line in the middle is kept, but
    // the final newline adds no empty entry.
    EXPECT_EQ(split_output_lines("a\r\nb\n\nc\n"), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(CodexAppServerAnswer, SnapshotWindowsAndResetCredits) {
    // A mistake in a test's JSON throws here, so it cannot be mistaken for an error returned by
    // the reader.
    auto read = [](const std::string& text) { return rate_limits_from_app_server(core::parse_json_or_throw(text)); };
    auto full = read(R"({"rateLimits":{"primary":{"usedPercent":30,"windowDurationMins":300,"resetsAt":99},
        "secondary":{"usedPercent":60,"windowDurationMins":10080},"planType":"team","credits":{"hasCredits":true},
        "individualLimit":{"limit":"100","used":"20"},"rateLimitReachedType":"primary"},
        "rateLimitResetCredits":{"availableCount":2,"credits":[{"id":"c1","grantedAt":5,"expiresAt":1.5,"title":"t"},{"title":"no id"},7]}})");
    ASSERT_TRUE(full) << full.error().display();
    const auto j = to_json(*full);
    EXPECT_EQ(j["source"], "appServer");
    EXPECT_EQ(j["fiveHour"]["resetsAt"], 99);
    EXPECT_EQ(j["weekly"]["usedPercent"], 60.0);
    // Fields missing from individualLimit come out as 0, unlike the missing window and credit
    // fields, which come out as null.
    EXPECT_EQ(core::dump_json(j["individualLimit"]), R"({"limit":"100","used":"20","remainingPercent":0,"resetsAt":0})");
    // The count is the server's own figure, not the length of the list: it stays 2 although only
    // one entry below survives.
    EXPECT_EQ(j["resetCreditsAvailable"], 2);
    // The entry without an id and the bare 7 are dropped. In the one that stays, the fractional
    // expiresAt of 1.5 is not accepted as a time and becomes null.
    EXPECT_EQ(core::dump_json(j["resetCredits"]),
              R"([{"id":"c1","resetType":null,"status":null,"grantedAt":5,"expiresAt":null,"title":"t","description":null}])");

    // No usable rateLimits: the "codex" entry of rateLimitsByLimitId; two duration-less windows compete.
    auto by_id = read(R"({"rateLimits":{"planType":"x"},"rateLimitsByLimitId":{"a":{"primary":{"usedPercent":90}},
        "codex":{"primary":{"usedPercent":20},"secondary":{"usedPercent":25,"windowDurationMins":1440}}},
        "rateLimitResetCredits":{"credits":[]}})");
    ASSERT_TRUE(by_id);
    // The 90 under "a" is ignored because "codex" is the entry looked up. Its two windows both
    // count as short, so they compete for the five-hour slot and 25 takes it.
    EXPECT_EQ(by_id->five_hour->used_percent, 25);
    EXPECT_FALSE(by_id->weekly);
    // An empty list of credits stays distinct from no list at all.
    EXPECT_TRUE(by_id->reset_credits && by_id->reset_credits->empty());
    EXPECT_FALSE(by_id->individual_limit);

    // Two failures are told apart: an empty rateLimits is no snapshot, while a window without
    // usedPercent makes a snapshot that holds no window.
    EXPECT_EQ(read(R"({"rateLimits":{}})").error().display(), "app-server 响应里没有可用的额度快照");
    EXPECT_EQ(read(R"({"rateLimits":{"primary":{"windowDurationMins":5}}})").error().display(), "app-server 返回的快照里没有任何窗口");
}

// A fake `codex` whose behaviour after the handshake is chosen by FAKE_MODE; it records what it read.
const std::string kFakeCodex = R"(#!/bin/bash
[ "$1" = "app-server" ] || exit 3
echo "codex app-server starting"
read -r hello
printf '%s\n' "$hello" > "$FAKE_DIR/hello"
echo '{"jsonrpc":"2.0","method":"loaded"}'
echo 'not json at all'
echo '{"id":1,"error":{"code":-1,"message":"already initialized"}}'
read -r request
printf '%s\n' "$request" > "$FAKE_DIR/request"
case "$FAKE_MODE" in
  ok) echo '{"id":7,"result":{}}'; echo '{"id":2,"result":{"rateLimits":{"primary":{"usedPercent":12,"windowDurationMins":300}},"outcome":"consumed"}}' ;;
  null-error) echo '{"id":2,"error":null}' ;;
  no-result) echo '{"id":2}' ;;
  exit) exit 0 ;;
  hang) sleep 600 & echo $! > "$FAKE_DIR/grandchild"; sleep 600 ;;
esac
)";

// Member order matters: codex_home reads home's path while it is being built, so home has to be
// declared first. On destruction the variable is put back before the folder goes.
struct FakeCodex {
    FakeBin bin;
    TempDir home;
    ScopedToolHome codex_home{"CODEX_HOME", home.path().c_str()};
    FakeCodex() { bin.tool("codex", kFakeCodex); }
    // FAKE_MODE picks the branch of the script, and FAKE_DIR is the folder it writes its records
    // to, the same one recorded() reads from.
    EnvVars env(const std::string& mode) const { return {{"FAKE_MODE", mode}, {"FAKE_DIR", bin.root().path().string()}}; }
    // The script overwrites its files on each run, so this shows what the latest call sent.
    std::string recorded(const std::string& name) const { return tarnlex::testing::read_file(bin.root() / name); }
};

bool gone(int pid) { return !tarnlex::testing::process_running(pid); }

TEST(CodexAppServer, ExchangeReadsPastNoiseAndReportsEveryEnding) {
    FakeCodex fake;
    auto ok = start_app_server("account/rateLimits/read", nullptr, fake.env("ok"));
    ASSERT_TRUE(ok) << ok.error().display();
    // Before this answer the fake prints plain text, a notification, an error for id 1 and a
    // result for id 7. Getting "consumed" shows that the call waited for id 2 and that a refused
    // handshake does not end it.
    EXPECT_EQ((*ok)["outcome"], "consumed");
    const json hello = core::parse_json_or_throw(fake.recorded("hello"));
    EXPECT_EQ(hello["method"], "initialize");
    EXPECT_EQ(hello["id"], 1);
    EXPECT_EQ(hello["params"]["clientInfo"]["name"], "tarnlex");
    EXPECT_FALSE(hello["params"].contains("capabilities"));
    // A null params argument is sent as an explicit null, not left out.
    EXPECT_EQ(core::dump_json(core::parse_json_or_throw(fake.recorded("request"))), R"({"id":2,"jsonrpc":"2.0","method":"account/rateLimits/read","params":null})");

    // An answer with an "error" key is a refusal even if its value is null; with no message to
    // quote, the text falls back to "未知错误".
    EXPECT_EQ(start_app_server("m/x", nullptr, fake.env("null-error")).error().display(), "app-server 拒绝 m/x 请求: 未知错误");
    EXPECT_EQ(start_app_server("m/x", nullptr, fake.env("no-result")).error().display(), "app-server 的 m/x 响应缺 result");
    EXPECT_EQ(start_app_server("m/x", nullptr, fake.env("exit")).error().display(), "app-server 未返回 m/x 响应");

    AppServerOptions quick;
    quick.deadline = std::chrono::milliseconds(400);
    // The message gives whole seconds, so a deadline of 400 ms is shown as 0s.
    EXPECT_EQ(start_app_server("m/x", nullptr, fake.env("hang"), quick).error().display(), "app-server m/x 请求超时（0s）");
    const int grandchild = std::stoi(fake.recorded("grandchild"));
    // The background sleep may take a moment to disappear after the kill, so this polls for up to
    // 500 × 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !gone(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone(grandchild)) << "the native child outlived the call";

    AppServerOptions missing;
    missing.program = (fake.home.path() / "no-such-codex").string();
    // Only the prefix is compared, because the rest is the reason why the program could not be
    // started.
    EXPECT_TRUE(start_app_server("m/x", nullptr, {}, missing).error().display().starts_with("启动 codex app-server 失败: "));
}

TEST(CodexAppServer, CacheWindowsRolloutFallbackAndConsumption) {
    FakeCodex fake;
    auto t = std::chrono::steady_clock::now();
    rate_limit_cache().clear();
    // The cache reads t through a reference, so adding to t moves its time without any waiting.
    rate_limit_cache().set_clock([&] { return t; });
    // The fake writes this file once it has read a request. Removing it before a read makes its
    // presence mean that the read started a new child.
    auto requests = [&] { return std::filesystem::exists(fake.bin.root() / "request"); };

    auto first = read_rate_limits_app_server(fake.env("ok"));
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().display());
    EXPECT_EQ((*first)->source, "appServer");
    std::filesystem::remove(fake.bin.root() / "request");
    t += std::chrono::seconds(9);
    ASSERT_TRUE(read_rate_limits_app_server(fake.env("ok")));
    EXPECT_FALSE(requests()) << "a read within 10 s started a child";
    t += std::chrono::seconds(1);
    // Ten seconds after the first read the cached answer has expired, so a child runs again. In
    // "exit" mode it records the request and then quits, and the read still returns without an
    // error.
    ASSERT_TRUE(read_rate_limits_app_server(fake.env("exit")));
    EXPECT_TRUE(requests());

    // A failure is kept 60 s and answered from the rollout files meanwhile.
    std::filesystem::remove(fake.bin.root() / "request");
    write_file(fake.home / "sessions/2026/01/02/rollout-2026-01-02T10-00-00-x.jsonl",
               event("2026-01-02T10:00:00Z", R"({"primary":{"used_percent":55}})") + "\n");
    t += std::chrono::seconds(59);
    // The mode is "ok", so a child would have answered "appServer"; "rollout" shows that none was
    // asked. The rollout file was written after the failure, so the files are read at this call
    // and not at the time of the failure.
    auto fallback = read_rate_limits_app_server(fake.env("ok"));
    ASSERT_TRUE(fallback && *fallback);
    EXPECT_EQ((*fallback)->source, "rollout");
    EXPECT_EQ((*fallback)->five_hour->used_percent, 55);
    EXPECT_FALSE(requests());

    // A failed consumption leaves the cache; a successful one empties it.
    EXPECT_EQ(consume_codex_reset_credit("remote:h1", std::nullopt, fake.env("ok")).error().display(),
              "远程主机暂不支持使用额度重置券，请在该主机本机的 Codex 里操作");
    EXPECT_FALSE(consume_codex_reset_credit(std::nullopt, "c1", fake.env("exit")));
    // Had the failed consumption emptied the cache, this "ok" read would have reported
    // "appServer".
    EXPECT_EQ((*read_rate_limits_app_server(fake.env("ok")))->source, "rollout");
    EXPECT_EQ(*consume_codex_reset_credit("local", std::nullopt, fake.env("ok")), "consumed");
    const json params = core::parse_json_or_throw(fake.recorded("request"))["params"];
    // With no credit id given, the idempotency key is the only parameter sent.
    EXPECT_EQ(params.size(), 1u);
    EXPECT_EQ(params["idempotencyKey"].get<std::string>().size(), 36u);
    // The consumption wrote a request file of its own, which has to go before the next check can
    // mean anything.
    std::filesystem::remove(fake.bin.root() / "request");
    EXPECT_EQ((*read_rate_limits_app_server(fake.env("ok")))->source, "appServer");
    EXPECT_TRUE(requests());
    // The clock lambda refers to the local t, so it must be replaced before the test returns; the
    // clear then drops entries stamped with the test's time.
    rate_limit_cache().set_clock([] { return std::chrono::steady_clock::now(); });
    rate_limit_cache().clear();
}

TEST(CodexEffortCatalog, CacheAndConfiguredValues) {
    TempDir home;
    ScopedToolHome codex_home{"CODEX_HOME", home.path().c_str()};
    EXPECT_EQ(core::dump_json(to_json(effort_catalog())), R"({"models":[],"configured_effort":null,"configured_model":null})");

    write_file(home / "config.toml", "profile = \"fast\"\nmodel = \"gpt-5\"\nmodel_reasoning_effort = \"high\"\n");
    // The profile names a table that does not exist, so the top-level values stand.
    auto no_profile_table = effort_catalog();
    EXPECT_EQ(no_profile_table.configured_model, "gpt-5");
    EXPECT_EQ(no_profile_table.configured_effort, "high");

    // The profile's model wins and is trimmed to "gpt-5-mini". Its blank effort counts as unset,
    // so "high" still comes from the top level.
    write_file(home / "config.toml", "profile = \"fast\"\nmodel = \"gpt-5\"\nmodel_reasoning_effort = \"high\"\n"
                                     "[profiles.fast]\nmodel = \" gpt-5-mini \"\nmodel_reasoning_effort = \"  \"\n");
    // Only the exact text "hide" hides a model, so "Hide" does not. The entry without a slug and
    // the level without an effort are skipped.
    write_file(home / "models_cache.json",
               R"({"models":[{"slug":"gpt-5","supported_reasoning_levels":[{"effort":"low"},{"x":1},{"effort":"high"}],)"
               R"("default_reasoning_level":"low","visibility":"Hide"},{"display":"no slug"},{"slug":"old","visibility":"hide"}]})");
    EXPECT_EQ(core::dump_json(to_json(effort_catalog())),
              R"({"models":[{"slug":"gpt-5","supported":["low","high"],"default_effort":"low","hidden":false},)"
              R"({"slug":"old","supported":[],"default_effort":null,"hidden":true}],"configured_effort":"high","configured_model":"gpt-5-mini"})");
}

}  // namespace
}  // namespace tarnlex::providers::codex

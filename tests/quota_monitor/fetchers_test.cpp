// The vendor fetchers: what each answer becomes, the error kinds of failed requests, the Codex
// app-server and `agy` children, and the dispatch's guard.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "core/json_utils.h"
#include "providers/codex/app_server_probe.h"
#include "providers/sqlite_tool_store.h"
#include "quota_monitor/fetchers.h"
#include "quota_monitor/fixture.h"
#include "support/http_stub.h"

namespace tarnlex::quota_monitor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::QuotaDb;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;
using tarnlex::testing::write_file;

// The file must exist before its mode can be changed, and without the execute bits it could not be
// started as a program.
void write_script(const fs::path& path, const std::string& text) {
    write_file(path, text);
    ::chmod(path.c_str(), 0755);
}

// Status 0 gives no error kind, just like the 2xx codes. 401 and 403 are credential problems and
// 429 has its own kind; the remaining codes here are Upstream, including the redirect 302.
TEST(StatusErrorKind, Table) {
    const std::vector<std::pair<long, std::optional<QuotaErrorKind>>> cases = {
        {0, std::nullopt}, {200, std::nullopt}, {204, std::nullopt}, {401, QuotaErrorKind::Credential},
        {403, QuotaErrorKind::Credential}, {429, QuotaErrorKind::RateLimited}, {400, QuotaErrorKind::Upstream},
        {503, QuotaErrorKind::Upstream}, {302, QuotaErrorKind::Upstream}};
    for (const auto& [status, kind] : cases) EXPECT_EQ(status_error_kind(status), kind) << status;
}

// One missing identity is enough for a refusal: an unknown login is never taken to be the expected
// one.
TEST(CurrentLoginGuard, SameIdentityIgnoringCaseOnly) {
    EXPECT_TRUE(ensure_current_login(std::string("Ann@X.io"), std::string("ann@x.io")));
    EXPECT_FALSE(ensure_current_login(std::nullopt, std::string("ann@x.io")));
    EXPECT_FALSE(ensure_current_login(std::string("ann@x.io"), std::nullopt));
    EXPECT_EQ(ensure_current_login(std::string("a@x.io"), std::string("b@x.io")).error().display(),
              "当前登录账号已变化，跳过本轮探测（该工具只能读当前登录账号的额度）");
}

TEST(KimiAnswer, WindowsFromUsageAndLimits) {
    struct Name {
        std::string duration, unit, key, label;
    };
    // The duration becomes whole minutes, rounded to the nearest: 7 days are 7 * 1440 = 10080, 90
    // seconds are 1.5 and give 2, and 20 seconds round to 0, which counts as unknown just like a
    // zero duration or an unfamiliar unit. The TIME_UNIT_ prefix and the unit's case make no
    // difference. The label uses the largest unit that fits evenly, so 10080 minutes read as one
    // week.
    for (const auto& n : std::vector<Name>{{"300", "TIME_UNIT_MINUTE", "w-300m", "5 小时"},
                                           {"7", "day", "w-10080m", "1 周"},
                                           {"90", "SECOND", "w-2m", "2 分钟"},
                                           {"\"2\"", "TIME_UNIT_HOUR", "w-120m", "2 小时"},
                                           {"0", "MINUTE", "w-unknown", "其他窗口"},
                                           {"5", "FORTNIGHT", "w-unknown", "其他窗口"},
                                           {"20", "SECOND", "w-unknown", "其他窗口"}}) {
        // The duration is parsed as JSON so that a row can hold either a bare number or a quoted
        // one; both forms must be accepted.
        const json duration = core::parse_json(n.duration), unit = n.unit;
        EXPECT_EQ(kimi_window_name(&duration, &unit), std::make_pair(n.key, n.label)) << n.duration << n.unit;
    }
    auto out = kimi_outcome(R"({"usage":{"limit":"200","used":"50","resetTime":"2030-01-01T00:00:00Z"},
        "limits":[{"window":{"duration":300,"timeUnit":"TIME_UNIT_MINUTE"},"detail":{"limit":100,"used":40}},
                  {"window":{"duration":1,"timeUnit":"DAY"},"detail":{"limit":0,"used":1}},
                  {"window":{"duration":1,"timeUnit":"DAY"}}]})");
    // Only the overall usage and the 300-minute window remain. A limit of 0 allows no percentage
    // and an entry without detail has nothing to show, so both are dropped without an error. The
    // kept ones give 200 - 50 = 150 remaining with 25 percent used, and 100 - 40 = 60 percent
    // remaining.
    ASSERT_EQ(out.meters.size(), 2u);
    EXPECT_EQ(out.status_code, 200);
    EXPECT_EQ(out.meters[0].id, "kimi:usage");
    EXPECT_EQ(out.meters[0].label, "订阅周期");
    EXPECT_EQ(out.meters[0].remaining, 150);
    EXPECT_EQ(out.meters[0].used_percent, 25);
    EXPECT_EQ(out.meters[0].resets_at, "2030-01-01T00:00:00Z");
    EXPECT_EQ(out.meters[1].id, "kimi:w-300m");
    EXPECT_EQ(out.meters[1].remaining_percent, 60);
    EXPECT_EQ(out.meters[1].kind, MeterKind::Requests);
    // Text that does not parse is a Format error, and valid JSON of the wrong shape gets its own
    // message.
    EXPECT_EQ(kimi_outcome("<html>").error_kind, QuotaErrorKind::Format);
    EXPECT_EQ(kimi_outcome("[1]").error, "Kimi 额度返回体不是对象");
}

TEST(MiniMaxAnswer, BusinessCodesPeriodsAndWeeklyRules) {
    // The refusal is inside the body, so it must be found there and not in the HTTP status. Code
    // 1004 is reported like a 401 and asks for the user; a code without a message gets a stock
    // text.
    auto denied = minimax_outcome(R"({"base_resp":{"status_code":1004,"status_msg":"bad key"}})");
    EXPECT_EQ(denied.error, "MiniMax 返回业务错误 1004: bad key");
    EXPECT_EQ(denied.error_kind, QuotaErrorKind::Credential);
    EXPECT_EQ(denied.status_code, 401);
    EXPECT_TRUE(denied.needs_user_action);
    EXPECT_EQ(minimax_outcome(R"({"base_resp":{"status_code":2013}})").error, "MiniMax 返回业务错误 2013: 未知错误");

    const std::int64_t start_ms = 1'735'689'600'000;  // 2025-01-01T00:00:00Z
    // Builds a period of the given length from a fixed start. Whole hours and whole days get a
    // length as label, while 5.5 hours falls back to the same general label as missing times.
    auto period = [&](double hours) {
        return minimax_period_label(json{{"start_time", start_ms}, {"end_time", start_ms + static_cast<std::int64_t>(hours * 3'600'000)}});
    };
    EXPECT_EQ(period(5), "5 小时");
    EXPECT_EQ(period(24), "1 天");
    EXPECT_EQ(period(5.5), "本周期");
    EXPECT_EQ(minimax_period_label(json::object()), "本周期");

    // The bare number is read as seconds here, although the period times above are in
    // milliseconds; both sizes must be told apart. A text time is handed through as it is, with
    // its own offset, and not converted to UTC.
    const json seconds = 1'735'689'600, offset_text = "2025-01-01T08:00:00+08:00";
    EXPECT_EQ(minimax_reset_time_text(&seconds), "2025-01-01T00:00:00+00:00");
    EXPECT_EQ(minimax_reset_time_text(&offset_text), "2025-01-01T08:00:00+08:00");

    // M1's interval runs 18,000,000 ms, hence the 5-hour label, and 30 percent remaining means 70
    // used. Its weekly 40 percent is multiplied by 1500 / 1000 to give 60. The status code "0" is
    // text and still means success, and the entry with a blank model name yields no meter.
    auto ok = minimax_outcome(R"({"base_resp":{"status_code":"0"},"model_remains":[
        {"model_name":"M1","start_time":1735689600000,"end_time":1735707600000,"current_interval_total_count":100,
         "current_interval_remaining_percent":30,"current_weekly_total_count":500,"current_weekly_remaining_percent":40,
         "weekly_boost_permille":1500,"weekly_end_time":1735689600},
        {"model_name":"M2","current_interval_total_count":0,"current_weekly_total_count":0,"current_interval_status":3,"current_weekly_status":3},
        {"model_name":"M3","current_interval_remaining_percent":-1,"current_weekly_status":3},
        {"model_name":"  "}]})");
    ASSERT_EQ(ok.meters.size(), 5u);  // M3's interval says nothing and is dropped
    EXPECT_EQ(ok.meters[0].id, "mm:M1:interval");
    EXPECT_EQ(ok.meters[0].label, "M1 · 5 小时");
    EXPECT_EQ(ok.meters[0].effective_used_percent(), 70);
    EXPECT_EQ(ok.meters[0].resets_at, "2025-01-01T05:00:00+00:00");
    EXPECT_EQ(ok.meters[1].remaining_percent, 60);  // boosted, not clamped
    EXPECT_EQ(ok.meters[1].resets_at, "2025-01-01T00:00:00+00:00");
    // Status 3 is read together with the total: M2's interval has a total of 0 and is Unsupported,
    // whereas M3's week gives no total and is Unlimited.
    EXPECT_EQ(ok.meters[2].entitlement, Entitlement::Unsupported);
    EXPECT_EQ(ok.meters[3].id, "mm:M2:weekly");
    EXPECT_EQ(ok.meters[4].id, "mm:M3:weekly");
    EXPECT_EQ(ok.meters[4].entitlement, Entitlement::Unlimited);
    // An unlimited window has no level that could run low, so it is kept out of the health figure.
    EXPECT_FALSE(ok.meters[4].counts_toward_health);
}

TEST(OpenCodeAnswer, PercentsClampedAndResetTakenFromTheFirstMember) {
    auto out = opencode_outcome(R"({"plan":"go","usage":{"rolling":{"percent":"130","resetsAt":null,"resets_at":"2030-01-01T00:00:00Z"},
        "weekly":{"percent":-5,"resets_at":"2030-01-02T00:00:00Z"},"monthly":{"percent":"x"}}})");
    // The monthly window has no numeric percent and is dropped, which leaves two. The quoted "130"
    // is accepted as a number and then cut to 100, and -5 is raised to 0.
    ASSERT_EQ(out.meters.size(), 2u);
    EXPECT_EQ(out.meters[0].id, "oc:rolling");
    EXPECT_EQ(out.meters[0].used_percent, 100);
    // resetsAt is present, though null, so it settles the matter and the filled resets_at beside
    // it is not used.
    EXPECT_FALSE(out.meters[0].resets_at);
    EXPECT_EQ(out.meters[1].used_percent, 0);
    EXPECT_EQ(out.meters[1].resets_at, "2030-01-02T00:00:00Z");
    EXPECT_EQ(out.plan, "go");
    EXPECT_EQ(opencode_outcome(R"("text")").error, "OpenCode 额度返回体不是对象");
}

class Fetchers : public QuotaDb {
protected:
    std::atomic<int> status{200};
    std::string body = "{}";
    // The answer is put together anew for each request from the two members above, so a test can
    // step through many statuses with one server.
    HttpStub stub{[this](const StubRequest&) { return StubResponse{status.load(), body, {}}; }};
};

TEST_F(Fetchers, FailedRequestsBecomeErrorOutcomesOfTheirKind) {
    // The key has outer spaces and the host is in capitals. The checks after the loop expect the
    // trimmed key in the header and the /global path in the request.
    const auto mm = add_profile("MM", "claude-code", "minimax", " sk-mm ", "https://API.MINIMAX.IO/anthropic");
    // This account belongs to a stored profile, not to a current login, so the fetcher has to find
    // the key through the profile id.
    MonitoredAccount account{"minimax:profile:" + mm, "minimax", {mm}, std::string("MM"), mm, false};
    auto ctx = context(stub.base_url());
    const std::string html(5000, 'h');
    struct Case {
        int status;
        std::string body;
        std::optional<QuotaErrorKind> kind;
        bool needs_user;
    };
    // The 200 row shows that a good status is not enough: a body that is not JSON is a Format
    // error. Only the credential rows ask for the user.
    for (const auto& c : std::vector<Case>{{401, "denied", QuotaErrorKind::Credential, true},
                                           {403, "denied", QuotaErrorKind::Credential, true},
                                           {429, "slow down", QuotaErrorKind::RateLimited, false},
                                           {503, "<html>" + html, QuotaErrorKind::Upstream, false},
                                           {200, "<html>", QuotaErrorKind::Format, false}}) {
        status = c.status;
        body = c.body;
        auto out = *fetch_minimax_meters(ctx, account);
        EXPECT_EQ(out.error_kind, c.kind) << c.status;
        EXPECT_EQ(out.needs_user_action, c.needs_user) << c.status;
        // A 403 is reported as 401 too, so callers see one status for all credential problems. The
        // other failures leave the status at 0 and are told apart by their kind.
        EXPECT_EQ(out.status_code, c.kind == QuotaErrorKind::Credential ? 401 : 0) << c.status;
        EXPECT_TRUE(out.meters.empty());
        // The body is quoted in the message, but at most 200 bytes of it. The 503 row sends more
        // than 5000 characters to prove the cut.
        EXPECT_LE(out.error->size(), std::string("MiniMax 额度接口返回 503: ").size() + 200) << c.status;
    }
    const auto sent = stub.requests().back();
    EXPECT_EQ(sent.target, "/global/v1/token_plan/remains");
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer sk-mm");
    EXPECT_EQ(sent.headers.at("accept"), "application/json");

    // Nothing is expected to listen on port 1, so the connection is refused. With no HTTP answer
    // at all the kind is Network, not Upstream. The key set below is needed to get as far as
    // sending.
    ctx.endpoints.opencode_go = "http://127.0.0.1:1";
    tarnlex::testing::ScopedEnv key("OPENCODE_GO_API_KEY", "k");
    auto refused = fetch_opencode_meters(ctx);
    EXPECT_EQ(refused.error_kind, QuotaErrorKind::Network);
    EXPECT_TRUE(refused.error->starts_with("请求 OpenCode 额度失败: "));
}

TEST_F(Fetchers, ASlowVendorIsCutOffAtTheDeadline) {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    // The handler holds its answer until it is released, or for 10 seconds at most so that a
    // broken test still ends. It uses the mutex, the condition variable and the flag by reference,
    // so those are declared first and outlive the server.
    HttpStub slow{[&](const StubRequest&) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        return StubResponse{200, "{}", {}};
    }};
    auto ctx = context(slow.base_url());
    // The 200 ms limit is far below the handler's 10 seconds, so only the deadline can end the
    // request.
    ctx.timeouts.fetch = std::chrono::milliseconds(200);
    write_file(homes.root.path() / ".kimi-code/credentials/kimi.json", R"({"access_token":"tok"})");
    auto out = fetch_kimi_meters(ctx, MonitoredAccount{"kimi-code:x", "kimi-code", {}, std::nullopt, std::nullopt, true});
    {
        // The flag is changed under the mutex, so the handler cannot miss it between testing the
        // flag and going to sleep. Releasing it lets the handler finish at once instead of sitting
        // out its 10 seconds.
        std::lock_guard lock(mutex);
        released = true;
    }
    cv.notify_all();
    EXPECT_EQ(out.error_kind, QuotaErrorKind::Network);
    EXPECT_TRUE(out.error->starts_with("请求 Kimi 额度失败: "));
}

TEST_F(Fetchers, CodexMetersFromTheAppServerAndItsRolloutFallback) {
    const auto codex = homes.root.path() / "bin/codex";
    // The script plays the app-server in step with the client: it reads one line, answers with id
    // 1, reads the next and answers with id 2. Any first argument other than app-server ends it
    // with code 3.
    write_script(codex, R"(#!/bin/bash
[ "$1" = "app-server" ] || exit 3
read -r hello
echo '{"id":1,"result":{}}'
read -r request
echo '{"id":2,"result":{"rateLimits":{"primary":{"usedPercent":12,"windowDurationMins":300,"resetsAt":1893456000},"secondary":{"usedPercent":60,"windowDurationMins":10080},"planType":"plus","credits":{"hasCredits":true,"unlimited":false,"balance":"12.5 "}}}}'
)");
    auto ctx = context();
    ctx.codex_program = codex.string();
    // The rate-limit cache is shared by the whole process, so an earlier entry could otherwise be
    // returned without the script being run.
    providers::codex::rate_limit_cache().clear();
    auto out = *fetch_codex_meters(ctx);
    // Windows are named by length: 300 minutes become the 5h meter and 10080 the weekly one.
    // Credits add a third, whose balance "12.5 " is text with a trailing space and must still be
    // read as 12.5. The secondary window has no resetsAt, so its reset stays empty.
    ASSERT_EQ(out.meters.size(), 3u);
    EXPECT_EQ(out.meters[0].id, "codex:5h");
    EXPECT_EQ(out.meters[0].resets_at, "2030-01-01T00:00:00+00:00");
    EXPECT_EQ(out.meters[1].id, "codex:weekly");
    EXPECT_FALSE(out.meters[1].resets_at);
    EXPECT_EQ(out.meters[2].id, "codex:credits");
    EXPECT_EQ(out.meters[2].remaining, 12.5);
    EXPECT_FALSE(out.meters[2].counts_toward_health);
    EXPECT_EQ(out.plan, "plus");
    EXPECT_EQ(out.status_code, 200);

    // An app-server that ends at once: the newest rollout snapshot, its reset from capture + seconds.
    write_script(codex, "#!/bin/bash\nexit 0\n");
    write_file(homes.root.path() / ".codex/sessions/2030/01/01/rollout-a.jsonl",
               R"({"timestamp":"2030-01-01T00:00:00Z","type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":33,"window_minutes":300,"resets_in_seconds":1800.5},"credits":{"has_credits":false,"unlimited":true}}}})"
               "\n");
    // Without this second clearing, the good answer from the first half could be served again and
    // the fallback would not be reached.
    providers::codex::rate_limit_cache().clear();
    out = *fetch_codex_meters(ctx);
    ASSERT_EQ(out.meters.size(), 2u);
    // The snapshot was taken at 00:00:00 and resets in 1800.5 seconds; the half second goes up to
    // the next whole one, giving 00:30:01.
    EXPECT_EQ(out.meters[0].resets_at, "2030-01-01T00:30:01+00:00");
    // has_credits is false, yet unlimited alone is enough for a credits meter.
    EXPECT_EQ(out.meters[1].entitlement, Entitlement::Unlimited);
    // Leaves no entry from this test's scripts for later tests in the same process.
    providers::codex::rate_limit_cache().clear();
}

TEST_F(Fetchers, AgyRunsAreReadOrCutOff) {
    const auto agy = homes.root.path() / "bin/agy";
    providers::SqliteToolStore store(db);
    // The stored custom path points the fetcher at the script, so an agy installed on the machine
    // is not used.
    ASSERT_TRUE(store.upsert_tool_custom_path("antigravity", "Antigravity", "agy", agy.string()));
    auto ctx = context();
    // The bucket with a quoted fraction is dropped, so the three buckets give two meters. The
    // second group has no name, and its label is then the window alone.
    const std::string usage = R"({"status":"SUCCESS","command":{"name":"usage","data":{"groups":[
        {"name":"Claude and GPT models","buckets":[{"id":"cg-w","window":"weekly","remaining_fraction":0.25,"reset_time":"2030-01-01T00:00:00Z"},
                                                   {"id":"bad","remaining_fraction":"0.5"}]},
        {"name":"","buckets":[{"id":"x-5h","window":"5h","remaining_fraction":1}]}]}}})";
    struct Case {
        const char* name;
        std::string script;
        std::optional<QuotaErrorKind> kind;
        std::string error;
        std::size_t meters;
    };
    // Lines before the JSON are skipped, but text after it spoils the parse. When the program
    // fails, its error output becomes the message, and a request to sign in makes it a credential
    // problem; with no output the exit code is named. The padded answer is valid JSON of 1,126,400
    // bytes and more, over the 1,048,576 of a MiB, so only the size limit can make it fail.
    const std::vector<Case> cases = {
        {"banner then JSON", "echo 'Antigravity v1'; cat <<'EOF'\n" + usage + "\nEOF", std::nullopt, "", 2},
        {"sign in", "echo 'Error: Please sign in' >&2; exit 1", QuotaErrorKind::Credential, "Error: Please sign in", 0},
        {"silent failure", "exit 2", QuotaErrorKind::Upstream, "agy 退出码 2", 0},
        {"trailing text", "echo '{\"status\":\"SUCCESS\"} more'", QuotaErrorKind::Format, "agy 返回体解析失败", 0},
        {"not usage", "echo '{\"command\":{\"name\":\"help\"}}'", QuotaErrorKind::Format, "agy 返回的不是 usage 命令的结果", 0},
        {"failed status", "echo '{\"status\":\"ERROR\"}'", QuotaErrorKind::Upstream, "agy 返回状态 ERROR", 0},
        {"over a MiB", "printf '{\"status\":\"SUCCESS\",\"pad\":\"'; head -c 1126400 /dev/zero | tr '\\0' x; echo '\"}'",
         QuotaErrorKind::Format, "agy 返回体解析失败", 0},
        {"hangs", "sleep 30", QuotaErrorKind::Network, "agy 查询额度超时", 0},
    };
    for (const auto& c : cases) {
        // Each script replaces the last one under the same path, so the stored custom path stays
        // valid for every row.
        write_script(agy, "#!/bin/bash\n" + c.script + "\n");
        // Only the hanging run meets the cut-off; the others get time to spare on a busy machine.
        ctx.timeouts.agy = c.kind == QuotaErrorKind::Network ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60000);
        auto out = fetch_antigravity_meters(ctx);
        EXPECT_EQ(out.error_kind, c.kind) << c.name;
        // Only the start of the message is compared, since further detail may follow it; value_or
        // covers the run that has no error.
        EXPECT_TRUE(out.error.value_or("").starts_with(c.error)) << c.name << ": " << out.error.value_or("");
        EXPECT_EQ(out.meters.size(), c.meters) << c.name;
        if (c.kind == QuotaErrorKind::Credential) {
            EXPECT_EQ(out.status_code, 401);
            EXPECT_TRUE(out.needs_user_action);
        }
    }
    // The hanging row, the last one, left 300 ms and a sleeping script behind, so both the limit
    // and the script are set again before the labels are checked.
    ctx.timeouts.agy = std::chrono::milliseconds(60000);
    write_script(agy, "#!/bin/bash\necho 'Antigravity v1'; cat <<'EOF'\n" + usage + "\nEOF\n");
    auto ok = fetch_antigravity_meters(ctx);
    // The group name is shortened to Claude/GPT and joined to the window's name. A remaining
    // fraction of 0.25 means 75 percent used.
    EXPECT_EQ(ok.meters[0].label, "Claude/GPT · 周");
    EXPECT_EQ(ok.meters[0].effective_used_percent(), 75);
    EXPECT_EQ(ok.meters[1].label, "5 小时");

    fs::remove(agy);  // a deleted custom path falls back to the search, which finds nothing here
    // With this PATH an agy installed on the machine cannot be found either. A missing program
    // needs the user, but its kind is Upstream because no credential was refused.
    tarnlex::testing::ScopedEnv path("PATH", "/nonexistent");
    auto missing = fetch_antigravity_meters(ctx);
    EXPECT_TRUE(missing.needs_user_action);
    EXPECT_EQ(missing.error_kind, QuotaErrorKind::Upstream);
}

TEST_F(Fetchers, UnknownToolsAreRefused) {
    auto ctx = context();
    EXPECT_EQ(fetch_account_meters(ctx, MonitoredAccount{"gemini:x", "gemini", {}, std::nullopt, std::nullopt, true}).error().display(),
              "不支持的额度监控工具: gemini");
    // Codex is supported, but this test writes no Codex login, so the expected identity x matches
    // nothing and the guard's refusal comes back instead of a probe.
    EXPECT_EQ(fetch_account_meters(ctx, MonitoredAccount{"codex:x", "codex", {}, std::string("x"), std::nullopt, true}).error().display(),
              "当前登录账号已变化，跳过本轮探测（该工具只能读当前登录账号的额度）");
}

}  // namespace
}  // namespace tarnlex::quota_monitor

// The usage cache and the cool-down the quota monitor shares with the status-line script.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "quotas/shared_usage_files.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace tarnlex::quotas {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

// The wait is 300 seconds doubled for each further strike: 300, 600, 1200, and then 1800 because
// 2400 is over the cap. A streak of 0 counts like 1. A streak of 60 must reach the cap without
// computing 300 times 2^59, which does not fit in 64 bits.
TEST(SharedUsageFiles, CooldownDoublesUpToItsCapAndASuccessClearsIt) {
    EXPECT_EQ(cooldown_seconds(1), 300);
    EXPECT_EQ(cooldown_seconds(2), 600);
    EXPECT_EQ(cooldown_seconds(3), 1200);
    EXPECT_EQ(cooldown_seconds(4), 1800);
    EXPECT_EQ(cooldown_seconds(60), 1800);
    EXPECT_EQ(cooldown_seconds(0), 300);

    tarnlex::testing::TempDir dir;
    const fs::path lock = dir.path() / ".statusline-refresh.lock";
    write_file(lock, R"({"zhipu": 1000, "anthropic_cooldown_streak": "x"})");  // the script's refresh stamp stays
    const std::int64_t now = 1'000'000;
    // The streak in the file is text, not a number, so counting starts afresh and the first mark
    // gives 300 rather than an error.
    EXPECT_EQ(*mark_rate_limited(dir.path(), "anthropic", now), 300);
    EXPECT_EQ(*mark_rate_limited(dir.path(), "anthropic", now), 600);
    // The end is exclusive: the second mark set it to now + 600, so 599 seconds later still waits
    // and 600 does not.
    EXPECT_TRUE(in_cooldown(dir.path(), "anthropic", now + 599));
    EXPECT_FALSE(in_cooldown(dir.path(), "anthropic", now + 600));
    EXPECT_FALSE(in_cooldown(dir.path(), "kimicode", now));
    EXPECT_EQ(core::parse_json_or_throw(read_file(lock)),
              (json{{"zhipu", 1000}, {"anthropic_cooldown_streak", 2}, {"anthropic_cooldown_until", now + 600}}));

    // The script reads the same keys.
    const fs::path script = ::tarnlex::testing::source_dir() / "src/statusline/cc_quota_statusline.js";
    // With -e there is no script path in process.argv, so the first extra argument is argv[1]: the
    // script, then the lock file, then the time, which arrives as text and goes through Number.
    core::Command node{"node", {"-e", "const sl = require(process.argv[1]); const fs = require('fs');"
                                      "const lock = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));"
                                      "process.stdout.write(String(sl.inCooldown(lock, 'anthropic', Number(process.argv[3]))));",
                                script.string(), lock.string(), std::to_string(now + 599)}};
    auto seen = core::run_hidden(node, std::chrono::seconds(60));
    ASSERT_TRUE(seen && seen->success());
    EXPECT_EQ(seen->stdout_data, "true");

    // Clearing removes both the streak and the end time, and leaves the other key in place.
    ASSERT_TRUE(clear_rate_limit(dir.path(), "anthropic"));
    EXPECT_EQ(core::parse_json_or_throw(read_file(lock)), (json{{"zhipu", 1000}}));
    // A file that does not parse means no cool-down, and the next mark starts again at the first
    // step.
    write_file(lock, "{broken");
    EXPECT_FALSE(in_cooldown(dir.path(), "anthropic", now));
    EXPECT_EQ(*mark_rate_limited(dir.path(), "anthropic", now), 300);
}

TEST(SharedUsageFiles, TheCacheBelongsToOneAccountAndNeverHoldsAnError) {
    tarnlex::testing::TempDir dir;
    EXPECT_FALSE(read_usage_cache(dir.path(), "a@x.io"));
    const json answer = {{"five_hour", {{"utilization", 12}, {"resets_at", "2026-01-01T00:00:00Z"}}}};
    ASSERT_TRUE(write_usage_cache(dir.path(), answer, "a@x.io", 1234));
    auto cached = read_usage_cache(dir.path(), "a@x.io");
    ASSERT_TRUE(cached);
    // Fields are compared one by one because the stored object also carries the two stamps,
    // _cached_at and _account.
    EXPECT_EQ((*cached)["five_hour"], answer["five_hour"]);
    EXPECT_EQ((*cached)["_cached_at"], 1234);
    EXPECT_EQ((*cached)["_account"], "a@x.io");
    EXPECT_FALSE(read_usage_cache(dir.path(), "b@x.io"));
    // Without an account to compare, a cache written for any account is accepted.
    EXPECT_TRUE(read_usage_cache(dir.path(), std::nullopt));
    write_file(dir.path() / ".quota-cache.json", R"({"error": {"type": "rate_limit_error"}})");
    // No account is given here, so the refusal comes from the error content and not from an
    // account mismatch.
    EXPECT_FALSE(read_usage_cache(dir.path(), std::nullopt));
    EXPECT_FALSE(write_usage_cache(dir.path(), json::array(), std::nullopt, 1));
}

}  // namespace
}  // namespace tarnlex::quotas

/*
 * Reads and rewrites two small JSON files: one holds refresh stamps and cool-downs per vendor, the
 * other the last usage answer. No state is kept in memory, so each call reads the file again and
 * sees what another process wrote before. The functions that change the lock file load the whole
 * object, touch only their vendor's keys and write the object back, which is how foreign members
 * survive.
 */
#include "quotas/shared_usage_files.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "quotas/limits.h"

namespace fs = std::filesystem;

namespace tarnlex::quotas {
namespace {

using json = nlohmann::json;

// The file's object; anything else (missing, broken, another kind) is empty.
json read_object(const fs::path& path) {
    auto text = core::read_file(path);
    if (!text) return json::object();
    auto doc = core::parse_json(*text);
    return doc.is_object() ? doc : json::object();
}

Fallible<void> replace_with(const fs::path& path, const json& doc) {
    if (auto written = core::write_file_atomic(path, core::dump_json(doc), core::NewFileMode::OwnerOnly); !written)
        return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {path.filename().string(), written.error()}));
    return {};
}

std::string until_key(std::string_view vendor) { return fmt::format("{}_cooldown_until", vendor); }
std::string streak_key(std::string_view vendor) { return fmt::format("{}_cooldown_streak", vendor); }

std::optional<std::int64_t> integer_member(const json& doc, const std::string& key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number()) return std::nullopt;
    // Read through double, so integers and fractions are both accepted; 1800.7 becomes 1800.
    return static_cast<std::int64_t>(it->get<double>());
}

}  // namespace

std::int64_t cooldown_seconds(std::int64_t streak) {
    // The clamp keeps the shift within bounds however long the streak grows, and a streak of 0
    // counts like the first. Streak 1 gives 300 << 0 = 300 s, streak 3 gives 300 << 2 = 1200 s,
    // and streak 4 ends at the 1800 s cap.
    const auto exponent = std::clamp<std::int64_t>(streak - 1, 0, limits::kCooldownMaxExponent);
    return std::min(limits::kCooldownBaseSeconds << exponent, limits::kCooldownMaxSeconds);
}

bool in_cooldown(const fs::path& claude_dir, std::string_view vendor, std::int64_t now_s) {
    auto until = integer_member(read_object(claude_dir / kRefreshLockFile), until_key(vendor));
    // Strictly later: in the second that equals the stored time the cool-down is already over.
    return until && *until > now_s;
}

std::optional<std::int64_t> cooldown_until(const fs::path& claude_dir, std::string_view vendor) {
    return integer_member(read_object(claude_dir / kRefreshLockFile), until_key(vendor));
}

Fallible<void> stamp_refresh(const fs::path& claude_dir, std::string_view vendor, std::int64_t now_s) {
    const auto path = claude_dir / kRefreshLockFile;
    auto lock = read_object(path);
    lock[std::string(vendor)] = static_cast<double>(now_s);
    return replace_with(path, lock);
}

Fallible<std::int64_t> mark_rate_limited(const fs::path& claude_dir, std::string_view vendor, std::int64_t now_s) {
    const auto path = claude_dir / kRefreshLockFile;
    auto lock = read_object(path);
    // A missing, non-numeric or negative streak counts as 0, so this 429 becomes the first and
    // waits 300 s.
    const auto streak = std::max<std::int64_t>(integer_member(lock, streak_key(vendor)).value_or(0), 0) + 1;
    const auto seconds = cooldown_seconds(streak);
    lock[streak_key(vendor)] = streak;
    lock[until_key(vendor)] = now_s + seconds;
    TRY(replace_with(path, lock));
    return seconds;
}

Fallible<void> clear_rate_limit(const fs::path& claude_dir, std::string_view vendor) {
    const auto path = claude_dir / kRefreshLockFile;
    auto lock = read_object(path);
    // With neither key present nothing is written, so a success without a preceding 429 neither
    // rewrites the file nor creates a missing one.
    if (!lock.contains(until_key(vendor)) && !lock.contains(streak_key(vendor))) return {};
    lock.erase(until_key(vendor));
    lock.erase(streak_key(vendor));
    return replace_with(path, lock);
}

std::optional<json> read_usage_cache(const fs::path& claude_dir, const std::optional<std::string>& account) {
    auto cache = read_object(claude_dir / kUsageCacheFile);
    if (cache.empty() || cache.contains("error")) return std::nullopt;
    // The account check rejects only a proven mismatch: if either side is unknown or empty, the
    // cache is used.
    auto cached_for = cache.find("_account");
    if (account && !account->empty() && cached_for != cache.end() && cached_for->is_string() &&
        !cached_for->get_ref<const std::string&>().empty() &&
        core::ascii_lower(cached_for->get_ref<const std::string&>()) != core::ascii_lower(*account))
        return std::nullopt;
    return cache;
}

Fallible<void> write_usage_cache(const fs::path& claude_dir, json answer, const std::optional<std::string>& account,
                                 double now_s) {
    if (!answer.is_object()) return std::unexpected(std::string("用量缓存必须是 JSON 对象"));
    answer["_cached_at"] = now_s;
    // Without a known account, an `_account` member that came with the answer must go, or
    // read_usage_cache would compare against it.
    if (account && !account->empty()) answer["_account"] = *account;
    else answer.erase("_account");
    return replace_with(claude_dir / kUsageCacheFile, answer);
}

}  // namespace tarnlex::quotas

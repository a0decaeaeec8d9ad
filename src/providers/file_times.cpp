/*
 * Reads file times and turns the time stamps of session files into local time text. The
 * conversions all end in local_time_text, so they share one format, and a failed one shows as
 * empty text or as none.
 */
#include "providers/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/local_time.h"
#include "core/rfc3339.h"
#include "providers/json_lines.h"

namespace tarnlex::providers {

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

std::optional<std::time_t> file_modified_time(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim.tv_sec;
}

std::optional<std::time_t> file_created_time(const std::filesystem::path& path) {
    struct statx stx {};
    // The call can succeed without a birth time, so the mask is checked as well.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) != 0 || !(stx.stx_mask & STATX_BTIME)) return std::nullopt;
    return static_cast<std::time_t>(stx.stx_btime.tv_sec);
}

std::string local_time_text(std::time_t seconds) {
    return core::local_time_text(seconds, "%Y-%m-%d %H:%M:%S");
}

std::string local_time_or_empty(std::optional<std::time_t> seconds) {
    return seconds ? local_time_text(*seconds) : std::string();
}

std::string local_time_of_millis_floor(std::int64_t millis) {
    std::int64_t seconds = millis / 1000;
    // Division cuts towards zero, so a negative remainder takes one second more off: -1500 gives
    // -1, then -2.
    if (millis % 1000 < 0) --seconds;
    return local_time_text(static_cast<std::time_t>(seconds));
}

std::string local_time_of_millis_trunc(std::int64_t millis) {
    return local_time_text(static_cast<std::time_t>(millis / 1000));
}

std::optional<std::string> local_time_of_millis_value(const nlohmann::json& value) {
    auto millis = i64_value(value);
    if (!millis) return std::nullopt;
    auto text = local_time_of_millis_floor(*millis);
    // Empty text means the time could not be converted; callers of this form get none instead.
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> local_time_of_rfc3339(std::string_view text) {
    auto ns = core::parse_rfc3339_ns(text);
    if (!ns) return std::nullopt;
    std::int64_t seconds = *ns / 1'000'000'000;
    // Rounds down as for milliseconds: half a second before the epoch gives 0, then -1.
    if (*ns % 1'000'000'000 < 0) --seconds;
    auto local = local_time_text(static_cast<std::time_t>(seconds));
    if (local.empty()) return std::nullopt;
    return local;
}

}  // namespace tarnlex::providers

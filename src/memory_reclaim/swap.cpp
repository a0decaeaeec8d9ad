/*
 * Describes the first active swap area and suggests a size when it is small for the machine's
 * memory. get_pagefile_info gathers the real inputs, and pagefile_info does the arithmetic on
 * them, reaching the file system only through the function it is given, so it can run on made-up
 * values. Sizes are cut down to whole megabytes.
 */
#include "memory_reclaim/swap.h"

#include "core/record_type_of.h"

#include <charconv>
#include <sstream>
#include <sys/statvfs.h>

#include "memory_reclaim/limits.h"
#include "memory_reclaim/proc_files.h"

namespace tarnlex::memory_reclaim {

// Pairs each member with its camelCase JSON key. A member added to PagefileInfo needs an entry
// here as well.
constexpr auto fields_of(const PagefileInfo*) {
    using R = PagefileInfo;
    return std::tuple{core::field("systemManaged", &R::system_managed), core::field("initialMb", &R::initial_mb),
                      core::field("maximumMb", &R::maximum_mb), core::field("allocatedMb", &R::allocated_mb),
                      core::field("freeDiskMb", &R::free_disk_mb), core::field("undersized", &R::undersized),
                      core::field("suggestedInitialMb", &R::suggested_initial_mb),
                      core::field("suggestedMaximumMb", &R::suggested_maximum_mb)};
}
nlohmann::ordered_json to_json(const PagefileInfo& v) { return core::record_json(v); }
core::RecordType record_type(const PagefileInfo*) { return core::record_type_of<PagefileInfo>("PagefileInfo"); }

// /proc/swaps escapes white space in paths as octal ("\040"); undone here.
static std::string unescape_octal(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Three more characters must follow the backslash and all be taken as octal; otherwise the
        // backslash is copied as it stands. "\040" becomes one space.
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            auto [ptr, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 4, v, 8);
            if (ec == std::errc() && ptr == s.data() + i + 4) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::optional<SwapArea> first_swap_area(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        SwapArea a;
        std::string path;
        // Splitting at white space works because a path's own spaces are still escaped here, so
        // unescaping has to come after it. A line without path, type and numeric size is skipped.
        if (!(fields >> path >> a.type >> a.size_kib)) continue;
        a.path = unescape_octal(path);
        return a;
    }
    return std::nullopt;
}

std::optional<PagefileInfo> pagefile_info(const std::optional<std::string>& swaps_text,
                                          const std::optional<MemoryStatus>& status, const FreeSpace& free_space) {
    if (!swaps_text || !status) return std::nullopt;
    auto area = first_swap_area(*swaps_text);
    if (!area) return std::nullopt;
    using namespace limits;
    PagefileInfo p;
    // The division rounds down: 2097148 KiB gives 2047. An area below 1024 KiB gives 0, which sets
    // system_managed and rules out undersized.
    p.initial_mb = p.maximum_mb = area->size_kib / 1024;
    p.system_managed = p.initial_mb == 0;
    // The values are unsigned, so a limit at or below physical memory must give 0 and not wrap
    // round.
    p.allocated_mb = (status->commit_limit > status->total_physical ? status->commit_limit - status->total_physical : 0) / kMiB;
    // Only a swap file can grow into the free space of its file system.
    if (area->type == "file") {
        // "/swapfile" gives "/" and "/var/swap/file" gives "/var/swap". A partition skips this and
        // keeps 0.
        auto slash = area->path.rfind('/');
        std::string folder = slash == std::string::npos || slash == 0 ? "/" : area->path.substr(0, slash);
        p.free_disk_mb = free_space(folder).value_or(0) / kMiB;
    }
    // A quarter of physical memory in megabytes: 16 GiB gives 4096. Swap is undersized only when
    // below both this and the fixed sufficient size, so a large machine is not asked for ever
    // more.
    const std::uint64_t quarter = status->total_physical / (4 * kMiB);
    p.undersized = !p.system_managed && p.initial_mb < quarter && p.initial_mb < kSwapEnoughMb;
    if (p.undersized) {
        // A small quarter gets a fixed suggestion. A larger one is rounded up to a whole step and
        // then capped: if the step were 1024, 3000 would become 3072. The maximum is twice the
        // result, so it may exceed the cap.
        p.suggested_initial_mb = quarter <= kSwapSmallQuarterMb
                                     ? kSwapSmallSuggestionMb
                                     : std::min((quarter + kSwapStepMb - 1) / kSwapStepMb * kSwapStepMb, kSwapSuggestionCapMb);
        p.suggested_maximum_mb = 2 * p.suggested_initial_mb;
    }
    return p;
}

std::optional<PagefileInfo> get_pagefile_info() {
    return pagefile_info(read_proc_file("/proc/swaps"), read_memory_status(), [](const std::string& folder) {
        struct statvfs st {};
        if (::statvfs(folder.c_str(), &st) != 0) return std::optional<std::uint64_t>();
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast
        // comes before the multiplication so that the product is computed in 64 bits.
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize);
    });
}

}  // namespace tarnlex::memory_reclaim

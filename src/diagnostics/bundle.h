#pragma once
// The diagnostic bundle: a ZIP archive with the report the page wrote and every "*.log" file of
// the log folder, each streamed in pieces with its secrets redacted, so the bundle can be sent
// in and a large log never sits whole in memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace tarnlex::diagnostics {

inline constexpr std::string_view kReportEntry = "diagnostic-report.txt";

// The number of members written. A report that is blank adds no member; a log that cannot be
// opened is left out without a word; a log folder that cannot be listed adds none.
Fallible<std::uint32_t> export_diagnostic_bundle(const std::filesystem::path& save_path,
                                                 const std::optional<std::string>& report,
                                                 const std::filesystem::path& log_dir);

}  // namespace tarnlex::diagnostics

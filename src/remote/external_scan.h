#pragma once
// Every agent tool's session store on a host, read for the discovery of sessions the session list
// does not know yet: one script per tool lists the newest conversations and reads a short excerpt
// of each, every question asked of all the files at once (batched_reads.h), so a tool costs a few
// program starts however many conversations it has; the tools' scripts go to the host together,
// as one command, so a scan costs one round trip.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "providers/records.h"
#include "remote/provider_sessions.h"

namespace tarnlex::remote {

// The scanned tools in scan order.
const std::vector<std::string>& scanned_tools();

// One entry per tool: its sessions, or why its store could not be read.
using ToolScans = std::vector<std::pair<std::string, Fallible<std::vector<providers::CliSession>>>>;

// The tools of scanned_tools() (only `only` when given; an unknown id scans nothing). A failed
// run (time limit, exec failure) is every scanned tool's failure. host.limit is the whole run's.
ToolScans scan_external_sessions(const SessionHost& host, const std::optional<std::string>& only,
                                 const std::vector<std::string>& known_project_paths);

// --- The pieces, for tests. ---

// One tool's script ("" for an unknown tool); it exits 0 without output when the store is absent.
std::string scan_script(std::string_view provider_id);
// The scripts of these tools as one, each tool's output after the line "===TOOL <fence> <id>===".
std::string combined_scan_script(const std::vector<std::string>& provider_ids, std::string_view fence);
// One tool's output (its blocks, or the per-file sections they stand for) turned into sessions; a
// failure text for a host that cannot read the store.
Result<std::vector<providers::CliSession>> parse_scan(std::string_view provider_id, std::string_view output,
                                                      const std::vector<std::string>& known_project_paths);
// The pieces of a combined run's output, by tool.
std::vector<std::pair<std::string, std::string_view>> split_by_tool(std::string_view output, std::string_view fence);

}  // namespace tarnlex::remote

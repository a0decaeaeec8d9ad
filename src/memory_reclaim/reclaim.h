#pragma once
// The tools that free memory: the other programs of the machine grouped by the program they
// belong to, and their forced end. The application's own process tree, the session's system
// processes and anything not in the last listing are never ended.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "memory_reclaim/snapshot.h"

namespace tarnlex::memory_reclaim {

// Names are compared ASCII-lower-cased with the executable's file name.
extern const std::vector<std::string_view> OWN_EXECUTABLES;
extern const std::vector<std::string_view> PROTECTED_NAMES;
extern const std::vector<std::string_view> RISKY_NAMES;

struct ProcessGroup {
    std::string name;
    std::uint32_t count = 0;
    std::uint64_t commit_mb = 0;
    std::uint64_t working_set_mb = 0;
    std::vector<std::uint32_t> pids;
    std::vector<std::string> window_titles;
    std::uint32_t blocked_count = 0;
    bool risky = false;
};

struct ReclaimCandidates {
    std::vector<ProcessGroup> groups;
    std::uint64_t own_commit_mb = 0;
    std::uint32_t own_process_count = 0;
    // No desktop shell here is restarted to free memory: always null.
    std::optional<std::string> shell;
};

struct CloseResult {
    std::uint32_t closed = 0;
    std::vector<std::uint32_t> survivors;
};

nlohmann::ordered_json to_json(const ProcessGroup& g);
nlohmann::ordered_json to_json(const ReclaimCandidates& c);
nlohmann::ordered_json to_json(const CloseResult& r);

// Window titles by owning process id, at most three each.
using TitleMap = std::unordered_map<pid_t, std::vector<std::string>>;

struct GroupingInput {
    pid_t self = 0;                        // this process: its tree is the application's own
    std::optional<std::string> data_dir;   // the application's data folder (its browser's profiles)
    TitleMap titles;
    // The person's own user: another user's processes are neither counted nor offered.
    std::optional<uid_t> uid;
};

// The grouping on a snapshot; pure, so it can be checked on any process table.
ReclaimCandidates group_candidates(const std::vector<ProcEntry>& snapshot, std::uint64_t min_mb, const GroupingInput& in);

// The ids of the application's own tree in the snapshot: self, the processes named as ours, and
// all their descendants.
std::vector<pid_t> own_tree(const std::vector<ProcEntry>& snapshot, pid_t self);

// The listing of the machine now; its offered ids (with their start times) are what a later
// close may end.
ReclaimCandidates list_reclaim_candidates(std::optional<std::uint64_t> min_mb, const TitleMap& titles);

// Ends each id of the last listing that is still the process listed (same start time) and not of
// the own tree, with SIGKILL; waits until they are gone or the deadline passes. Ids refused, and
// processes still present at the end, are the survivors. An empty list is refused.
std::expected<CloseResult, std::string> close_processes_forcefully(const std::vector<std::uint32_t>& pids);

// The listing a close checks against; tests set it directly.
void remember_listing(const std::vector<ProcEntry>& offered);

}  // namespace tarnlex::memory_reclaim

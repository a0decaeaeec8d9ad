#pragma once
// Every time limit and size figure of the local git area, each with the reason it has that value.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::git::limits {

// Local git runs (status, log, diff, branch and remote edits) answer in well under a second on
// ordinary repositories; ten seconds leaves room for a cold cache and still fails a stuck run.
inline constexpr std::uint64_t kRunSecs = 10;
// fetch, pull and push talk to a server and may wait on a slow network.
inline constexpr std::uint64_t kNetworkRunSecs = 120;
// `git apply` reads a patch the front-end already holds; it gets the network limit so that a
// wedged run still ends, without cutting off a large patch on a slow disk.
inline constexpr std::uint64_t kApplyRunSecs = 120;
// A file's diff text stops growing at the first hunk that starts past this many bytes, so one
// huge file cannot swamp the view.
inline constexpr std::size_t kDiffCutBytes = 819'200;
// A trusted repository's status refreshes the index at most this often: enough to settle a fresh
// clone's racily clean files within a few reads, while the index lock is held a moment only
// once in that time.
inline constexpr std::chrono::seconds kIndexRefreshInterval{5};
// git takes a file as new as its index for possibly changed ("racily clean") within the file
// system's timestamp granularity, up to two seconds on some; an index younger than that would be
// refreshed into the same state, so it is left until it is older.
inline constexpr std::chrono::seconds kIndexSettleTime{2};
// Repositories whose last refresh is remembered; past that the list starts again.
inline constexpr std::size_t kIndexRefreshRepositoriesKept = 256;
// Longest text accepted as a reference name from the front-end.
inline constexpr std::size_t kSafeRefMaxBytes = 200;
// Longest commit reference accepted for a commit's files or one file's diff in a commit.
inline constexpr std::size_t kCommitRefMaxBytes = 100;
// History shown when the front-end gives no limit.
inline constexpr std::uint32_t kDefaultLogLimit = 10;
// A push preview without a remote-tracking ref lists at most this many commits of the branch.
inline constexpr std::uint32_t kPreviewHistoryLimit = 200;

// A configuration file changed this recently may change again within the file system's clock
// granularity (up to two seconds on some) without its time changing: its state alone does not
// show it unchanged.
inline constexpr std::chrono::seconds kConfigSettleTime{3};
// Such a recent configuration file is then kept and compared byte for byte, up to this size; a
// larger one is listed afresh until it settles.
inline constexpr std::size_t kRecentConfigKeptBytes = 256 * 1024;
// A status answer is kept while the kernel reports no change in any folder of the work tree: a
// work tree of more folders than this is read by git every time instead, as the walk that sets
// the watches and the kernel memory they hold (about a kilobyte each) would outgrow the reads
// they save.
inline constexpr std::size_t kStatusWatchedFoldersMax = 4096;
// All kept answers' watches together hold at most this fraction (1/N) of the user's inotify
// watch limit, which every other program of the user's draws on too.
inline constexpr std::size_t kStatusWatchShareOfLimit = 8;
// Work trees whose status answer is kept, each with a watch of its own; past that the least
// recently asked is let go.
inline constexpr std::size_t kStatusAnswersKept = 8;
// A work tree whose answer cannot be kept (a submodule, a folder on another file system, too
// many folders, an include in its configuration) is looked at again only after this long, so
// that each status is not preceded by the look.
inline constexpr std::chrono::seconds kStatusWatchRetry{30};
// A watch whose folders change shape within this long of its making, this many times with no
// answer served in between, belongs to a work tree whose folders come and go (a build writing its output there): walking it
// again for every status would cost more than it saves, so git alone answers for the retry time.
inline constexpr std::chrono::seconds kStatusWatchSettle{2};
inline constexpr int kStatusQuickReshapesMax = 4;
// Project folders whose filter drivers are kept; past that the list starts again.
inline constexpr std::size_t kFilterListsKept = 64;

}  // namespace tarnlex::git::limits

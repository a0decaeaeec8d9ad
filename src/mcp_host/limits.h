#pragma once
// Every size cap, port and time figure of the MCP host.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "mcp_server/limits.h"

namespace tarnlex::mcp_host::limits {

// The endpoint's ports: 16 candidates from the base, one range per build flavour, so a release
// and a development build of one user never meet on a port.
inline constexpr std::uint16_t kReleaseBasePort = 47800;
inline constexpr std::uint16_t kDevBasePort = 47820;
inline constexpr std::uint16_t kCandidatePorts = 16;

// Request bodies above this are refused 413 before any handler: a tool call is small, and the
// largest honest one (a file written through a tool) stays well under it.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

// A call body up to this size is decoded on the endpoint's own thread, in microseconds; a larger
// one on the blocking pool, so it never holds that thread's other requests for long.
inline constexpr std::size_t kAtOnceBodyBytes = 16 * 1024;

// A call body nested deeper than this is refused: every later step (audit, dispatch) walks the
// value recursively.
inline constexpr std::size_t kMaxJsonDepth = 128;

// A question to the person in the window (a start with approvals off, an unknown project folder)
// waits this long for the answer, and at most this many wait at once; the bypass dialog shows
// the prompt's first characters.
inline constexpr std::chrono::seconds kPersonQuestionWait{120};
inline constexpr std::chrono::milliseconds kPersonQuestionLookEvery{250};
inline constexpr std::size_t kPendingPersonQuestions = 8;
inline constexpr std::size_t kBypassPromptChars = 2000;

// Secrets: 32 random bytes, 43 characters of base64url.
inline constexpr std::size_t kTokenBytes = 32;

// The audit keeps the first characters of a call's arguments only.
inline constexpr std::size_t kAuditArgsChars = 4096;
// Audit rows committed in one transaction at most; the database lock is held that long.
inline constexpr std::size_t kAuditBatchRows = 256;
// The writer gathers the audit rows of a burst of calls this long before it commits them: what
// a crash of the application may lose.
inline constexpr std::chrono::milliseconds kAuditGatherDelay{20};
// Audit rows are committed without waiting for the disk, and flushed to it this long after the
// first such commit: what a crash of the system may lose.
inline constexpr std::chrono::milliseconds kAuditSyncDelay{1000};

// Waits of the endpoint's re-bind loop after quick failures in a row; the last repeats.
inline constexpr std::array<std::chrono::seconds, 5> kRebindWaits = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10),
    std::chrono::seconds(30)};
// A run that served this long counts as healthy: its failure starts the waits again.
inline constexpr std::chrono::seconds kHealthyRun{60};
// An MCP session of /mcp that sees no request for this long ends; its client initializes again.
inline constexpr std::chrono::seconds kMcpSessionIdle{300};
// An open event stream of /mcp gets a comment this often, so proxies and clients keep it open.
inline constexpr std::chrono::milliseconds kMcpStreamKeepAlive{15'000};
// How long a client waits before it opens an ended event stream again (the SSE retry field).
inline constexpr std::chrono::milliseconds kMcpStreamRetry{3'000};

// Bridges whose stdio one endpoint run serves at once, and handshakes of new ones at once: a
// connection past either is closed as soon as it is taken, and the ones served go on.
inline constexpr std::size_t kHandedStdios = 64;
inline constexpr std::size_t kHandoffHandshakes = 8;
// The application's part of a handshake, from its accept: well inside the bridge's whole bound, so
// an acceptance sent in time never reaches a bridge that already gave up and serves its stdio itself.
inline constexpr auto kHandoffAcceptBound = mcp_server::limits::kHandoffHandshake / 2;
// A handed stdio's answers waiting for its client above this stop its reading until the client
// takes them: a client that does not read holds only its own session.
inline constexpr std::size_t kHandedOutputBytes = 16 * 1024 * 1024;
// An orderly stop waits this long for the answers of a handed stdio's requests in flight, and as
// long again for its client to take them, before it gives the stdio back.
inline constexpr std::chrono::milliseconds kHandedStdioStopWait{3000};

// The liveness probe: first after start-up has settled, then once a minute, each bounded.
inline constexpr std::chrono::seconds kProbeFirstDelay{10};
inline constexpr std::chrono::seconds kProbePeriod{60};
inline constexpr std::chrono::seconds kProbeTimeout{5};
// The health answer is a few dozen bytes: whatever else answers on our port cannot fill memory.
inline constexpr std::size_t kProbeAnswerBytes = 64 * 1024;
// Repeated probe failures are logged the first time and every n-th time after.
inline constexpr std::uint32_t kProbeLogEvery = 10;

// Another instance's endpoint file whose lock nobody holds is deleted once this old.
inline constexpr std::chrono::seconds kOrphanFileAge{86'400};

// ask_project's time limit: the default, and the range a caller's value is held within.
inline constexpr std::uint64_t kAskProjectDefaultSecs = 120;
inline constexpr std::uint64_t kAskProjectMinSecs = 15;
inline constexpr std::uint64_t kAskProjectMaxSecs = 600;

// How long a task start waits for the page to report its terminal ready.
inline constexpr std::chrono::seconds kTaskStartAckWait{10};
// Parent links of agent sessions kept for the life of the process; past this none is added.
inline constexpr std::size_t kSessionParentLinks = 2000;
// A new agent session's title drawn from its prompt or folder: at most this many characters.
inline constexpr std::size_t kAgentTitleChars = 40;
// A message queued to a session waits at most this long before it is sent.
inline constexpr std::uint64_t kMaxQueueDelaySecs = 3600;
// One watcher waits on this many sessions at most, this long (minutes) at most, by default 60.
inline constexpr std::size_t kMaxWatchedSessions = 20;
inline constexpr std::uint64_t kMaxWatchMinutes = 720;
inline constexpr std::uint64_t kDefaultWatchMinutes = 60;

// browser_open looks this many times, this far apart, for the page to create the new tab.
inline constexpr int kOpenTabLooks = 40;
inline constexpr std::chrono::milliseconds kOpenTabLookStep{200};

// Browser tool failures kept for diagnostics.
inline constexpr std::size_t kBrowserFailureRing = 50;

}  // namespace tarnlex::mcp_host::limits

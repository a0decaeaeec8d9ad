#pragma once
// Every time-out, cap and interval of the embedded browser, each with its reason.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnlex::browser::limits {

using namespace std::chrono_literals;

// The whole DevTools request, session to reply: a page that never answers must not hold a command.
inline constexpr auto kCdpRequestLimit = 15s;
// A new tab is handed over once its first document has been parsed, or after this long: a page
// whose script holds up its parser (or a slow stream) keeps the tab from its caller no longer.
inline constexpr auto kFirstDocumentWait = 5s;
// The target list request: the browser is on this machine, so an answer is quick or never.
inline constexpr auto kTargetListLimit = 5s;
// All label probes of one target choice together.
inline constexpr auto kLabelProbeBudget = 5s;
// Messages read while waiting for one reply; events in between are skipped and counted.
inline constexpr std::size_t kRepliesScanned = 80;
// Each per-tab buffer (console, network, recording) keeps its newest entries only.
inline constexpr std::size_t kTabBufferEntries = 200;
// Recent tool failures kept for the diagnostics report.
inline constexpr std::size_t kFailureRingEntries = 50;
// Characters of a failure message kept in the ring.
inline constexpr std::size_t kFailureMessageChars = 200;
// Largest report payload a tab page may send back (4 MiB exactly).
inline constexpr std::size_t kReportPayloadBytes = 4'194'304;
// One diagnostics probe of a panel (all probes of one report share the diagnostics budget).
inline constexpr auto kProbeLimit = 3000ms;
// A route's Chromium has this long to answer on its DevTools pipe after it is started. A browser that
// fails exits and is seen at once; one still starting on a busy machine (a build running) took
// over 20 s, and that start then succeeded.
inline constexpr auto kRouteStartLimit = 60s;
// A route asked to end gets this long after SIGTERM before its group is killed.
inline constexpr auto kRouteStopGrace = 2s;
// Target discovery for a new tab session: attempts and the pause between them (15 s in all).
inline constexpr int kSessionTargetAttempts = 30;
inline constexpr auto kSessionTargetPause = 500ms;
// Largest text a page may hand a binding (an embed call, a recorded action): 1 MiB. Checked
// before parsing, so a page cannot make us build a huge document.
inline constexpr std::size_t kBindingPayloadBytes = 1'048'576;
// Page screenshots older than this are removed before a new one is stored.
inline constexpr auto kScreenshotMaxAge = std::chrono::seconds(604'800);
// A page's file chooser opens the desktop's only this soon after the person's own click or key in
// the tab: one an agent's click opens is the agent's to answer (its upload tools do).
inline constexpr auto kChooserAfterPersonInput = 3s;
// Random bytes in the path of a developer tools relay (256 bits, as hexadecimal digits): never
// guessed, however many tries a local peer makes.
inline constexpr std::size_t kDevtoolsTokenBytes = 32;
// What waits for a developer tools front-end that does not read; more ends its connection. Room
// for two of the largest messages the pipe passes.
inline constexpr std::size_t kDevtoolsQueuedBytes = 160 * 1024 * 1024;
// Requests of a front-end still waiting for the browser's reply, and the frames and workers it
// follows; past either its connection ends (a front-end needs far fewer).
inline constexpr std::size_t kDevtoolsPendingRequests = 4096;
inline constexpr std::size_t kDevtoolsChildSessions = 256;
// Connections to a relay that have not yet shown its path: a flood of them is bounded, and the
// front-end's own still finds room (the oldest idle one is closed for it).
inline constexpr std::size_t kDevtoolsUnprovenConnections = 16;
// Four remote hosts can have tunnelled tabs at a time (one environment slot each).
inline constexpr std::uint8_t kTunnelSlots = 4;

}  // namespace tarnlex::browser::limits

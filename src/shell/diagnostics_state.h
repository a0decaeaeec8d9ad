#pragma once
// The shell's judgements on the front-end's health record (ipc/diagnostics_state.h): the crash
// storm and the exit's verdict.
#include <cstdint>
#include <string>

#include "ipc/diagnostics_state.h"

namespace tarnlex::shell {

using ipc::diagnostics_state;
using ipc::DiagnosticsState;
using ipc::unix_ms_now;

// Records one web-content crash at now_s; true when it is the storm that ends the process
// (the third inside one crash window).
bool count_crash(DiagnosticsState& state, std::uint64_t now_s);

// The exit's judgement of the front-end.
struct WebviewJudgement {
    bool unrecoverable = false;
    bool reload_timed_out = false;
    std::uint32_t hb_count = 0;
    std::uint64_t hb_age_ms = 0;
    std::uint64_t uptime_s = 0;
    std::uint64_t ms_since_wake = UINT64_MAX;
    bool post_wake_grace = false;
    bool stale_hb = false;
    bool dead() const { return unrecoverable || reload_timed_out || stale_hb; }
    std::string describe() const;
};
WebviewJudgement judge_webview(const DiagnosticsState& state, std::uint64_t now_ms);

}  // namespace tarnlex::shell

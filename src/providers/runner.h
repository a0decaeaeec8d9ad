#pragma once
// Tool runs under a deadline through core's child runner: both pipes are drained while the
// child runs, so a chatty child cannot block on a full pipe, and at the deadline its whole
// process group is killed.
#include <cstdint>
#include <optional>
#include <string>

#include "core/child_process.h"
#include "core/text.h"

namespace tarnlex::providers {

inline constexpr std::string_view kLogTarget = "tarnlex_lib::providers";

// Detection form: standard output on exit code 0 ("unknown" when it is empty), none on a start
// failure, a non-zero exit or the deadline (logged "CLI 检测超时 ({}s)，强制终止子进程").
std::optional<std::string> wait_with_timeout(const core::Command& cmd, std::uint64_t seconds);

// Export form: standard output on exit code 0 (possibly empty), none otherwise; a deadline is
// logged "CLI 执行超时 ({}s)，强制终止子进程".
std::optional<std::string> run_with_deadline(const core::Command& cmd, std::uint64_t seconds);

}  // namespace tarnlex::providers

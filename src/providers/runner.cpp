/*
 * Runs a command through core::run_hidden and reduces the result to optional text. Both public
 * functions go through run_for_output; they differ in the log line for a deadline and in how empty
 * output is reported.
 */
#include "providers/runner.h"

#include <chrono>

#include "core/log.h"

namespace tarnlex::providers {
namespace {

enum class Purpose { Detection, Execution };

// The child's output on exit 0, none on any failure; a deadline is logged for its purpose.
std::optional<std::string> run_for_output(const core::Command& cmd, std::uint64_t seconds, Purpose purpose) {
    auto out = core::run_hidden(cmd, std::chrono::seconds(seconds));
    if (!out) {
        // Failures other than the deadline return none without a log line here.
        if (out.error().kind != core::RunFailure::TimedOut) return std::nullopt;
        if (purpose == Purpose::Detection) core::log::warn(kLogTarget, "CLI 检测超时 ({}s)，强制终止子进程", seconds);
        else core::log::warn(kLogTarget, "CLI 执行超时 ({}s)，强制终止子进程", seconds);
        return std::nullopt;
    }
    if (!out->success()) return std::nullopt;
    return core::lossy_utf8(out->stdout_data);
}

}  // namespace

std::optional<std::string> wait_with_timeout(const core::Command& cmd, std::uint64_t seconds) {
    auto text = run_for_output(cmd, seconds, Purpose::Detection);
    // Exit code 0 with no output still shows that the tool ran, so it gets a placeholder instead
    // of empty text.
    if (text && text->empty()) return std::string("unknown");
    return text;
}

std::optional<std::string> run_with_deadline(const core::Command& cmd, std::uint64_t seconds) {
    return run_for_output(cmd, seconds, Purpose::Execution);
}

}  // namespace tarnlex::providers

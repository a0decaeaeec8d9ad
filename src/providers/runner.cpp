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
        if (out.error().kind != core::RunFailure::TimedOut) return std::nullopt;
        if (purpose == Purpose::Detection) core::log::warn(kLogTarget, "CLI 检测超时 ({}s)，强制终止子进程", seconds);
        else core::log::warn(kLogTarget, "CLI 执行超时 ({}s)，强制终止子进程", seconds);
        return std::nullopt;
    }
    if (!out->success()) return std::nullopt;
    return lossy_utf8(out->stdout_data);
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
        if (len == 0) { out += "\xEF\xBF\xBD"; ++i; continue; }
        std::size_t j = 1;
        for (; j < len && i + j < n; ++j) {
            unsigned char b = s[i + j];
            unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
            if (b < min || b > max) break;
        }
        if (j == len) out.append(bytes.substr(i, len));
        else out += "\xEF\xBF\xBD";
        i += j;
    }
    return out;
}

std::optional<std::string> wait_with_timeout(const core::Command& cmd, std::uint64_t seconds) {
    auto text = run_for_output(cmd, seconds, Purpose::Detection);
    if (text && text->empty()) return std::string("unknown");
    return text;
}

std::optional<std::string> run_with_deadline(const core::Command& cmd, std::uint64_t seconds) {
    return run_for_output(cmd, seconds, Purpose::Execution);
}

}  // namespace tarnlex::providers

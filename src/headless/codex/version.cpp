/*
 * Reads a codex version out of a user agent string and ranks it against two fixed bounds, the
 * binding version and the verified one. The path runs one way: token_of cuts out the text, parse
 * turns it into numbers, compare orders two of them, and check_version maps the order to a verdict
 * with a Chinese sentence for it. A text that fails at either of the first two steps yields
 * nothing instead of an error, which ends as the default Unparsable verdict. No state is kept
 * between calls.
 */
#include "headless/codex/version.h"

#include <charconv>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <tuple>

#include "core/log.h"

namespace tarnlex::headless::codex {
namespace {

constexpr std::string_view kVersionLog = "codex_appserver::version";

struct Version {
    std::uint32_t major = 0, minor = 0, patch = 0;
    bool pre = false;
};

std::optional<std::uint32_t> part(std::string_view s) {
    // One leading plus is dropped because from_chars does not accept it: "+7" reads as 7, while
    // "++7" fails the digit check below.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The characters are known to be digits by now, so what fails here is overflow: 4294967296
    // does not fit 32 bits and is refused.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return n;
}

std::optional<Version> parse(std::string_view text) {
    Version v;
    // The suffix goes first, since its own dots would upset the three-part split:
    // "0.151.0-alpha.2" becomes 0.151.0 with pre set.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = true;
        text = text.substr(0, dash);
    }
    std::uint32_t* slots[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        auto n = part(i < 2 ? text.substr(0, dot) : text);
        if (!n) return std::nullopt;
        *slots[i] = *n;
        if (i < 2) text.remove_prefix(dot + 1);
    }
    return v;
}

int compare(const Version& a, const Version& b) {
    auto ta = std::tie(a.major, a.minor, a.patch), tb = std::tie(b.major, b.minor, b.patch);
    if (ta != tb) return ta < tb ? -1 : 1;
    // With equal numbers a pre-release sorts before its release. Two pre-releases count as equal,
    // because their suffixes were not kept.
    if (a.pre != b.pre) return a.pre ? -1 : 1;
    return 0;
}

std::optional<std::string> token_of(std::string_view user_agent) {
    const auto slash = user_agent.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view rest = user_agent.substr(slash + 1);
    const auto end = rest.find_first_of(" \t\r\n\f\v(;");
    rest = rest.substr(0, end);
    if (rest.find('.') == std::string_view::npos || rest.empty() || rest[0] < '0' || rest[0] > '9') return std::nullopt;
    return std::string(rest);
}

}  // namespace

VersionCheck check_version(std::string_view user_agent) {
    VersionCheck out;
    const auto token = token_of(user_agent);
    const auto version = token ? parse(*token) : std::nullopt;
    if (!version) {
        out.text = fmt::format("无法从 userAgent 解析出 codex 版本，跳过与绑定版本 {} 的核对（userAgent: {}）", kBindingVersion, user_agent);
        core::log::info(kVersionLog, "[codex-appserver] {}", out.text);
        return out;
    }
    out.token = *token;
    // Dereferenced unchecked, so both constants must stay in a form that parse accepts.
    const Version binding = *parse(kBindingVersion), verified = *parse(kVerifiedVersion);
    if (compare(*version, binding) == 0) {
        out.verdict = VersionVerdict::Same;
        out.text = fmt::format("codex 版本与协议绑定一致（{}）", kBindingVersion);
        return out;
    }
    if (compare(*version, binding) < 0) {
        out.verdict = VersionVerdict::Older;
        out.text = fmt::format("codex {} 比协议绑定（{}）旧，应用可能会用到这个版本还没有的方法或字段，建议把 codex 升级到 {} 及以上",
                               *token, kBindingVersion, kBindingVersion);
        core::log::warn(kVersionLog, "[codex-appserver] {}", out.text);
        return out;
    }
    // The upper bound is inclusive: 0.154.0 still counts as verified, 0.154.1 does not.
    if (compare(*version, verified) <= 0) {
        out.verdict = VersionVerdict::NewerVerified;
        out.text = fmt::format("codex {} 比协议绑定（{}）新，已实测核对到 {}：协议只增不删，不影响使用", *token, kBindingVersion,
                               kVerifiedVersion);
    } else {
        out.verdict = VersionVerdict::NewerUnverified;
        out.text = fmt::format("codex {} 比已核对的 {} 更新（绑定生成于 {}）。codex 协议一向只增不删，通常照常可用；开发侧可跑 "
                               "`pnpm codex:proto:check` 核对后抬高上界",
                               *token, kVerifiedVersion, kBindingVersion);
    }
    core::log::info(kVersionLog, "[codex-appserver] {}", out.text);
    return out;
}

}  // namespace tarnlex::headless::codex

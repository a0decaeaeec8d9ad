/*
 * Parses semantic versions strictly, names files after them and orders them. parse_semver consumes
 * the text from the left: three numbers, then an optional pre-release, then optional build
 * metadata, with anything left over refused. The comparison relies on what parsing guarantees,
 * above all that numeric pre-release identifiers have no leading zeros.
 */
#include "core/semver.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fmt/format.h>

#include "core/say.h"

namespace tarnlex::core {
namespace {

bool identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Dot-separated, non-empty identifiers of ASCII letters, digits and "-"; in a pre-release a
// numeric identifier has no leading zero. Nothing else ("/", "..", blanks) gets into a version
// that names files.
bool identifiers_ok(std::string_view text, bool pre_release) {
    if (text.empty()) return false;
    // Each pass checks one identifier. A trailing dot leaves empty text for the next pass, whose
    // empty identifier is refused.
    while (true) {
        const auto dot = text.find('.');
        const auto id = text.substr(0, dot);
        if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return false;
        if (pre_release && id.size() > 1 && id[0] == '0' &&
            std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

std::unexpected<std::string> not_semver(std::string_view text) {
    return std::unexpected(AppError::invalid_input(core::say("core.not_semver", "版本号不是语义化版本: {version}", {text})).display());
}

}  // namespace

Fallible<SemVer> parse_semver(std::string_view text) {
    SemVer v{};
    std::string_view rest = text;
    auto number = [&](std::uint64_t& out, bool last) -> bool {
        std::size_t i = 0;
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
        // Zero alone is a valid number, but "01" is not.
        if (i == 0 || (i > 1 && rest[0] == '0')) return false;
        // A number past 64 bits is refused, not thrown.
        if (std::from_chars(rest.data(), rest.data() + i, out).ec != std::errc{}) return false;
        rest.remove_prefix(i);
        if (last) return true;
        if (rest.empty() || rest[0] != '.') return false;
        rest.remove_prefix(1);
        return true;
    };
    if (!number(v.major, false) || !number(v.minor, false) || !number(v.patch, true))
        return not_semver(text);
    if (!rest.empty() && rest[0] == '-') {
        auto plus = rest.find('+');
        // The pre-release ends at the first "+", since a "-" may occur inside it: "-rc-1+b5" gives
        // pre "rc-1" and leaves "+b5".
        v.pre = std::string(rest.substr(1, plus == std::string_view::npos ? rest.npos : plus - 1));
        rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus);
        if (!identifiers_ok(v.pre, true))
            return not_semver(text);
    }
    if (!rest.empty() && rest[0] == '+') {
        v.build = std::string(rest.substr(1));
        rest = {};
        if (!identifiers_ok(v.build, false))
            return not_semver(text);
    }
    if (!rest.empty())
        return not_semver(text);
    return v;
}

// Build metadata is left out, so 1.0.0+a and 1.0.0+b share the stem "1.0.0"; compare_semver also
// treats them as equal.
std::string semver_file_stem(const SemVer& v) {
    std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    if (!v.pre.empty()) out += "-" + v.pre;
    return out;
}

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Pre-release identifiers compared one by one: numbers numerically and below words, words by
// their bytes, a shorter list first when it is a prefix of the other.
int compare_pre(std::string_view a, std::string_view b) {
    while (true) {
        if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
        auto ia = a.substr(0, a.find('.')), ib = b.substr(0, b.find('.'));
        bool na = all_digits(ia), nb = all_digits(ib);
        int c = 0;
        // Without leading zeros the longer number is the larger, and equal lengths compare
        // correctly as text. So 9 ranks below 10, and numbers of any length work without overflow.
        if (na && nb) c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
        else if (na != nb) c = na ? -1 : 1;
        else c = ia.compare(ib);
        if (c != 0) return c < 0 ? -1 : 1;
        // The last identifier has no dot after it, so the step is capped at what remains.
        a.remove_prefix(std::min(a.size(), ia.size() + 1));
        b.remove_prefix(std::min(b.size(), ib.size() + 1));
        // For "rc" against "rc.1", a runs out first and ranks lower. When both run out together,
        // the next pass returns 0.
        if (a.empty() != b.empty()) return a.empty() ? -1 : 1;
    }
}

}  // namespace

int compare_semver(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A release ranks above its pre-releases; build metadata never counts.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    return compare_pre(a.pre, b.pre);
}

}  // namespace tarnlex::core

#pragma once
// Owns Claude Code's status line as Tarnlex ships it: the embedded Node.js script, its deployment
// into a workspace's Claude folder with the meta file that tells a hand edit from an old release,
// the statusLine entry of settings.json, the vendor context the script reads and the per-session
// runtime files it writes. It never rewrites a script the user has taken over or edited.
//
// This header: the embedded text and what can be read out of a script text.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::statusline {

inline constexpr std::string_view kScriptName = "cc_quota_statusline.js";

// The script exactly as shipped.
std::string_view embedded_script();
// Its version ("" when the version line is missing or empty).
std::string embedded_version();

// The text between `const STATUSLINE_VERSION = "` and the next `"`; none when either is missing
// or the text between is empty.
std::optional<std::string> version_in_text(std::string_view text);

// Versions compare by their first three dot-separated numbers (a missing or unreadable piece is
// 0): negative, zero or positive as a is older, equal or newer than b. "2.10" is newer than "2.9".
int compare_versions(std::string_view a, std::string_view b);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Digests of this project's own earlier script releases: such a file is an untouched old release.
bool is_known_release_digest(std::string_view digest);

}  // namespace tarnlex::statusline

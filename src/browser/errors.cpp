/*
 * Sorts failure texts into kinds by their leading tag and keeps the latest failures in a bounded
 * queue guarded by one mutex. A failed result goes through split_error_kind to
 * record_tool_failure, which shortens the message and appends an entry; recent_failures copies the
 * queue out for a reader.
 */
#include "browser/errors.h"

#include <array>
#include <chrono>
#include <deque>
#include <mutex>

#include "browser/limits.h"
#include "core/text.h"

namespace tarnlex::browser {
namespace {

struct Tag {
    std::string_view tag;
    std::string_view kind;
};
// Matched as exact, case-sensitive prefixes. No tag is a prefix of another, so the order of the
// rows does not matter.
constexpr std::array<Tag, 7> kTags = {{{"[notfound]", "notfound"},
                                        {"[timeout]", "timeout"},
                                        {"[denied]", "denied"},
                                        {"[blocked]", "blocked"},
                                        {"[approval]", "approval"},
                                        {"[unsupported]", "unsupported"},
                                        {"[error]", "error"}}};

std::mutex g_ring_mu;
std::deque<diagnostics::BrowserFailure> g_ring;

std::chrono::steady_clock::time_point start_instant() {
    static const auto start = std::chrono::steady_clock::now();
    return start;
}

// The first n characters (code points) of a UTF-8 text, and whether anything was cut.
std::pair<std::string, bool> first_chars(std::string_view text, std::size_t n) {
    std::size_t chars = 0, i = 0;
    while (i < text.size()) {
        // Tested before a character is consumed, so a text of exactly n characters comes back
        // whole and unmarked.
        if (chars == n) return {std::string(text.substr(0, i)), true};
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: "aéb" with n = 2 steps i from 0 to 1 to 3 and returns
        // "aé", cut.
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++chars;
    }
    return {std::string(text), false};
}

}  // namespace

std::string first_characters(std::string_view text, std::size_t n) { return first_chars(text, n).first; }

ErrorSplit split_error_kind(std::string_view text) {
    for (const auto& t : kTags) {
        if (text.starts_with(t.tag)) {
            auto rest = text.substr(t.tag.size());
            // "[timeout]  slow" becomes kind "timeout" with message "slow"; a tag with nothing
            // after it leaves an empty message.
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' || rest.front() == '\r'))
                rest.remove_prefix(1);
            return {std::string(t.kind), std::string(rest)};
        }
    }
    return {"error", std::string(text)};
}

void record_tool_failure(std::string_view tool, std::optional<std::string> label, std::string kind, std::string_view message) {
    auto uptime = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_instant()).count());
    auto [cut, was_cut] = first_chars(message, limits::kFailureMessageChars);
    // The ellipsis comes on top of the limit, so a stored message can be one character longer than
    // it.
    if (was_cut) cut += "…";
    std::lock_guard lock(g_ring_mu);
    while (g_ring.size() >= limits::kFailureRingEntries) g_ring.pop_front();
    g_ring.push_back({std::string(tool), std::move(kind), std::move(cut), std::move(label), uptime});
}

std::vector<diagnostics::BrowserFailure> recent_failures() {
    std::lock_guard lock(g_ring_mu);
    // The copy is built before the lock is released, so the caller's list is unaffected by later
    // failures.
    return {g_ring.begin(), g_ring.end()};
}

}  // namespace tarnlex::browser

/*
 * Turns an agent's free-form answer into a list of commits. The answer loses its code fence, then
 * the text from the first "{" to the last "}" is tried as JSON. If that yields no item, the text
 * is cut at the lines that open with a commit type, and each piece is cleaned into a message
 * without files. If no piece survives, the whole text becomes the one message, so the caller has
 * at least one commit to show.
 */
#include "git/commit_suggestion.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/json_decode.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/text.h"

namespace tarnlex::git {

namespace {

constexpr std::string_view kCommitLog = "tarnlex_lib::commands::git";
constexpr std::string_view kFence = "```";

// The text without trailing Unicode white space; leading white space stays.
std::string trim_end(std::string_view s) {
    auto trimmed = core::trim_unicode(s);
    if (trimmed.empty()) return {};
    // The trimmed text starts with a visible character, so its first match lies right after the
    // leading white space: "  ab  " matches at 2 and is cut at 4.
    return std::string(s.substr(0, s.find(trimmed) + trimmed.size()));
}

std::optional<std::vector<CommitSuggestionItem>> read_json(std::string_view text) {
    try {
        std::optional<core::RepeatedKey> repeated;
        auto doc = core::parse_json_or_throw(text, repeated);
        // A repeat of a key read here rejects the document, since one of the two values would be
        // lost; other repeats are let through.
        if (repeated && (repeated->key == "commits" || repeated->key == "files" || repeated->key == "message"))
            return std::nullopt;
        if (!doc.is_object() || !doc.contains("commits") || !doc["commits"].is_array()) return std::nullopt;
        std::vector<CommitSuggestionItem> items;
        for (const auto& element : doc["commits"]) {
            // One element of the wrong kind rejects the whole document, not just itself, and the
            // caller falls back to splitting the text.
            if (!element.is_object()) return std::nullopt;
            CommitSuggestionItem item;
            // A field that yields nothing becomes an empty list or an empty message, and the item
            // is still kept.
            item.files = core::optional_field<std::vector<std::string>>(element, "files").value_or(std::vector<std::string>{});
            item.message = strip_code_fence(core::optional_field<std::string>(element, "message").value_or(""));
            items.push_back(std::move(item));
        }
        return items;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

constexpr std::array<std::string_view, 11> kTypes = {"feat", "fix", "refactor", "perf", "docs", "style",
                                                     "test", "chore", "build", "ci", "revert"};

bool is_list_mark(char c) { return c == '\t' || c == ' ' || c == '*' || c == '-' || c == '.' || c == '>' || c == '`' || (c >= '0' && c <= '9'); }

// Offsets of the type words that open a commit.
std::vector<std::size_t> commit_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto nl = text.find('\n', offset);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        auto piece = text.substr(offset, end - offset);
        while (piece.ends_with('\n')) piece.remove_suffix(1);
        while (piece.ends_with('\r')) piece.remove_suffix(1);
        // List marks before the type are stepped over: "1. feat: a\n- fix: b" gives the offsets 3
        // and 13.
        std::size_t skip = 0;
        while (skip < piece.size() && is_list_mark(piece[skip])) ++skip;
        auto rest = piece.substr(skip);
        // The character after the word must be "(", "!" or ":", so "feature: x" does not count as
        // feat.
        for (auto type : kTypes)
            if (rest.starts_with(type) && rest.size() > type.size() &&
                (rest[type.size()] == '(' || rest[type.size()] == '!' || rest[type.size()] == ':')) {
                starts.push_back(offset + skip);
                break;
            }
        offset = end;
    }
    return starts;
}

// Also drops the next commit's list mark, which is left at the end of a chunk because starts lie
// after the marks. An empty text passes too, so the caller tests for that first.
bool only_marks(std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == '*' || c == '-' ||
               c == '.' || c == '>' || c == '`' || (c >= '0' && c <= '9');
    });
}

std::optional<std::string> chunk_message(std::string_view chunk) {
    // Openings of a closing remark: such a line ends the message and drops what follows it, but
    // only once a line has been kept.
    static constexpr std::array<std::string_view, 8> kEnders = {"如需", "建议", "以上", "可分别", "推荐", "说明:", "Note:", "Suggested"};
    std::vector<std::string> lines;
    std::size_t offset = 0;
    // With "<=" a chunk ending in a newline gives one last empty line; the loop then leaves
    // through the break below.
    while (offset <= chunk.size()) {
        auto nl = chunk.find('\n', offset);
        auto line = chunk.substr(offset, nl == std::string_view::npos ? std::string_view::npos : nl - offset);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        auto t = core::trim_unicode(line);
        bool stop = false;
        // A short fence line such as "```json" is skipped; from 17 bytes on it is kept as text.
        if (t.starts_with(kFence) && t.size() < 17) {
        } else if (!lines.empty() &&
                   std::any_of(kEnders.begin(), kEnders.end(), [&](std::string_view e) { return t.starts_with(e); })) {
            stop = true;
        } else if (!t.empty() && only_marks(t)) {
        } else {
            // Blank lines are kept too, so the gap between header and body survives; the trailing
            // ones are removed after the loop.
            lines.push_back(trim_end(line));
        }
        if (stop || nl == std::string_view::npos) break;
        offset = nl + 1;
    }
    while (!lines.empty() && core::trim_unicode(lines.back()).empty()) lines.pop_back();
    if (lines.empty()) return std::nullopt;
    // A header quoted as "`feat: x`" lost its first backtick to commit_starts; the closing one
    // goes here.
    std::string first = core::trim_unicode(lines.front());
    while (first.starts_with('`')) first.erase(0, 1);
    while (first.ends_with('`')) first.pop_back();
    lines.front() = core::trim_unicode(first);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    auto message = core::trim_unicode(joined);
    if (message.empty()) return std::nullopt;
    return message;
}

// What stands before the first colon, without "!": "feat(ui)!: x" and "feat(ui): y" both give
// "feat(ui)".
std::optional<std::string> header_of(const std::string& message) {
    auto first = std::string_view(message).substr(0, message.find('\n'));
    auto colon = first.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto h = core::trim_unicode(first.substr(0, colon));
    while (h.ends_with('!')) h.pop_back();
    return h;
}

std::vector<std::string> split_at_headers(const std::string& cleaned) {
    auto starts = commit_starts(cleaned);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        auto end = i + 1 < starts.size() ? starts[i + 1] : cleaned.size();
        auto message = chunk_message(std::string_view(cleaned).substr(starts[i], end - starts[i]));
        if (!message) continue;
        // A one-line message is dropped when an earlier kept message with a body has the same type
        // and scope; the subject is not compared. A one-liner that comes first stays.
        if (message->find('\n') == std::string::npos) {
            auto header = header_of(*message);
            bool shadowed = header && std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
                                return k.find('\n') != std::string::npos && header_of(k) == header;
                            });
            if (shadowed) continue;
        }
        kept.push_back(std::move(*message));
    }
    return kept;
}

}  // namespace

nlohmann::ordered_json to_json(const CommitSuggestion& s) { return core::record_json(s); }
core::RecordType record_type(const CommitSuggestion*) { return core::record_type_of<CommitSuggestion>("CommitSuggestion"); }

// The opening fence goes with its whole line, language name included, while a closing fence is
// optional. A fence without a line break is returned as it is.
std::string strip_code_fence(std::string_view text) {
    auto t = core::trim_unicode(text);
    if (!t.starts_with(kFence)) return t;
    auto nl = t.find('\n');
    if (nl == std::string::npos) return t;
    auto rest = trim_end(std::string_view(t).substr(nl + 1));
    if (rest.ends_with(kFence)) {
        rest.resize(rest.size() - kFence.size());
        rest = trim_end(rest);
    }
    return rest;
}

CommitSuggestion parse_commit_suggestion(const std::string& raw) {
    CommitSuggestion out;
    out.raw = raw;
    auto cleaned = strip_code_fence(raw);
    auto open = cleaned.find('{');
    auto close = cleaned.rfind('}');
    // For text like "} {" the last brace precedes the first, and the length below would wrap
    // around.
    if (open != std::string::npos && close != std::string::npos && close > open) {
        if (auto items = read_json(std::string_view(cleaned).substr(open, close - open + 1)); items && !items->empty()) {
            out.commits = std::move(*items);
            out.parsed = true;
            return out;
        }
    }
    auto messages = split_at_headers(cleaned);
    core::log::warn(kCommitLog, "[AI commit] JSON 解析失败，按 conventional-commits 前缀粗暴拆分得 {} 条", messages.size());
    // Keeps the list from being empty when the split found nothing.
    if (messages.empty()) out.commits.push_back({{}, cleaned});
    for (auto& m : messages) out.commits.push_back({{}, std::move(m)});
    return out;
}

}  // namespace tarnlex::git

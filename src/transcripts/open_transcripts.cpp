/*
 * Holds opened transcripts in memory and answers paging, searching and prompt lookups on them by
 * handle. A TranscriptBody is a run of parts, each either messages held in memory or line places
 * in a file, numbered through without gaps. OpenTranscripts shares a finished body as const, so
 * its mutex guards only the map, the handles and the use clock; the parsing done by page, find and
 * prompt_index runs outside the lock.
 */
#include "transcripts/open_transcripts.h"

#include <algorithm>
#include <numeric>

#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "transcripts/limits.h"

namespace tarnlex::transcripts {

nlohmann::ordered_json to_json(const TranscriptOutline& outline) { return core::record_json(outline); }
core::RecordType record_type(const TranscriptOutline*) { return core::record_type_of<TranscriptOutline>("TranscriptOutline"); }

// Blocks are joined by a line break, a tool call as its name, a space and its input: "a" followed
// by a call of "ls" with {} gives "a\nls {}". Both find and prompt_index match against this text.
std::string message_text(const ChatHistoryMessage& message) {
    std::string out;
    for (const auto& b : message.blocks) {
        if (!out.empty()) out += '\n';
        if (b.type == ChatHistoryBlock::Type::ToolUse)
            out += b.name + ' ' + core::dump_json(b.input, -1, core::JsonText::utf8_replaced);
        else
            out += b.text;
    }
    return out;
}

ChatHistoryMessage chat_message_of_text(std::string role, std::optional<std::string> timestamp, std::string text) {
    return {std::move(role), std::move(timestamp), {{.type = ChatHistoryBlock::Type::Text, .text = std::move(text)}}, std::nullopt};
}

void TranscriptBody::add(ChatHistoryMessage message) {
    // Consecutive held messages share a part; a new one starts only at the beginning or after a
    // file part, which keeps the parts in message order.
    if (parts_.empty() || parts_.back().lines.file) parts_.push_back({.start = size_});
    if (claude_sessions::shows_clear_mark(message)) clears_.push_back(size_);
    parts_.back().held.push_back(std::move(message));
    ++size_;
}

void TranscriptBody::add(claude_sessions::ChatLines lines) {
    // A part without a file would be taken for a held one, so such lines are not added at all.
    if (!lines.file || lines.lines.empty()) return;
    for (std::size_t i = 0; i < lines.lines.size(); ++i)
        if (lines.lines[i].clear) clears_.push_back(size_ + i);
    // Taken before lines is moved from.
    const std::size_t count = lines.lines.size();
    parts_.push_back({.start = size_, .lines = std::move(lines)});
    size_ += count;
}

Fallible<void> TranscriptBody::visit(std::size_t offset, std::size_t count,
                                     const std::function<void(std::size_t, const ChatHistoryMessage&)>& visit) const {
    if (offset >= size_) return {};
    // Clamping count first keeps the sum from wrapping for a huge count: size 250, offset 200 and
    // count 100 end at 250.
    const std::size_t end = offset + std::min(count, size_ - offset);
    for (const auto& part : parts_) {
        // The overlap of the request with this part. With parts [0, 100) and [100, 250), offset 90
        // and count 20 give 90 to 100, then 100 to 110.
        const std::size_t from = std::max(offset, part.start), to = std::min(end, part.start + part.size());
        if (from >= to) continue;
        if (!part.lines.file) {
            for (std::size_t i = from; i < to; ++i) visit(i, part.held[i - part.start]);
            continue;
        }
        // Line numbers within the part, so 100 to 110 above becomes 0 to 9. Should reading fail,
        // messages of earlier parts have already been visited.
        std::vector<std::size_t> which(to - from);
        std::iota(which.begin(), which.end(), from - part.start);
        auto messages = TRY(claude_sessions::read_chat_lines(part.lines, which));
        for (std::size_t i = from; i < to; ++i) visit(i, messages[i - from]);
    }
    return {};
}

Fallible<void> TranscriptBody::visit_human(const std::function<bool(std::size_t, const ChatHistoryMessage&)>& visit) const {
    for (const auto& part : parts_) {
        if (!part.lines.file) {
            for (std::size_t i = 0; i < part.held.size(); ++i) {
                const auto& m = part.held[i];
                if ((m.role == "human" || m.role == "user") && !visit(part.start + i, m)) return {};
            }
            continue;
        }
        // A chunk at a time, parsing only the users' lines.
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < part.lines.lines.size(); ++i) {
            if (part.lines.lines[i].role == claude_sessions::ChatLine::Role::Human) which.push_back(i);
            // Goes on collecting until the chunk is full; the last line always falls through, so a
            // partly filled chunk is read too.
            if (which.size() < limits::kTranscriptPageMessages && i + 1 < part.lines.lines.size()) continue;
            auto messages = TRY(claude_sessions::read_chat_lines(part.lines, which));
            for (std::size_t k = 0; k < which.size(); ++k)
                if (!visit(part.start + which[k], messages[k])) return {};
            which.clear();
        }
    }
    return {};
}

TranscriptOutline OpenTranscripts::open(std::vector<ChatHistoryMessage> messages) {
    TranscriptBody body;
    for (auto& m : messages) body.add(std::move(m));
    return open(std::move(body));
}

TranscriptOutline OpenTranscripts::open(TranscriptBody body) {
    TranscriptOutline outline;
    outline.total = body.size();
    outline.clears = body.clears();
    // Built before the lock is taken. Shared ownership lets a reader finish with a body that is
    // closed or evicted meanwhile.
    auto kept = std::make_shared<const TranscriptBody>(std::move(body));
    std::lock_guard lock(mutex_);
    // Makes room before inserting, so the new entry is never the one evicted. The clock rises with
    // each use, so no two entries tie.
    while (open_.size() >= limits::kOpenTranscripts)
        open_.erase(std::ranges::min_element(open_, {}, [](const auto& e) { return e.second.used; }));
    outline.handle = next_handle_++;
    open_[outline.handle] = {std::move(kept), ++clock_};
    return outline;
}

// Counts as a use, which postpones eviction. The returned pointer keeps the body alive after the
// lock is released; closed, evicted and unknown handles give the same error.
Fallible<OpenTranscripts::Messages> OpenTranscripts::get(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(handle);
    if (it == open_.end()) return std::unexpected(core::say("transcripts.closed", "会话记录已关闭，请重新打开"));
    it->second.used = ++clock_;
    return it->second.messages;
}

Fallible<std::vector<ChatHistoryMessage>> OpenTranscripts::page(std::uint64_t handle, std::size_t offset, std::size_t limit) {
    auto body = TRY(get(handle));
    std::vector<ChatHistoryMessage> out;
    TRY(body->visit(offset, std::min(limit, limits::kTranscriptPageMessages),
                    [&](std::size_t, const ChatHistoryMessage& m) { out.push_back(m); }));
    return out;
}

Fallible<std::vector<std::size_t>> OpenTranscripts::find(std::uint64_t handle, std::string_view query) {
    auto body = TRY(get(handle));
    const std::string q = core::unicode_lower(core::trim(query));
    std::vector<std::size_t> hits;
    // An empty string is found in any text, so a blank query would otherwise hit every message.
    if (q.empty()) return hits;
    // A chunk at a time, so a search never holds the whole transcript parsed.
    for (std::size_t at = 0; at < body->size(); at += limits::kTranscriptPageMessages)
        TRY(body->visit(at, limits::kTranscriptPageMessages, [&](std::size_t i, const ChatHistoryMessage& m) {
            if (core::unicode_lower(message_text(m)).find(q) != std::string::npos) hits.push_back(i);
        }));
    return hits;
}

Fallible<std::optional<std::size_t>> OpenTranscripts::prompt_index(std::uint64_t handle, std::string_view prompt) {
    auto body = TRY(get(handle));
    // Only the prompt's beginning is compared, so a long prompt still matches after being cut.
    // Both sides are trimmed, and a blank prompt matches the first user message.
    const std::string want(core::utf8_prefix(core::trim(prompt), limits::kPromptMatchChars));
    std::optional<std::size_t> found;
    TRY(body->visit_human([&](std::size_t i, const ChatHistoryMessage& m) {
        if (!core::trim(message_text(m)).starts_with(want)) return true;
        found = i;
        return false;
    }));
    return found;
}

void OpenTranscripts::close(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    // Erasing a handle that is already gone does nothing, so closing twice is harmless.
    open_.erase(handle);
}

}  // namespace tarnlex::transcripts

/*
 * Builds a light index of the messages in a transcript and reads chosen ones back from the file.
 * index_chat_lines asks verdict about each line on the active branch, parses only the undecided
 * ones, and stores offset, length and hash. read_chat_lines later fetches those bytes through the
 * same file handle, checks them against the hashes and parses them with the stored image folder.
 */
#include "transcripts/chat_lines.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "core/json_utils.h"
#include "core/say.h"

namespace tarnlex::transcripts::claude_sessions {
namespace {

std::string changed() { return core::say("transcripts.changed", "会话记录已变化，请重新打开"); }

// std::hash has to agree only within one run of the program, which is enough for hashes that are
// compared with the file while the index is in memory.
std::uint32_t line_hash(std::string_view line) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(line));
}

// What the chat view makes of a line on the active branch, as far as the scan tells.
enum class Verdict { None, Human, Assistant, Clear, Parse };

// The order of the tests carries the rules: a tool result in a user line is shown before the meta
// and interruption tests can drop the line. Parse is the answer wherever the scan alone cannot
// settle whether or how the line appears.
Verdict verdict(const LineScan& s, std::string_view raw) {
    if (s.status == LineScan::Status::Unsure) return Verdict::Parse;
    const std::string_view type = s.head.type ? std::string_view(*s.head.type) : std::string_view();
    if (type == "system") return s.head.subtype == "compact_boundary" ? Verdict::Clear : Verdict::None;
    const bool user = type == "human" || type == "user";
    if (!user && type != "assistant") return Verdict::None;
    const ContentFacts& content = s.content();
    if (content.kind == ContentFacts::Kind::Absent) return Verdict::None;
    // Only a text that holds the mark's first character, raw or escaped, can show the /clear mark.
    const bool may_mark = raw.find("\xE2\x94\x80") != std::string_view::npos || raw.find("\\u2500") != std::string_view::npos;
    const Verdict shown = may_mark ? Verdict::Parse : user ? Verdict::Human : Verdict::Assistant;
    if (!user) return content.blocks ? shown : Verdict::None;
    if (content.result) return shown;
    if (s.meta || s.interrupted_id) return Verdict::None;
    // An interruption marker is known only from the text: its word, or characters written as escapes.
    if (s.escaped_ascii || raw.find("interrupted") != std::string_view::npos) return Verdict::Parse;
    if (content.blocks) return shown;
    return content.image ? Verdict::Parse : Verdict::None;
}

ChatLine::Role role_of(const std::string& role) {
    if (role == "assistant") return ChatLine::Role::Assistant;
    if (role == "system") return ChatLine::Role::System;
    return ChatLine::Role::Human;
}

}  // namespace

bool shows_clear_mark(const ChatHistoryMessage& message) {
    return std::ranges::any_of(message.blocks, [](const ChatHistoryBlock& b) {
        return b.type == ChatHistoryBlock::Type::Text && b.text.find(kClearedMarker) != std::string::npos;
    });
}

ChatLines index_chat_lines(const ScannedTranscript& transcript, ImageDirFn image_dir) {
    ChatLines out{transcript.file(), {}, image_dir};
    const auto& text = transcript.text();
    for (std::size_t i = 0; i < transcript.size(); ++i) {
        if (!transcript.on_branch(i)) continue;
        const std::string_view raw = text.lines[i];
        // The offset is the distance of the line's view from the start of the text, so the lines
        // must point into text.bytes. read_chat_lines uses it as a position in the file.
        ChatLine line{static_cast<std::uint64_t>(raw.data() - text.bytes.data()), static_cast<std::uint32_t>(raw.size()),
                      line_hash(raw)};
        switch (verdict(transcript.scan(i), raw)) {
            // Here continue goes on with the outer loop, so the line gets no entry; a parsed line
            // that gives no message is skipped the same way.
            case Verdict::None: continue;
            case Verdict::Human: line.role = ChatLine::Role::Human; break;
            case Verdict::Assistant: line.role = ChatLine::Role::Assistant; break;
            case Verdict::Clear:
                line.role = ChatLine::Role::System;
                line.clear = true;
                break;
            case Verdict::Parse: {
                auto message = chat_message_of_line(core::parse_json(raw), image_dir);
                if (!message) continue;
                line.role = role_of(message->role);
                line.clear = shows_clear_mark(*message);
                break;
            }
        }
        out.lines.push_back(line);
    }
    return out;
}

Fallible<std::vector<ChatHistoryMessage>> read_chat_lines(const ChatLines& lines, std::span<const std::size_t> which) {
    std::vector<ChatHistoryMessage> out;
    if (which.empty()) return out;
    const ChatLine& first = lines.lines[which.front()];
    const ChatLine& last = lines.lines[which.back()];
    // One read covers everything from the first chosen line to the end of the last, which is why
    // the indexes must ascend. Lines at 100 (length 50) and 400 (length 20) give 320 bytes, the
    // second starting at 300; lines between them are read but not parsed.
    const std::uint64_t begin = first.offset, end = last.offset + last.length;
    std::string bytes(end - begin, '\0');
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::pread(lines.file->get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(begin + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file now ends before the indexed range, which is reported as a change
        // just like a read error.
        if (n <= 0) return std::unexpected(changed());
        done += static_cast<std::size_t>(n);
    }
    out.reserve(which.size());
    for (std::size_t k : which) {
        const ChatLine& line = lines.lines[k];
        const std::string_view raw = std::string_view(bytes).substr(line.offset - begin, line.length);
        // One mismatch refuses the whole request, so the caller never gets a partial list.
        if (line_hash(raw) != line.hash) return std::unexpected(changed());
        auto message = chat_message_of_line(core::parse_json(raw), lines.image_dir);
        if (!message) return std::unexpected(changed());
        out.push_back(std::move(*message));
    }
    return out;
}

}  // namespace tarnlex::transcripts::claude_sessions

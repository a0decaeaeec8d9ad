/*
 * Loads a transcript, cuts it into line views and turns the lines into display messages,
 * chat-history blocks, a first prompt or raw JSON values. Both message lists need two passes: the
 * first gathers chain data over the whole transcript to find the active branch, the second
 * converts the lines that lie on it. Plain messages are filtered by cheap line heads before a full
 * parse, while the chat history parses each non-blank line. Readers of files fail on invalid UTF-8
 * but skip lines that are not JSON. Line views point into the text they were cut from, so that
 * text must outlive them.
 */
#include "transcripts/transcript_reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "transcripts/chain_index.h"
#include "transcripts/line_text.h"
#include "transcripts/location.h"
#include "workspace/tool_paths.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::transcripts::claude_sessions {
namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

std::optional<std::string> text_timestamp(const LineHead& head) { return head.timestamp; }

}  // namespace

// The views share the memory of text and own nothing. "a\r\n\nb\n" gives "a", "" and "b": one '\r'
// is dropped at a line's end, blank lines are kept so that indexes match the file, and the final
// '\n' adds no empty line. Empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// The members are default-constructed first, then the assignment moves and repoints, so that logic
// exists once.
TranscriptText::TranscriptText(TranscriptText&& other) noexcept { *this = std::move(other); }

TranscriptText& TranscriptText::operator=(TranscriptText&& other) noexcept {
    // Must be taken before the move, because the offsets of the old views are measured from it.
    const char* old_base = other.bytes.data();
    bytes = std::move(other.bytes);
    lines = std::move(other.lines);
    // A long text hands over its heap buffer at the same address and the views stay right. A short
    // one is copied into this object, so a view that began 4 bytes into the old buffer is rebuilt
    // 4 bytes into the new one, with its length unchanged.
    if (bytes.data() != old_base)
        for (auto& line : lines) line = std::string_view(bytes.data() + (line.data() - old_base), line.size());
    return *this;
}

Fallible<TranscriptText> read_transcript_text(int fd) {
    TranscriptText out;
    struct stat st {};
    // One byte more than the file needs: 100 bytes give a capacity of 101, the read stops at 100,
    // and the unfilled byte proves the end was reached without growing the buffer. Without a
    // usable size the start is 65536 bytes.
    std::size_t capacity = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 16;
    // Read straight into the text (no copy through a buffer); a file that grows meanwhile is read to its end.
    std::size_t size = 0;
    for (;;) {
        if (size == capacity) capacity *= 2;
        int err = 0;
        // On a later round the bytes already read are kept, and reading goes on at offset size.
        // The callback must return the new length, so a read error leaves through err instead.
        out.bytes.resize_and_overwrite(capacity, [&](char* data, std::size_t) {
            while (size < capacity) {
                // Reads at an explicit offset, so the descriptor's own position neither matters
                // nor moves. A read interrupted by a signal is repeated.
                ssize_t n = ::pread(fd, data + size, capacity - size, static_cast<off_t>(size));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) err = errno;
                if (n <= 0) break;
                size += static_cast<std::size_t>(n);
            }
            return size;
        });
        if (err) return std::unexpected(std::string(std::strerror(err)));
        // A full buffer says nothing about the end of the file, so only a short fill ends the
        // loop; otherwise the capacity doubles and reading continues.
        if (size < capacity) break;
    }
    if (core::first_invalid_utf8(out.bytes)) return std::unexpected(std::string(kInvalidUtf8));
    // Cut only now that bytes has its final size, since growing it could move the buffer and leave
    // the views dangling.
    out.lines = split_lines(out.bytes);
    return out;
}

Fallible<TranscriptText> read_transcript_text(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile. The result is stored
    // before the close, so success and failure both release it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    auto text = read_transcript_text(fd);
    ::close(fd);
    return text;
}

// Decides as much as possible from the head and parses raw only for a line that may be shown. Both
// "human" and "user" come out as "human"; a system line counts only as a compact boundary, which
// becomes the cleared marker. The active branch is not checked here, so callers must do that
// first.
std::optional<SessionMessage> session_message_of_line(const LineHead& head, std::string_view raw, ImageDirFn image_dir) {
    if (!head.object) return std::nullopt;
    const std::string type = head.type.value_or("");
    if (type == "system") {
        if (head.subtype == "compact_boundary") return SessionMessage{"system", std::string(kClearedMarker), text_timestamp(head), std::nullopt};
        return std::nullopt;
    }
    const bool user = type == "human" || type == "user";
    if (!user && type != "assistant") return std::nullopt;
    // Tool results are most of a transcript's bytes and never shown: skip them unparsed.
    if (user && head.has_tool_result) return std::nullopt;
    json line = core::parse_json(raw);
    if (line.is_discarded()) return std::nullopt;
    if (user) {
        // Comes before the images are saved, so a line that is dropped here leaves no image files
        // behind.
        if (has_tool_result_block(line) || is_meta_or_interrupted(line)) return std::nullopt;
        auto text = message_text(line);
        auto parts = save_inline_images(line, image_dir);
        if (text && !text->empty()) return SessionMessage{"human", std::move(*text), text_timestamp(head), std::move(parts)};
        // A message made of images alone has no text, so a placeholder built from the parts stands
        // in for it.
        if (parts) {
            std::string placeholder = image_placeholder_text(*parts);
            return SessionMessage{"human", std::move(placeholder), text_timestamp(head), std::move(parts)};
        }
        return std::nullopt;
    }
    if (auto text = message_text(line); text && !text->empty())
        return SessionMessage{"assistant", std::move(*text), text_timestamp(head), std::nullopt};
    return std::nullopt;
}

// Entry i of heads belongs to line i, so each head is read once and serves both passes. Every line
// has to be indexed before the first is judged, because the branch is computed from the complete
// index.
std::vector<SessionMessage> messages_of_lines(const std::vector<std::string_view>& lines, ImageDirFn image_dir) {
    std::vector<LineHead> heads;
    heads.reserve(lines.size());
    ChainIndex index;
    for (auto line : lines) {
        heads.push_back(read_line_head(line));
        index_line(index, heads.back());
    }
    const ActiveSet active = active_branch_uuids(index);

    std::vector<SessionMessage> out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (is_on_active_branch(active, heads[i]))
            if (auto message = session_message_of_line(heads[i], lines[i], image_dir)) out.push_back(std::move(*message));
    return out;
}

Fallible<std::vector<SessionMessage>> parse_transcript_messages(const fs::path& path, ImageDirFn image_dir) {
    auto text = TRY(read_transcript_text(path));
    return messages_of_lines(text.lines, image_dir);
}

// Unlike session_message_of_line this keeps tool results, as structured blocks. Lines of other
// types, and lines without content or usable blocks, give none, except that saved images alone
// still make a human message.
std::optional<ChatHistoryMessage> chat_message_of_line(const json& line, ImageDirFn image_dir) {
    using Type = ChatHistoryBlock::Type;
    if (!line.is_object()) return std::nullopt;
    const std::string type = line_type(line);
    auto timestamp = line_timestamp(line);
    if (type == "human" || type == "user") {
        const json* content = line_content(line);
        if (!content) return std::nullopt;
        auto blocks = content_blocks(*content);
        bool has_result = std::any_of(blocks.begin(), blocks.end(), [](auto& b) { return b.type == Type::ToolResult; });
        // A tool result must survive an interruption, so only the interrupt marker's text blocks
        // are removed from such a line. Without a result, a meta or interrupted line is dropped
        // whole.
        if (has_result) {
            std::erase_if(blocks, [](auto& b) { return b.type == Type::Text && is_interrupt_marker(b.text); });
        } else if (is_meta_or_interrupted(line)) {
            return std::nullopt;
        }
        auto parts = save_inline_images(line, image_dir);
        if (!blocks.empty()) return ChatHistoryMessage{"human", std::move(timestamp), std::move(blocks), std::move(parts)};
        if (parts) {
            std::vector<ChatHistoryBlock> text{{.type = Type::Text, .text = join_text_parts(*parts)}};
            return ChatHistoryMessage{"human", std::move(timestamp), std::move(text), std::move(parts)};
        }
    } else if (type == "assistant") {
        const json* content = line_content(line);
        if (!content) return std::nullopt;
        auto blocks = content_blocks(*content);
        if (!blocks.empty()) return ChatHistoryMessage{"assistant", std::move(timestamp), std::move(blocks), std::nullopt};
    } else if (type == "system") {
        auto sub = line.find("subtype");
        if (sub != line.end() && sub->is_string() && *sub == "compact_boundary")
            return ChatHistoryMessage{"system", std::move(timestamp), {{.type = Type::Text, .text = std::string(kClearedMarker)}},
                                      std::nullopt};
    }
    return std::nullopt;
}

std::vector<ChatHistoryMessage> chat_history_of_lines(const std::vector<std::string_view>& lines,
                                                      ImageDirFn image_dir) {
    // The branch is settled over all lines first; the loop then parses, tests and converts one
    // line at a time, which keeps file order.
    const ActiveSet active = active_branch_uuids(collect_chain_index(lines));
    std::vector<ChatHistoryMessage> out;
    for (auto raw : lines) {
        if (core::is_blank(raw)) continue;
        json line = core::parse_json(raw);
        if (line.is_discarded() || !line.is_object() || !is_on_active_branch(active, line)) continue;
        if (auto message = chat_message_of_line(line, image_dir)) out.push_back(std::move(*message));
    }
    return out;
}

// Reads line by line and stops at the first prompt, so invalid UTF-8 further down does not make it
// fail. A '\r' left by getline is plain whitespace to JSON. Reaching the end without a prompt is a
// success with no value.
Fallible<std::optional<std::string>> first_prompt_of_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    bool caveat = false;
    for (std::string line; std::getline(in, line);) {
        if (core::first_invalid_utf8(line)) return std::unexpected(std::string(kInvalidUtf8));
        if (core::is_blank(line)) continue;
        json value = core::parse_json(line);
        if (value.is_discarded()) continue;
        if (auto prompt = first_user_prompt(caveat, value)) return prompt;
    }
    if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
    return std::optional<std::string>();
}

std::optional<std::string> first_prompt_of_lines(const std::vector<std::string_view>& lines) {
    bool caveat = false;
    for (auto line : lines) {
        if (core::is_blank(line)) continue;
        json value = core::parse_json(line);
        if (value.is_discarded()) continue;
        if (auto prompt = first_user_prompt(caveat, value)) return prompt;
    }
    return std::nullopt;
}

Fallible<std::vector<json>> load_transcript_values_in(const fs::path& claude_dir, std::string_view project_path,
                                                      std::string_view session_id) {
    std::vector<json> out;
    std::error_code ec;
    const fs::path projects = claude_dir / "projects";
    // A missing projects folder or a refused session id gives an empty list, not an error. The id
    // is tested before it becomes part of a file name.
    if (!fs::exists(projects, ec) || !is_safe_session_id(session_id)) return out;
    const std::string file_name = std::string(session_id) + ".jsonl";
    const std::string folder = encode_project_dir(project_path);
    fs::path path = projects / folder / file_name;
    // The direct place is projects/<encoded project>/<session>.jsonl. Only when nothing is there
    // does the search run, and a failed search counts like an empty one: no values.
    if (!fs::exists(path, ec)) {
        auto found = find_session_jsonl(projects, project_path, session_id);
        if (!found || !*found) return out;
        path = **found;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(core::say("transcripts.jsonl_unopened", "打开 JSONL 失败: {reason}", {std::strerror(errno)}));
    for (std::string line; std::getline(in, line);) {
        if (core::first_invalid_utf8(line)) return std::unexpected(std::string(kInvalidUtf8));
        if (core::is_blank(line)) continue;
        json value = core::parse_json(line);
        if (!value.is_discarded()) out.push_back(std::move(value));
    }
    return out;
}

Fallible<std::vector<json>> load_transcript_values(std::string_view project_path, std::string_view session_id) {
    auto dir = TRY(workspace::claude_config_dir());
    return load_transcript_values_in(dir, project_path, session_id);
}

}  // namespace tarnlex::transcripts::claude_sessions

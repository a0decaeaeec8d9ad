#pragma once
// The chat view's messages of one transcript file, kept as the places of their lines: counted
// and placed from the scan without parsing (a line is parsed at once only where the scan cannot
// tell), and parsed when a page, a search or the prompt jump asks for them. A 20 MB
// transcript is then a few hundred kilobytes while it is open.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "secrets/private_files.h"
#include "transcripts/inline_images.h"
#include "transcripts/messages.h"
#include "transcripts/scanned_transcript.h"

namespace tarnlex::transcripts::claude_sessions {

struct ChatLine {
    enum class Role : unsigned char { Human, Assistant, System };
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t hash = 0;  // of the line's bytes, to notice a line changed in place since
    Role role = Role::Human;
    bool clear = false;  // shows the /clear mark
};

struct ChatLines {
    std::shared_ptr<secrets::UniqueFd> file;
    std::vector<ChatLine> lines;
    ImageDirFn image_dir = chat_image_dir;  // where the lines' inline images are saved
};

// The lines of the messages chat_history_of_lines would give, in order.
ChatLines index_chat_lines(const ScannedTranscript& transcript, ImageDirFn image_dir = chat_image_dir);

// The messages of the chosen lines (ascending indexes into lines.lines), read again. A line
// that changed since is refused with "会话记录已变化，请重新打开".
Fallible<std::vector<ChatHistoryMessage>> read_chat_lines(const ChatLines& lines, std::span<const std::size_t> which);

// A text block with the /clear mark.
bool shows_clear_mark(const ChatHistoryMessage& message);

}  // namespace tarnlex::transcripts::claude_sessions

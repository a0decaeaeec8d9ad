#pragma once
// GET "/sessions/:id/messages": a session's Claude Code conversation, read from this computer or
// from the session's SSH host, from its last clear on, in two renderings: the desktop's flat
// messages and messages that keep their blocks (text, tool call, tool result cut short). Nothing
// is written but the inline images the flat rendering saves; no audit row, no event.
#include <string_view>
#include <vector>

#include "phone/router.h"
#include "transcripts/messages.h"

namespace tarnlex::phone {

// The block rendering of transcript lines: the active branch only; user and assistant lines
// without meta or interruption marks, tool-result lines included, each with its text, tool call
// and tool result blocks (thinking and images give none); a compaction line as the clear marker.
std::vector<transcripts::ChatHistoryMessage> block_messages_of_lines(const std::vector<std::string_view>& lines);

http::ServerReply read_transcript(const PhoneRequest& request);

}  // namespace tarnlex::phone

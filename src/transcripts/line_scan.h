#pragma once
// One pass over a transcript line without building a value: checks that it is JSON, reads the
// head the uuid tree needs and what decides whether the chat view shows it as a message. A
// line of a 20 MB transcript is stepped over this way in a fraction of a full parse, so the
// viewer can count and place the messages before it parses any of them.
#include <string_view>

#include "transcripts/chain_index.h"

namespace tarnlex::transcripts::claude_sessions {

// What content_blocks would make of a content value, and its image blocks.
struct ContentFacts {
    enum class Kind : unsigned char { Absent, String, Array, Other };
    Kind kind = Kind::Absent;
    bool blocks = false;  // at least one chat-history block
    bool result = false;  // a tool_result block
    bool image = false;   // an element of type "image"
};

struct LineScan {
    // Sure: `head` and the facts below are what a full parse gives. Unsure: a form the scan
    // does not decide (nesting deeper than it follows, escaped keys, numbers that may not fit);
    // `head` then comes from read_line_head and the line must be parsed to know more.
    enum class Status : unsigned char { Sure, Unsure };
    Status status = Status::Sure;
    LineHead head;                   // head.object false: blank, not JSON, or not an object
    bool meta = false;               // isMeta is true
    bool interrupted_id = false;     // has an interruptedMessageId
    bool escaped_ascii = false;      // a printable ASCII character written as an escape ("\u0041", "\/")
    bool message_content = false;    // `message` is an object with `content`
    ContentFacts message_facts;      // of message.content
    ContentFacts top_facts;          // of the top-level content
    // The content line_content reads: message.content when there is one, else the top level's.
    const ContentFacts& content() const { return message_content ? message_facts : top_facts; }
};

LineScan scan_line(std::string_view line);

}  // namespace tarnlex::transcripts::claude_sessions

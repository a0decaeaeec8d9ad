#pragma once
// What one Chat Completions stream chunk says to the translation, read two ways: a scan that
// checks the whole JSON text and picks out the few fields a text delta needs, without building a
// document (the general parser costs several times the rest of a line's work, and a long answer
// is hundreds of thousands of lines), and the same facts from a parsed document. The scan hands
// anything it does not read the very way the parsed document would be read (an error object,
// tool calls, a repeated key, deep nesting) to the parser.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::proxies::anthropic_chat {

struct ChunkFacts {
    std::optional<std::uint64_t> completion_tokens;  // usage.completion_tokens, a non-negative integer
    std::optional<std::string> finish_reason;        // choices[0].finish_reason, a text
    // choices[0].delta.content as a JSON string's text, escaped as append_json_string writes it,
    // without its quotes ("" when none): most texts come in that form, and go on as they came.
    std::string content_json;
    // The reasoning a server streams beside the text (choices[0].delta.reasoning_content, as
    // DeepSeek, vLLM and Qwen send it, or .reasoning, as OpenRouter does), in the same form.
    std::string reasoning_json;
    bool usage = false;  // a "usage" other than null came (read whole by the parser)
    bool operator==(const ChunkFacts&) const = default;
};

enum class ChunkScan {
    Facts,           // `facts` hold everything the chunk says
    NotAChunk,       // not JSON, or not an object: the line is skipped
    NeedsFullParse,  // read it with the parser
};

// `text` in the form content_json holds: escaped as append_json_string writes it, no quotes.
void content_json_of(std::string_view text, std::string& into);

// `payload` must be valid UTF-8 (the translation repairs each line first).
ChunkScan scan_chunk(std::string_view payload, ChunkFacts& facts);

// The chunks of one stream, each read as scan_chunk reads it. A server writes every delta of an
// answer with the same members around its text (id, model, index, the nulls), so a chunk whose
// bytes around the text of its content are those of the last plain chunk read, and whose text is
// written as append_json_string writes it, says that text alone: only the text is read then.
class ChunkReader {
public:
    // `payload` must be valid UTF-8, as for scan_chunk.
    ChunkScan scan(std::string_view payload, ChunkFacts& facts);

private:
    // A chunk scanned whole that said only a text: its bytes before and after the text.
    std::string before_, after_;
    bool shaped_ = false;
};

// The same facts from a parsed chunk object (tool calls and an error object are read apart).
ChunkFacts chunk_facts(const nlohmann::json& chunk);

}  // namespace tarnlex::proxies::anthropic_chat

#pragma once
// The streaming delta notifications of the Codex app-server (agent text, reasoning, command and
// file-change output, plan): which methods they are, and the read of such a line that takes only
// the fields the pump merges, without building a document for its params. Deltas are most of
// what a turn sends, so this read is the connection's hot path.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::headless::codex {

enum class ChunkKind { AgentMessage, ReasoningText, ReasoningSummaryText, CommandOutput, FileChangeOutput, Plan };
constexpr std::array<std::string_view, 6> words_of(const ChunkKind*) {
    return {"agentMessage", "reasoningText", "reasoningSummaryText", "commandOutput", "fileChangeOutput", "plan"};
}

struct DeltaMethod {
    std::string_view method;
    ChunkKind kind;
    const char* index_key;  // nullptr: no index
    bool line_limited;
};
// The delta method of that name, or null.
const DeltaMethod* delta_method(std::string_view method);

// What the pump takes of a delta's params. Deltas of one chunk read one right after another
// travel as one: `count` of them, their texts joined, the first one's text `first_bytes` long
// (the pump may have to close a chunk right after that one).
struct DeltaFields {
    std::string thread_id;
    std::string item_id;
    std::string text;
    std::optional<std::string> turn_id;
    std::optional<std::uint64_t> index;  // the method's index key, a non-negative integer
    std::uint64_t count = 1;
    std::size_t first_bytes = 0;  // read when count > 1
};

// A JSON-RPC notification of a delta method whose params hold the string `threadId`, `itemId` and
// `delta`: its method, with `fields` filled (their buffers reused from the last read). Null for
// anything else (a request, an answer, another method, another shape, a form the scan leaves to
// the parser), which is then read the general way with the same outcome.
const DeltaMethod* scan_delta_notification(std::string_view line, DeltaFields& fields);

// Adds `next`, a delta of the same method read right after `run`, to it when both belong to one
// chunk (same thread, item, turn and index); false, and nothing changed, otherwise.
bool join_delta(DeltaFields& run, const DeltaFields& next);

}  // namespace tarnlex::headless::codex

#pragma once
// The uuid tree of one transcript and its active branch: Claude Code keeps abandoned branches
// (edits, retries) in the same file, linked by parentUuid; only the newest path of each tree
// is shown. Also the cheap per-line head the readers use before parsing a line in full.
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnlex::transcripts::claude_sessions {

struct ChainNode {
    std::string timestamp;  // "" when the line has none
    std::optional<std::string> parent_uuid;
    std::optional<std::string> prompt_text;  // only read_chain_index with prompts
    bool is_message = false;                 // user, assistant, system or human
};

struct ChainIndex {
    std::vector<std::string> order;  // uuids of indexed lines in file order, repeats included
    std::optional<std::string> leaf_uuid;
    std::optional<std::string> session_id;
    std::unordered_map<std::string, ChainNode> nodes;  // a later line with the same uuid wins
};

// None means "no filter": every line is on the branch.
using ActiveSet = std::optional<std::unordered_set<std::string>>;

// The top-level string members of one line that the index and the readers look at, read
// without building the whole value. `object` is false for blank lines, lines that are not
// JSON and JSON that is not an object.
struct LineHead {
    bool object = false;
    std::optional<std::string> type, uuid, parent_uuid, session_id, timestamp, leaf_uuid, subtype;
    // A "tool_result" block in message.content (when the message has content) or else in the
    // top-level content: has_tool_result_block without parsing the line in full.
    bool has_tool_result = false;
};
LineHead read_line_head(std::string_view line);

// Adds one line to the index (the rules of collect_chain_index).
void index_line(ChainIndex& index, const LineHead& head);

ChainIndex collect_chain_index(const std::vector<std::string_view>& lines);
// From a stream: stops at the first line that cannot be read (bad UTF-8 included); with
// prompts, user lines with a real text keep it as prompt_text.
ChainIndex read_chain_index(std::istream& in, bool include_prompts);

ActiveSet active_branch_uuids(const ChainIndex& index);
// The uuid, its parent, ... up to the root; at most nodes + 1 entries.
std::vector<std::string> path_to_root(const ChainIndex& index, const std::string& uuid);
inline std::vector<std::string> branch_path(const ChainIndex& index, const std::string& uuid) {
    return path_to_root(index, uuid);
}

bool is_on_active_branch(const ActiveSet& active, const nlohmann::json& line);
bool is_on_active_branch(const ActiveSet& active, const LineHead& head);

}  // namespace tarnlex::transcripts::claude_sessions

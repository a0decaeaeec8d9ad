/*
 * Reads a session transcript line by line as JSON and derives two views of it. analyze_session
 * counts messages and tool uses and gathers topics, commands and file names, while
 * collect_file_changes keeps the text of each edit and write, grouped by file. Both fail on
 * invalid UTF-8 or a read error but skip blank lines and lines that are not JSON objects. Each
 * call keeps its state in local variables, and no partial result is returned on failure.
 */
#include "transcripts/analysis.h"

#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/record_type_of.h"
#include "core/text.h"
#include "transcripts/limits.h"
#include "transcripts/line_text.h"

namespace tarnlex::transcripts::claude_session_analysis {

namespace {

using nlohmann::json;
namespace cs = claude_sessions;

// Without a line break, find gives npos and substr takes the whole text. Lengths are counted in
// characters, not bytes, so the cut does not split a multi-byte character. A text that begins with
// a line break gives an empty topic.
std::string topic_of(const std::string& text) {
    auto first_line = core::trim(text.substr(0, text.find('\n')));
    if (core::utf8_length(first_line) <= limits::kTopicChars) return first_line;
    return std::string(core::utf8_prefix(first_line, limits::kTopicCutChars)) + "...";
}

// The block must be a JSON object, as value() throws on other types; analyze_session checks this.
// The use is counted before its name and input are looked at, so unknown tools and malformed
// inputs count too.
void read_tool_use(const json& block, SessionSummary& s, std::set<std::string>& modified, std::set<std::string>& created) {
    ++s.tool_use_count;
    auto name = block.value("name", json()).is_string() ? block["name"].get<std::string>() : std::string();
    const json* input = block.contains("input") ? &block["input"] : nullptr;
    if (!input || !input->is_object()) return;
    // Points into the block's own string instead of copying it, so the result is valid only while
    // the parsed line lives. Null stands for a missing key or a value that is not a string.
    auto text_at = [&](const char* key) -> const std::string* {
        auto it = input->find(key);
        return it != input->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    if (name == "Edit" || name == "edit") {
        if (auto* p = text_at("file_path")) modified.insert(*p);
    } else if (name == "Write" || name == "write") {
        if (auto* p = text_at("file_path")) created.insert(*p);
    } else if (name == "Bash" || name == "bash") {
        if (auto* c = text_at("command")) {
            auto command = core::trim(*c);
            // The limit is in bytes after trimming, and a longer command is left out whole, not
            // shortened.
            if (!command.empty() && command.size() <= limits::kCommandBytes) s.commands_executed.push_back(std::move(command));
        }
    }
}

void note_time(const json& line, SessionSummary& s) {
    auto ts = cs::line_timestamp(line);
    // Set once, by the first message that has a timestamp; times are not compared, so file order
    // decides.
    if (!s.first_message_at && ts) s.first_message_at = ts;
    s.last_message_at = ts;
}

}  // namespace

nlohmann::ordered_json to_json(const SessionSummary& s) { return core::record_json(s); }
core::RecordType record_type(const SessionSummary*) { return core::record_type_of<SessionSummary>("SessionSummary"); }

Fallible<SessionSummary> analyze_session(const std::filesystem::path& transcript) {
    std::ifstream in(transcript, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{}", std::error_code(errno, std::generic_category()).message()));
    SessionSummary s;
    // Sets drop repeated paths and keep them sorted, which gives the result lists their order.
    std::set<std::string> modified, created;
    std::string raw;
    while (std::getline(in, raw)) {
        // Checked before parsing, because bad UTF-8 fails the whole call, whereas a line that is
        // merely not JSON is skipped below.
        if (!core::is_valid_utf8(raw)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
        if (core::trim(raw).empty()) continue;
        json line = core::parse_json(raw);
        if (line.is_discarded() || !line.is_object()) continue;
        const auto type = cs::line_type(line);
        if (type == "human" || type == "user") {
            ++s.human_messages;
            ++s.total_messages;
            note_time(line, s);
            // Once the list is full, the text is no longer extracted. An empty topic takes no
            // place, so a later message can still fill it.
            if (s.key_topics.size() < limits::kTopicCount) {
                if (auto text = cs::message_text(line)) {
                    auto topic = topic_of(*text);
                    if (!topic.empty()) s.key_topics.push_back(std::move(topic));
                }
            }
        } else if (type == "assistant") {
            ++s.assistant_messages;
            ++s.total_messages;
            note_time(line, s);
            const json* content = cs::line_content(line);
            // Tool uses are looked for only in array content; an assistant message with other
            // content still counts as a message.
            if (content && content->is_array())
                for (const auto& block : *content)
                    if (block.is_object() && block.value("type", json()) == "tool_use") read_tool_use(block, s, modified, created);
        }
    }
    // getline ends the loop at the end of the file and on a read error alike; bad() tells the
    // error apart.
    if (in.bad()) return std::unexpected(fmt::format("{}", std::error_code(errno, std::generic_category()).message()));
    // A file the session wrote whole is a created file, however often it was edited too.
    for (const auto& path : created) modified.erase(path);
    s.files_modified.assign(modified.begin(), modified.end());
    s.files_created.assign(created.begin(), created.end());
    // Keeps the latest commands: with 25 and a limit of 20, the first 5 are erased. The size check
    // keeps end() minus the limit from falling before begin().
    if (s.commands_executed.size() > limits::kCommandsKept)
        s.commands_executed.erase(s.commands_executed.begin(),
                                  s.commands_executed.end() - static_cast<std::ptrdiff_t>(limits::kCommandsKept));
    return s;
}

nlohmann::ordered_json to_json(const SessionFileChanges& c) { return core::record_json(c); }
core::RecordType record_type(const SessionFileChanges*) { return core::record_type_of<SessionFileChanges>("SessionFileChanges"); }

Fallible<SessionFileChanges> collect_file_changes(const std::filesystem::path& transcript) {
    std::ifstream in(transcript, std::ios::binary);
    if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    SessionFileChanges out;
    // Holds positions in out.files, not pointers, since push_back may move the groups.
    std::map<std::string, std::size_t> index;
    // Paths a, b, a give positions 0, 1, 0, so the third call returns the first group. The
    // reference is good only until another group is added, hence its use at once by the callers
    // below.
    auto group_of = [&](const std::string& path) -> FileChangeGroup& {
        auto [it, added] = index.emplace(path, out.files.size());
        if (added) out.files.push_back({path, {}, {}});
        return out.files[it->second];
    };
    auto text_or_empty = [](const json& input, const char* key) {
        auto it = input.find(key);
        return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string raw;
    while (std::getline(in, raw)) {
        if (!core::is_valid_utf8(raw)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
        if (core::trim(raw).empty()) continue;
        json line = core::parse_json(raw);
        if (line.is_discarded() || !line.is_object() || cs::line_type(line) != "assistant") continue;
        const json* content = cs::line_content(line);
        if (!content || !content->is_array()) continue;
        for (const auto& item : *content) {
            if (!item.is_object() || item.value("type", json()) != "tool_use" || !item.contains("input")) continue;
            const auto& input = item["input"];
            const std::string name = item.value("name", json()).is_string() ? item["name"].get<std::string>() : "";
            // For an input that is not an object, the check on the next line stops before path is
            // compared or read.
            auto path = input.is_object() ? input.find("file_path") : input.end();
            if (!input.is_object() || path == input.end() || !path->is_string()) continue;
            if (name == "Edit" || name == "edit") {
                // A missing or non-string text is stored as empty, and the edit still counts, so
                // total_edits equals the edits held in all groups.
                group_of(path->get<std::string>()).edits.push_back({text_or_empty(input, "old_string"), text_or_empty(input, "new_string")});
                ++out.total_edits;
            } else if (name == "Write" || name == "write") {
                // Unlike in analyze_session, a file both edited and written keeps both lists in
                // its one group.
                group_of(path->get<std::string>()).writes.push_back({text_or_empty(input, "content")});
                ++out.total_writes;
            }
        }
    }
    if (in.bad()) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    return out;
}

}  // namespace tarnlex::transcripts::claude_session_analysis

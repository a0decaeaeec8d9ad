#pragma once
// The summary of one Claude Code transcript: message counts, time span, key topics, files
// written and edited, shell commands run. Reads the file once, streaming; changes nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::transcripts::claude_session_analysis {

struct SessionSummary {
    std::vector<std::string> files_modified;   // Edit calls, distinct, sorted
    std::vector<std::string> files_created;    // Write calls, distinct, sorted
    std::vector<std::string> commands_executed;  // Bash calls, file order, the last 20
    std::vector<std::string> key_topics;       // first lines of the first ten user texts
    std::uint32_t total_messages = 0;
    std::uint32_t human_messages = 0;
    std::uint32_t assistant_messages = 0;
    std::uint32_t tool_use_count = 0;
    std::optional<std::string> first_message_at;
    std::optional<std::string> last_message_at;
};
nlohmann::ordered_json to_json(const SessionSummary& summary);

// Fails with the system's text when the file cannot be opened or read (invalid UTF-8 included);
// blank and non-JSON lines are skipped.
Fallible<SessionSummary> analyze_session(const std::filesystem::path& transcript);

}  // namespace tarnlex::transcripts::claude_session_analysis

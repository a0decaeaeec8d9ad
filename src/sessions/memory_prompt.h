#pragma once
// The block put in front of a new agent prompt: the project's memories and, for a recognised
// framework project, the deployment rules; and the file that carries it to the agent.
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "database/database.h"
#include "sessions/memories.h"

namespace tarnlex::sessions {

// Whether a memory may join a new session's prompt: the person's own, the application's summary
// of one of their sessions, or an agent's note once the person kept it (an agent's note waits
// until then).
bool reaches_prompt(const ProjectMemory& memory);
// The memory part alone: each memory that reaches the prompt with its title on one line and its
// text fenced, both without control characters and capped; empty when none reaches it.
std::string memory_block(const std::vector<ProjectMemory>& memories);
// The deployment part for a framework's display name.
std::string deployment_block(const std::string& framework_name);
// The non-empty parts (deployment, memories) joined by an empty line; "" when both are empty.
Result<std::string> build_memory_prompt(database::Database& db, const std::string& project_path);

// Writes content to "memory-<sessionId>.txt" in the per-user folder "tarnlex-memory" (0700,
// the file 0600, replacing an older one) and answers its path.
Result<std::filesystem::path> write_memory_prompt_file(const std::string& content, const std::string& session_id);

}  // namespace tarnlex::sessions

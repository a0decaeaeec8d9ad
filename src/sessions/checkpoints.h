#pragma once
// Checkpoints: a saved copy of a session's transcript (a row of `session_checkpoints` plus a
// snapshot file under "<data dir>/checkpoints/<provider>/") that can be copied back over the
// live transcript, which is kept beside it as "<name>.jsonl.bak" first.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/agent_tools.h"
#include "database/database.h"
#include "providers/registry.h"

namespace tarnlex::sessions {

struct SessionCheckpoint {
    std::string id;
    std::string session_id;
    std::string claude_session_id;
    std::string project_path;
    std::string name;
    std::string description;
    std::uint32_t message_count = 0;
    std::uint64_t file_size = 0;
    std::string snapshot_path;
    std::string created_at;
    std::string provider_id{core::kClaudeCode};
};
nlohmann::ordered_json to_json(const SessionCheckpoint& checkpoint);

struct CreateCheckpointInput {
    std::string session_id;
    std::string claude_session_id;
    std::string project_path;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> provider_id;
};
// The three ids required, the rest optional (null = absent), unknown keys ignored.
Result<CreateCheckpointInput> create_checkpoint_input_from_json(const nlohmann::json& value);

// Lines that hold "role" or "type" and one of "human", "assistant", "user" (all quoted);
// 0 for text that is not UTF-8.
std::uint32_t count_checkpoint_messages(std::string_view transcript);

// What a checkpoint needs of the application: where its snapshots live and who finds transcripts.
struct CheckpointContext {
    database::Database& db;
    std::filesystem::path data_dir;
    const providers::ProviderRegistry& registry;
};

Result<SessionCheckpoint> create_checkpoint(const CheckpointContext& ctx, const CreateCheckpointInput& input);
// Newest first.
Result<std::vector<SessionCheckpoint>> list_checkpoints(database::Database& db, const std::string& session_id);
// The row, or none (also when the row cannot be read).
Result<std::optional<SessionCheckpoint>> get_checkpoint(database::Database& db, const std::string& id);
Result<void> restore_checkpoint(const CheckpointContext& ctx, const std::string& checkpoint_id);
// Removes the snapshot (quietly) and the row; an id without a row is not an error.
Result<void> delete_checkpoint(database::Database& db, const std::string& checkpoint_id);

}  // namespace tarnlex::sessions

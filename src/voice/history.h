#pragma once
// The voice history: finished dictations in the `voice_history` table, kept to the newest
// `voiceHistory.keepCount` rows. Records use snake_case keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "database/database.h"

namespace tarnlex::voice {

struct CreateVoiceHistoryInput {
    std::string raw_text;
    std::string polished_text;
    std::string source;
    std::optional<std::string> skill_id;
    bool polish_enabled = false;
};
Result<CreateVoiceHistoryInput> history_input_from_json(const nlohmann::json& value);

struct VoiceHistory {
    std::int64_t id = 0;
    std::string raw_text;
    std::string polished_text;
    std::string source;
    std::optional<std::string> skill_id;
    bool polish_enabled = false;
    std::optional<std::string> instance_id;
    std::string created_at;
};
nlohmann::ordered_json to_json(const VoiceHistory& row);

// The instance id a row records: the slot number as text for a numbered instance, else none.
std::optional<std::string> history_instance_id(std::uint32_t slot, bool named);

// None when recording is off or both texts are blank; else the new row's id (the table then
// trimmed to the keep count, a failed trim ignored).
Result<std::optional<std::int64_t>> add_history(database::Database& db, const CreateVoiceHistoryInput& input,
                                                const std::optional<std::string>& instance_id);
// Newest first; limit 1..1000, anything else 200.
Result<std::vector<VoiceHistory>> list_history(database::Database& db, std::optional<std::int64_t> limit);
Result<bool> delete_history(database::Database& db, std::int64_t id);
Result<std::int64_t> clear_history(database::Database& db);

// The keep count from its stored text: 1..5000, else 100.
std::int64_t keep_count_of(const std::optional<std::string>& stored);

}  // namespace tarnlex::voice

#pragma once
// The pet's memories: short facts in the `pet_memory` table. Reads on the read connection, writes
// on the main one; the same trimmed content is kept once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::pet_pack {

struct PetMemory {
    std::string id, content, source;
    bool pinned = false;
    std::string createdAt, updatedAt;
};
nlohmann::ordered_json to_json(const PetMemory& memory);

struct CreatePetMemoryInput {
    std::string content;
    std::optional<std::string> source;  // "auto" when absent
    std::optional<bool> pinned;
};
Result<CreatePetMemoryInput> create_pet_memory_input_from_json(const nlohmann::json& value);

// Pinned first, each group newest first.
Result<std::vector<PetMemory>> query_memories(database::Database& db);
Result<std::int64_t> count_memories(database::Database& db);
// The existing memory of the same trimmed content, or a new one.
Result<PetMemory> create_memory(database::Database& db, const CreatePetMemoryInput& input);
Result<bool> delete_memory(database::Database& db, const std::string& id);
Result<bool> set_memory_pinned(database::Database& db, const std::string& id, bool pinned);
Result<std::int64_t> clear_memories(database::Database& db);

}  // namespace tarnlex::pet_pack

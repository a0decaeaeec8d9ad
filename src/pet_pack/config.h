#pragma once
// The desktop pet's settings: 38 members kept as "pet.<member>" rows of the settings store, read
// with their defaults and forgiving rules, written whole.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::pet_pack {

// A complete, type-checked record: the 38 members in their fixed order.
struct PetConfig {
    nlohmann::ordered_json members;
};
// As the page gets it: the members as they are.
nlohmann::ordered_json to_json(const PetConfig& config);

// Every member present with its type; other members ignored. Errors are AppError::json with
// "missing field `<m>`" or "invalid type: …".
Result<PetConfig> pet_config_from_json(const nlohmann::json& value);
PetConfig default_pet_config();

// A stored number: an optional sign, digits with fraction and exponent, or inf, infinity, nan in
// any case; no white space.
std::optional<double> parse_number_text(std::string_view text);
// The shortest text that reads back to the same value, never with an exponent ("1", "0.85").
std::string number_text(double value);

Result<PetConfig> get_pet_config(database::Database& db);
// Writes the 38 keys in order; the first failure stops, keys written before it stay.
Result<void> set_pet_config(database::Database& db, const PetConfig& config);

}  // namespace tarnlex::pet_pack

#pragma once
// The key/value settings store on the `settings` table. The six sensitive keys are sealed on
// write and opened on read through the Database's ValueSealer; callers always see plain text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "database/database.h"

namespace tarnlex::database {

using SettingPairs = std::vector<std::pair<std::string, std::string>>;

// True for exactly the six keys whose values are stored sealed.
bool is_sensitive_setting_key(std::string_view key);
// The sensitive keys in the order the start-up sealing visits them.
const std::vector<std::string_view>& sensitive_setting_keys();

// The stored text, without opening; a failed query counts as no value.
Result<std::optional<std::string>> get_setting_raw(ConnectionHandle& handle, std::string_view key);
// As get_setting_raw, a sealed value of a sensitive key opened (no value when it cannot be).
Result<std::optional<std::string>> get_setting(Database& db, ConnectionHandle& handle, std::string_view key);
// All pairs in ascending byte order of the key; sealed values opened, unopenable ones left out.
Result<SettingPairs> get_all_settings(Database& db, ConnectionHandle& handle);
SettingPairs all_settings_or_empty(Result<SettingPairs> listed);
// Seals a non-empty value of a sensitive key, then upserts. Without a working key a secret is
// refused rather than stored in clear.
Result<void> set_setting(Database& db, ConnectionHandle& handle, std::string_view key, std::string_view value);
// Writes the value as given (never seals).
Result<void> upsert_setting(ConnectionHandle& handle, std::string_view key, std::string_view value);
// True when a row was deleted.
Result<bool> delete_setting(ConnectionHandle& handle, std::string_view key);

}  // namespace tarnlex::database

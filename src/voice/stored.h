#pragma once
// Reading the voice settings from the settings store on the main connection: the one place
// that knows which handle they live on.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "database/settings.h"

namespace tarnlex::voice {

inline Result<std::optional<std::string>> stored(database::Database& db, std::string_view key) {
    return database::get_setting(db, db.main(), key);
}
inline Result<void> store(database::Database& db, std::string_view key, std::string_view value) {
    return database::set_setting(db, db.main(), key, value);
}

// The stored text, or the default when absent (and when empty, if empty_keeps_default).
inline Result<std::string> stored_text(database::Database& db, std::string_view key, std::string_view fallback,
                                       bool empty_keeps_default) {
    auto value = TRY(stored(db, key));
    if (!value || (empty_keeps_default && value->empty())) return std::string(fallback);
    return std::move(*value);
}

// True only for the exact text "true"; the default when absent.
inline Result<bool> stored_switch(database::Database& db, std::string_view key, bool fallback) {
    auto value = TRY(stored(db, key));
    return value ? *value == "true" : fallback;
}

}  // namespace tarnlex::voice

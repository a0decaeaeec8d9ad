#pragma once
// Copying API profiles and the tools' official logins from another instance into this one: the
// preview (what can come over, and why not), and the import, which stores each item under this
// instance's key, hands logins to the shared vault, replaces the login of an account this
// instance already holds and clears the account's quota failure state. One item's failure is
// noted and the others go on; there is no transaction across items.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "accounts/instances.h"
#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::accounts::instance {

struct ImportScope {
    InstanceRoots roots;
    std::optional<std::uint32_t> current;  // the running instance; none for the default one
    std::int64_t now_ms = 0;               // Unix milliseconds, for the logins' freshness
};

// One thing the source holds that could come over, or why it cannot.
struct ImportPreviewItem {
    std::string import_id, name, tool_id, provider, auth_type, source_kind;
    std::optional<std::string> detail;
    bool can_import = false;
    std::optional<std::string> reason;
    bool already_exists = false;
    std::optional<std::string> account_key;
};
struct InstancePreview {
    InstanceChoice source;
    std::vector<ImportPreviewItem> items;
};
nlohmann::ordered_json to_json(const InstancePreview& preview);

// "不能从当前实例导入" for this instance itself outside the development family.
Fallible<InstancePreview> preview_instance_profiles(database::Database& db, const ImportScope& scope,
                                                    std::optional<std::uint32_t> source, bool cross_env);

struct ImportResult {
    std::uint32_t imported_count = 0, replaced_count = 0, skipped_count = 0;
    std::vector<std::string> imported_names, replaced_names;
    std::vector<std::string> errors;  // one per skipped item, and one per key imported empty
};
nlohmann::ordered_json to_json(const ImportResult& result);

Fallible<ImportResult> import_profiles_from_instance(database::Database& db, const ImportScope& scope,
                                                     std::optional<std::uint32_t> source,
                                                     const std::vector<std::string>& import_ids, bool cross_env);

}  // namespace tarnlex::accounts::instance

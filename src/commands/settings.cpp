// The settings commands: list through the read connection, write and delete through the main one.
#include <map>

#include "commands/app_db.h"
#include "commands/groups.h"
#include "core/say.h"
#include "database/settings.h"
#include "ipc/registrar.h"

namespace tarnlex::commands {

using startup::AppState;

void register_settings_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.sync("get_all_settings", args(db()), [](database::Database& db) -> Result<std::map<std::string, std::string>> {
        std::map<std::string, std::string> out;
        // The map orders the settings by key, whatever order the rows come in. Should a key appear
        // twice, the later row wins. Values are moved out of the rows, keys are copied.
        for (auto& [key, value] : TRY(database::get_all_settings(db, db.read()))) out[key] = std::move(value);
        return out;
    });
    reg.sync("set_setting", args(db(), str("key"), str("value")),
             [](database::Database& db, const std::string& key, const std::string& value) -> Result<void> {
                 // An empty key is refused before the main connection is used. An empty value
                 // passes this check and goes to the store.
                 if (key.empty()) return std::unexpected(AppError::invalid_input(core::say("database.setting_key_empty", "设置键不能为空")));
                 return database::set_setting(db, db.main(), key, value);
             });
    reg.sync("delete_setting", args(db(), str("key")),
             [](database::Database& db, const std::string& key) -> Result<void> {
                 // TRY passes a database error on first. What remains is a bool, and false becomes
                 // a not-found error, so deleting a missing key is reported and not taken as
                 // success.
                 if (!TRY(database::delete_setting(db.main(), key)))
                     return std::unexpected(AppError::not_found(core::say("database.setting_missing", "设置项 '{key}' 不存在", {key})));
                 return {};
             });
}

}  // namespace tarnlex::commands

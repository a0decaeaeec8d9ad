// The settings commands: list through the read connection, write and delete through the main one.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "database/settings.h"
#include "ipc/registrar.h"

namespace tarnlex::commands {

using namespace ipc::params;
using startup::AppState;

void register_settings_commands(ipc::Registrar& reg) {
    reg.sync("get_all_settings", args(shared<AppState>("state")), [](AppState& state) -> Result<nlohmann::json> {
        auto* db = TRY(app_db(state));
        nlohmann::json out = nlohmann::json::object();
        for (auto& [key, value] : TRY(database::get_all_settings(*db, db->read()))) out[key] = std::move(value);
        return out;
    });
    reg.sync("set_setting", args(shared<AppState>("state"), str("key"), str("value")),
             [](AppState& state, const std::string& key, const std::string& value) -> Result<void> {
                 if (key.empty()) return std::unexpected(AppError::invalid_input("设置键不能为空"));
                 auto* db = TRY(app_db(state));
                 return database::set_setting(*db, db->main(), key, value);
             });
    reg.sync("delete_setting", args(shared<AppState>("state"), str("key")),
             [](AppState& state, const std::string& key) -> Result<void> {
                 auto* db = TRY(app_db(state));
                 if (!TRY(database::delete_setting(db->main(), key)))
                     return std::unexpected(AppError::not_found(fmt::format("设置项 '{}' 不存在", key)));
                 return {};
             });
}

}  // namespace tarnlex::commands

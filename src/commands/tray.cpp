// The tray menu's refresh commands and the application restart; their bodies are the tray's.
#include "commands/groups.h"
#include "ipc/decode.h"
#include "ipc/registrar.h"
#include "tray/tray.h"

namespace nlohmann {
// Turns the page's tray requests into calls on the tray module, which holds the menu itself. The
// two serializer specialisations teach the JSON library to build the tray's session and project
// items, and the list commands below depend on them when their arguments are decoded. They stand
// ahead of that use because a specialisation must be declared before the first code that
// instantiates it. Each update handler passes its decoded argument on and returns nothing.
template <>
struct adl_serializer<tarnlex::tray::RecentSession> {
    // Only reading is defined, so an item can be built from JSON but not written back to it.
    static void from_json(const json& value, tarnlex::tray::RecentSession& item) {
        item.id = tarnlex::ipc::field<std::string>(value, "id");
        item.title = tarnlex::ipc::field<std::string>(value, "title");
    }
};
template <>
struct adl_serializer<tarnlex::tray::RecentProject> {
    static void from_json(const json& value, tarnlex::tray::RecentProject& item) {
        item.path = tarnlex::ipc::field<std::string>(value, "path");
        item.name = tarnlex::ipc::field<std::string>(value, "name");
    }
};
}  // namespace nlohmann

namespace tarnlex::commands {

void register_tray_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // The second text is a separate name from the C++ type, RecentSessionMenuItem for
    // RecentSession, so renaming the type does not carry over to it.
    reg.sync("update_tray_recent_sessions", args(records<tray::RecentSession>("items", "RecentSessionMenuItem")),
             [](const std::vector<tray::RecentSession>& items) { tray::update_recent_sessions(items); });
    reg.sync("update_tray_recent_projects", args(records<tray::RecentProject>("items", "RecentProjectMenuItem")),
             [](const std::vector<tray::RecentProject>& items) { tray::update_recent_projects(items); });
    reg.sync("update_tray_active_provider", args(str("providerId")),
             [](const std::string& id) { tray::check_active_provider_item(id); });
    reg.sync("update_tray_provider_installed", args(bool_map("statuses")),
             [](const BoolMap& statuses) { tray::update_provider_installed(statuses); });
    reg.sync("update_tray_tooltip", args(str("text")), [](const std::string& text) { tray::update_tooltip(text); });
    // Unlike the update commands, this one returns what the tray call gives, so the page receives
    // its result.
    reg.sync("rebuild_tray_menu", args(str("locale"), str("activeProvider")),
             [](const std::string& locale, const std::string& active) { return tray::rebuild_menu(locale, active); });
}

void register_restart_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.sync("restart_app", args(), [] { tray::restart_app(); });
}

}  // namespace tarnlex::commands

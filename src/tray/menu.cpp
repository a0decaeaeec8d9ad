/*
 * Builds the whole tray menu for one locale and active provider, then stores in TrayState the
 * entries that change later. Children are made before the submenu that holds them, and TRY hands
 * the first failure to the caller before any state is written. Each build starts from scratch:
 * recent slots are disabled placeholders and remote access reads as stopped, so current values
 * have to be filled in again after a rebuild. The state's locks are only tried, so a build does
 * not wait for another thread to release one.
 */
#include <fmt/format.h>

#include "core/agent_tools.h"
#include "core/log.h"
#include "tray/icons.h"
#include "tray/labels.h"
#include "tray/limits.h"
#include "tray/tray.h"

namespace tarnlex::tray {
namespace {

constexpr std::string_view kMenuLogTarget = "tarnlex_lib::tray";

// A submenu whose icon could not be set is kept without it.
void give_submenu_icon(const platform::MenuEntryPtr& submenu, MenuIcon icon) {
    if (auto r = platform::set_entry_icon(submenu, menu_icon(icon)); !r)
        core::log::warn(kMenuLogTarget, "[tray] 设置子菜单图标失败: {}", r.error());
}

}  // namespace

Fallible<platform::MenuPtr> build_menu(TrayState& state, std::string_view locale, std::string_view active_provider) {
    auto L = [&](std::string_view key) { return label(key, locale); };
    // The id is what the menu handler receives, so it stays the same in both languages while the
    // text varies. The icon pointer refers to menu_icon's static cache and remains valid after the
    // call.
    auto item = [&](std::string id, std::string text, MenuIcon icon, bool enabled = true) {
        return platform::make_menu_item(std::move(id), text, enabled, &menu_icon(icon));
    };

    // Disabled because it serves as a heading and not as a command.
    auto title = TRY(item("tray_title", menu_title(state.version, state.instance, locale), MenuIcon::Application, false));
    auto show = TRY(item("show_window", L("show_window"), MenuIcon::Window));
    auto hide = TRY(item("hide_window", L("hide_window"), MenuIcon::EyeStruck));
    auto new_session = TRY(item("new_session", fmt::format("{}  ({})", L("new_session"), "Ctrl+N"), MenuIcon::BubblePlus));

    std::vector<platform::MenuEntryPtr> session_slots;
    // All slots are made up front, with ids from recent_session:0 to recent_session:4. An id names
    // a position and not a session, so slots can be refilled without changing the menu's
    // structure.
    for (std::size_t i = 0; i < limits::kSessionSlots; ++i)
        session_slots.push_back(TRY(item(fmt::format("recent_session:{}", i), L("no_recent_sessions"), MenuIcon::Bubble, false)));
    auto sessions = TRY(platform::make_submenu(L("recent_sessions_submenu"), true, session_slots));
    give_submenu_icon(sessions, MenuIcon::ClockHistory);

    std::vector<platform::MenuEntryPtr> project_slots;
    for (std::size_t i = 0; i < limits::kProjectSlots; ++i)
        project_slots.push_back(TRY(item(fmt::format("recent_project:{}", i), L("no_recent_projects"), MenuIcon::Folder, false)));
    auto projects = TRY(platform::make_submenu(L("recent_projects_submenu"), true, project_slots));
    give_submenu_icon(projects, MenuIcon::FolderClock);

    std::map<std::string, bool> installed;
    {
        // Copies the map so that the lock is not held during the platform calls below. If the lock
        // is taken, the copy stays empty and each tool counts as installed.
        std::unique_lock lock(state.provider_installed_mu, std::try_to_lock);
        if (lock) installed = state.provider_installed;
    }
    std::map<std::string, platform::MenuEntryPtr> provider_items;
    std::vector<platform::MenuEntryPtr> provider_list;
    for (const auto* tool : core::kAgentTools) {
        const std::string_view id = tool->id;
        auto it = installed.find(std::string(id));
        // Only an explicit false marks a tool as missing; an id absent from the map counts as
        // installed.
        bool is_installed = it == installed.end() || it->second;
        std::string text(provider_display_names(id));
        if (!is_installed) text += L("not_installed_suffix");
        // A tool that is not installed is greyed out and left unchecked, even when it is the
        // active provider.
        auto check = TRY(platform::make_check_item(fmt::format("switch_provider:{}", id), text, is_installed,
                                                   is_installed && id == active_provider));
        // The map finds an entry by tool id later, while the list keeps the order of kAgentTools
        // for display.
        provider_items.emplace(std::string(id), check);
        provider_list.push_back(check);
    }
    auto providers = TRY(platform::make_submenu(L("switch_provider_submenu"), true, provider_list));
    give_submenu_icon(providers, MenuIcon::Robot);

    // Starts as stopped, which is why the running flag is reset when this entry is stored.
    auto status = TRY(item("remote_status_label", L("remote_status_stopped"), MenuIcon::HollowCircle, false));
    auto remote_sep = TRY(platform::make_separator());
    auto remote_start = TRY(item("remote_start", L("remote_start"), MenuIcon::Play));
    auto copy_url = TRY(item("remote_copy_url", L("remote_copy_url"), MenuIcon::Link));
    auto show_qr = TRY(item("remote_show_qr", L("remote_show_qr"), MenuIcon::QrCode));
    // The entry's id and its label key differ.
    auto stop = TRY(item("emergency_stop_remote", L("remote_emergency_stop"), MenuIcon::StopOctagon));
    auto remote = TRY(platform::make_submenu(L("remote_submenu"), true, {status, remote_sep, remote_start, copy_url, show_qr, stop}));
    give_submenu_icon(remote, MenuIcon::Phone);

    auto settings = TRY(item("open_settings", fmt::format("{}  ({})", L("open_settings"), "Ctrl+."), MenuIcon::Gear));
    auto update = TRY(item("check_update", L("check_update"), MenuIcon::UpdateArrow));
    auto data_dir = TRY(item("open_data_dir", L("open_data_dir"), MenuIcon::OpenFolder));
    auto log_dir = TRY(item("open_log_dir", L("open_log_dir"), MenuIcon::Scroll));
    auto restart = TRY(item("restart_app", L("restart_app"), MenuIcon::Restart));
    auto quit = TRY(item("quit", L("quit"), MenuIcon::Power));
    std::vector<platform::MenuEntryPtr> seps;
    // One separator for each gap in the main menu; the remote submenu has its own.
    for (int i = 0; i < 4; ++i) seps.push_back(TRY(platform::make_separator()));
    auto menu = TRY(platform::make_menu({title, seps[0], show, hide, seps[1], new_session, sessions, projects, providers,
                                         remote, seps[2], settings, update, data_dir, log_dir, seps[3], restart, quit}));

    // Stored last, so a failed build leaves the state as it was.
    if (std::unique_lock lock(state.remote_status_mu, std::try_to_lock); lock) {
        state.remote_status_item = status;
        std::unique_lock flag(state.status_icon_mu, std::try_to_lock);
        if (flag) state.status_icon_running = false;
    }
    if (std::unique_lock lock(state.session_slots_mu, std::try_to_lock); lock) state.session_slots = session_slots;
    if (std::unique_lock lock(state.project_slots_mu, std::try_to_lock); lock) state.project_slots = project_slots;
    if (std::unique_lock lock(state.provider_items_mu, std::try_to_lock); lock) state.provider_items = provider_items;
    return menu;
}

}  // namespace tarnlex::tray

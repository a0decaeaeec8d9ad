#pragma once
// The tray icon's state, labels and menu.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// The notification-area icon: its shared state, the menu in two languages, what the menu's
// entries do, the commands that refresh it, and the application restart. It reaches the
// desktop only through platform/tray.h and platform/window.h.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/tray.h"

namespace tarnlex::tray {

// The tray's shared state; each field has its own lock (order: remote_status_item before
// status_icon_running, session_slots before session_ids, project_slots before project_paths,
// tray_icon before locale).
struct TrayState {
    std::string version;
    std::optional<unsigned> instance;

    std::mutex remote_status_mu;
    platform::MenuEntryPtr remote_status_item;
    std::mutex session_slots_mu;
    std::vector<platform::MenuEntryPtr> session_slots;
    std::mutex session_ids_mu;
    std::vector<std::string> session_ids;
    std::mutex project_slots_mu;
    std::vector<platform::MenuEntryPtr> project_slots;
    std::mutex project_paths_mu;
    std::vector<std::string> project_paths;
    std::mutex provider_items_mu;
    std::map<std::string, platform::MenuEntryPtr> provider_items;
    std::mutex provider_installed_mu;
    std::map<std::string, bool> provider_installed;
    std::mutex tray_icon_mu;
    platform::TrayIconPtr tray_icon;
    std::mutex locale_mu;
    std::optional<std::string> locale;
    std::mutex status_icon_mu;
    bool status_icon_running = false;
};

// The registered state, or null before the tray exists (or where it could not be made).
TrayState* tray_state();

// What the tray needs of the application around it; set once before the tray is built.
struct TrayHooks {
    // Ends the application through the shell with this exit code.
    std::function<void(int code)> exit_app;
    // The running instance's data folder, when the application state exists.
    std::function<std::optional<std::filesystem::path>()> data_dir;
    // Stops the phone gateway and waits for it (the emergency stop); unset while the gateway is
    // not part of the application.
    std::function<void()> stop_remote;
    // The phone gateway's port while it runs, none while stopped.
    std::function<std::optional<std::uint16_t>()> remote_port;
};
TrayHooks& tray_hooks();

// Set by restart_app under the watchdog with terminals in the PTY host; exits then skip the
// graceful-exit flag so the watchdog starts the application again.
extern std::atomic<bool> RESTART_REQUESTED;
// Raised by the set-up when the terminal back end is the PTY host.
extern std::atomic<bool> PTY_VIA_RPC;
// Set by restart_app otherwise: the shell replaces the process with a new run of itself.
extern std::atomic<bool> REEXEC_REQUESTED;

// Builds a complete menu for locale with active_provider checked and stores its live parts.
Fallible<platform::MenuPtr> build_menu(TrayState& state, std::string_view locale, std::string_view active_provider);

// Creates the tray icon at start-up: "初始化系统托盘..." to "系统托盘初始化完成", without waiting
// for the session bus. Without a tray host the icon is still made (a host may come later), the
// missing host is logged once when the bus says so, and tray_host_available() stays false.
Fallible<void> create_tray(std::string version, std::optional<unsigned> instance);

// The menu's handler, on the main thread, with the chosen entry's id.
void on_menu_event(const std::string& id);
void show_main_window();
// Rewrites the remote-access entry ("状态：运行中 :8765") and the icon's dot on the main thread,
// and emits "remote:status-tick" with {"running", "port"} at once, from any thread.
void update_remote_status(bool running, std::optional<std::uint16_t> port = std::nullopt);
// The remote-access entry's text.
std::string remote_status_text(bool running, std::optional<std::uint16_t> port, std::string_view locale);

// The front-end's refreshes of the menu (synchronous commands, main thread).
struct RecentSession {
    std::string id, title;
};
struct RecentProject {
    std::string path, name;
};
void update_recent_sessions(const std::vector<RecentSession>& items);
void update_recent_projects(const std::vector<RecentProject>& items);
void check_active_provider_item(std::string_view provider_id);
void update_provider_installed(const std::map<std::string, bool>& statuses);
void update_tooltip(std::string_view text);
Fallible<void> rebuild_menu(std::string_view locale, std::string_view active_provider);

// Ends the process for a restart: handed to the watchdog when supervised with terminals in the
// PTY host, else by replacing this process with the same executable and arguments.
void restart_app();

}  // namespace tarnlex::tray

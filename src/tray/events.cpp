/*
 * Turns the ids of clicked menu entries into actions: showing the window, emitting an event to the
 * interface, opening a folder or calling a hook of the application. Ids with a prefix carry a tool
 * or a slot number, and the number is looked up in the lists kept when the recent slots were
 * filled. Going the other way, a remote status change is first emitted as an event, then drawn on
 * the status entry and the tray icon. The drawing runs on the main thread, whichever thread
 * reports the change.
 */
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/file_logs.h"
#include "core/log.h"
#include "ipc/events.h"
#include "ipc/runtime.h"
#include "platform/main_loop.h"
#include "platform/opener.h"
#include "platform/window.h"
#include "tray/icons.h"
#include "tray/labels.h"
#include "tray/tray.h"

namespace tarnlex::tray {
namespace {

constexpr std::string_view kEventsLogTarget = "tarnlex_lib::tray";
constexpr std::string_view kMain = "main";

// The rest of id after prefix as an unsigned decimal, or none.
std::optional<std::size_t> slot_index(std::string_view id, std::string_view prefix) {
    // The id must start with prefix, which the callers check. "recent_session:2" gives 2, while an
    // empty rest, "2x", "-1" or a number too large for size_t gives none.
    std::string_view rest = id.substr(prefix.size());
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return n;
}

// A slot past the end of the list gives none, as does a busy lock. The value is returned as a
// copy, so it can be used after the lock is gone.
std::optional<std::string> shown_at(std::mutex& mu, const std::vector<std::string>& list, std::size_t n) {
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock || n >= list.size()) return std::nullopt;
    return list[n];
}

std::string current_locale(TrayState& state) {
    std::unique_lock lock(state.locale_mu, std::try_to_lock);
    return lock && state.locale ? *state.locale : "zh-CN";
}

void open_data_dir() {
    std::optional<std::filesystem::path> dir;
    if (auto& hook = tray_hooks().data_dir) dir = hook();
    // Without the application state, the per-user data folder of the application.
    if (!dir) dir = core::app_data_dir();
    if (!dir) {
        core::log::error(kEventsLogTarget, "[tray] 获取数据目录失败: {}", "HOME 未设置");
        return;
    }
    if (auto r = platform::open_folder(*dir); !r) core::log::error(kEventsLogTarget, "[tray] 打开数据目录失败: {}", r.error());
}

void open_log_dir() {
    auto dir = core::log_dir();
    std::error_code ec;
    // Makes the folder openable even before any log was written. A failure is only logged and the
    // opening is still tried.
    std::filesystem::create_directories(dir, ec);
    if (ec) core::log::warn(kEventsLogTarget, "[tray] 创建日志目录失败: {}", ec.message());
    if (auto r = platform::open_folder(dir); !r) core::log::error(kEventsLogTarget, "[tray] 打开日志目录失败: {}", r.error());
}

void emergency_stop() {
    // Stopping waits for the answers in flight, so it runs off the main thread.
    ipc::spawn_blocking([] {
        // Without a hook nothing is stopped, yet the event and the stopped status still go out, so
        // the interface and the tray end up showing the same state.
        if (auto& stop = tray_hooks().stop_remote) stop();
        else core::log::info(kEventsLogTarget, "[tray] 紧急停止：远程访问当前未运行");
        ipc::emit("remote:emergency-stopped", nullptr);
        update_remote_status(false);
    });
}

// Meant for the main thread, which update_remote_status ensures. The status entry and the tray
// icon are handled under separate locks, so a busy or missing one does not keep the other from
// being updated.
void refresh_remote_entry(bool running, std::optional<std::uint16_t> port) {
    TrayState* state = tray_state();
    if (!state) return;
    std::string locale = current_locale(*state);
    if (std::unique_lock lock(state->remote_status_mu, std::try_to_lock); lock && state->remote_status_item) {
        if (auto r = platform::set_entry_text(state->remote_status_item, remote_status_text(running, port, locale)); !r)
            core::log::warn(kEventsLogTarget, "[tray] 更新远程状态菜单文案失败: {}", r.error());
        // status_icon_running remembers the dot last set, so an unchanged state does not set the
        // image again. It is updated only on success, which makes the next refresh retry a failed
        // change.
        if (std::unique_lock flag(state->status_icon_mu, std::try_to_lock); flag && state->status_icon_running != running) {
            auto r = platform::set_entry_icon(state->remote_status_item,
                                              menu_icon(running ? MenuIcon::FilledDot : MenuIcon::HollowCircle));
            if (r) state->status_icon_running = running;
            else core::log::warn(kEventsLogTarget, "[tray] 更新远程状态图标失败: {}", r.error());
        }
    }
    if (std::unique_lock lock(state->tray_icon_mu, std::try_to_lock); lock && state->tray_icon) {
        if (auto r = platform::set_tray_image(state->tray_icon, icon_with_status_dot(running)); !r)
            core::log::warn(kEventsLogTarget, "[tray] 切换托盘图标失败: {}", r.error());
    }
}

void show_then_emit(std::string_view event) {
    // The window comes up first, so what the event opens is visible to the user.
    show_main_window();
    ipc::emit(event, nullptr);
}

}  // namespace

void show_main_window() {
    // Does nothing when the window does not exist. Otherwise it covers a minimized, a hidden and a
    // merely covered window in turn.
    if (!platform::window_exists(kMain)) return;
    platform::unminimize_window(kMain);
    platform::show_window(kMain);
    platform::focus_window(kMain);
}

// Ids with a prefix are tried first, then the fixed names; an unknown id does nothing.
void on_menu_event(const std::string& id) {
    if (id.starts_with("switch_provider:")) {
        std::string tool = id.substr(std::string_view("switch_provider:").size());
        ipc::emit("tray:switch-provider", tool);
        // Moves the mark to the chosen tool at once, without waiting for an answer to the event.
        check_active_provider_item(tool);
        show_main_window();
        return;
    }
    TrayState* state = tray_state();
    if (id.starts_with("recent_session:")) {
        // A valid number ends the handling here even if the slot holds no value. A malformed one
        // falls through to the fixed names, matches none and is ignored.
        if (auto n = slot_index(id, "recent_session:")) {
            if (state) {
                if (auto sid = shown_at(state->session_ids_mu, state->session_ids, *n)) {
                    show_main_window();
                    ipc::emit("tray:activate-session", *sid);
                }
            }
            return;
        }
    }
    if (id.starts_with("recent_project:")) {
        if (auto n = slot_index(id, "recent_project:")) {
            if (state) {
                if (auto path = shown_at(state->project_paths_mu, state->project_paths, *n)) {
                    show_main_window();
                    ipc::emit("tray:open-workspace", *path);
                }
            }
            return;
        }
    }
    // Actions that need the interface raise the window before their event; copying the address and
    // the emergency stop leave it as it is.
    if (id == "show_window") show_main_window();
    else if (id == "hide_window") platform::hide_window(kMain);
    else if (id == "new_session") show_then_emit("tray:new-session");
    else if (id == "remote_start") show_then_emit("tray:start-remote");
    else if (id == "remote_copy_url") ipc::emit("tray:copy-remote-url", nullptr);
    else if (id == "remote_show_qr") show_then_emit("tray:show-remote-qr");
    else if (id == "emergency_stop_remote") emergency_stop();
    else if (id == "open_settings") show_then_emit("tray:open-settings");
    else if (id == "check_update") show_then_emit("tray:check-update");
    else if (id == "open_data_dir") open_data_dir();
    else if (id == "open_log_dir") open_log_dir();
    else if (id == "restart_app") restart_app();
    else if (id == "quit") {
        if (auto& exit = tray_hooks().exit_app) exit(0);
    }
}

std::string remote_status_text(bool running, std::optional<std::uint16_t> port, std::string_view locale) {
    std::string text = running ? label("remote_status_running", locale) : label("remote_status_stopped", locale);
    // Running on port 8080 appends " :8080" to the label. A port given with a stopped state is
    // ignored.
    if (running && port) text += fmt::format(" :{}", *port);
    return text;
}

void update_remote_status(bool running, std::optional<std::uint16_t> port) {
    // Sent on the calling thread and before the tray is looked up, so listeners get it even
    // without a tray. A missing port becomes JSON null.
    ipc::emit("remote:status-tick", nlohmann::json{{"running", running}, {"port", port ? nlohmann::json(*port) : nlohmann::json()}});
    TrayState* state = tray_state();
    if (!state) return;
    if (!platform::on_main_thread()) {
        // GTK is touched on the main thread only.
        platform::post_to_main([running, port] { refresh_remote_entry(running, port); });
        return;
    }
    refresh_remote_entry(running, port);
}

}  // namespace tarnlex::tray

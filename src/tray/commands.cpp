/*
 * Pushes new state into the tray: recent sessions and projects, the provider marks, the tooltip, a
 * rebuilt menu, and the restart request. Without a tray state the update functions do nothing and
 * rebuild_menu fails. Locks are only tried, so a caller never waits for one; an update that meets
 * a busy lock is dropped, not queued. The values kept for the recent slots are what a later menu
 * click looks up by slot number.
 */
#include <cstdlib>

#include "core/say.h"
#include "core/log.h"
#include "core/agent_tools.h"
#include "core/text.h"
#include "tray/icons.h"
#include "tray/labels.h"
#include "tray/tray.h"

namespace tarnlex::tray {

// restart_app sets either RESTART_REQUESTED or REEXEC_REQUESTED before it asks for the exit, and
// reads PTY_VIA_RPC to choose between them.
std::atomic<bool> RESTART_REQUESTED{false};
std::atomic<bool> PTY_VIA_RPC{false};
std::atomic<bool> REEXEC_REQUESTED{false};

namespace {

constexpr std::string_view kCommandsLogTarget = "tarnlex_lib::tray";

// A busy lock and a locale not set yet both fall back to "zh-CN".
std::string menu_locale(TrayState& state) {
    std::unique_lock lock(state.locale_mu, std::try_to_lock);
    return lock && state.locale ? *state.locale : "zh-CN";
}

// Fills slots in order from texts (each with the value kept for its slot); the rest show the
// placeholder, disabled. Failures to change a slot are ignored.
void fill_slots(std::mutex& slots_mu, std::vector<platform::MenuEntryPtr>& slots, std::mutex& kept_mu,
                std::vector<std::string>& kept, const std::vector<std::pair<std::string, std::string>>& texts,
                const std::string& placeholder) {
    std::unique_lock slots_lock(slots_mu, std::try_to_lock);
    if (!slots_lock) return;
    // Both locks are held before anything changes, so the labels and the kept values are replaced
    // together or not at all.
    std::unique_lock kept_lock(kept_mu, std::try_to_lock);
    if (!kept_lock) return;
    kept.clear();
    // With 5 slots and 3 texts, slots 0 to 2 are filled and kept holds 3 values, so slots 3 and 4
    // have nothing to look up. Texts beyond the last slot are ignored.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (i < texts.size()) {
            (void)platform::set_entry_text(slots[i], texts[i].first);
            (void)platform::set_entry_enabled(slots[i], true);
            kept.push_back(texts[i].second);
        } else {
            (void)platform::set_entry_text(slots[i], placeholder);
            (void)platform::set_entry_enabled(slots[i], false);
        }
    }
}

}  // namespace

void update_recent_sessions(const std::vector<RecentSession>& items) {
    TrayState* state = tray_state();
    if (!state) return;
    std::string locale = menu_locale(*state);
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& item : items) texts.emplace_back(session_slot_text(item.title), item.id);
    fill_slots(state->session_slots_mu, state->session_slots, state->session_ids_mu, state->session_ids, texts,
               label("no_recent_sessions", locale));
}

void update_recent_projects(const std::vector<RecentProject>& items) {
    TrayState* state = tray_state();
    if (!state) return;
    std::string locale = menu_locale(*state);
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& item : items) texts.emplace_back(project_slot_text(item.name, item.path), item.path);
    fill_slots(state->project_slots_mu, state->project_slots, state->project_paths_mu, state->project_paths, texts,
               label("no_recent_projects", locale));
}

void check_active_provider_item(std::string_view provider_id) {
    TrayState* state = tray_state();
    if (!state) return;
    std::unique_lock lock(state->provider_items_mu, std::try_to_lock);
    if (!lock) return;
    // Each item is set, not just the chosen one, so the former mark goes away. An id that matches
    // no item clears them all.
    for (auto& [id, item] : state->provider_items) (void)platform::set_entry_checked(item, id == provider_id);
}

void update_provider_installed(const std::map<std::string, bool>& statuses) {
    TrayState* state = tray_state();
    if (!state) return;
    bool changed = false;
    {
        // The block ends this lock before the menu is rebuilt, since build_menu is given the whole
        // state.
        std::unique_lock lock(state->provider_installed_mu, std::try_to_lock);
        if (!lock) return;
        for (const auto& [id, installed] : statuses) {
            auto it = state->provider_installed.find(id);
            // An id seen for the first time counts as a change even when its value is false. Ids
            // absent from statuses keep their old value.
            if (it != state->provider_installed.end() && it->second == installed) continue;
            state->provider_installed[id] = installed;
            changed = true;
        }
    }
    if (!changed) return;
    // The rebuild needs to be told which provider to mark, so the checked item is looked up first.
    // Claude Code is used when none is checked or the items are busy.
    std::string active{core::kClaudeCode};
    if (std::unique_lock lock(state->provider_items_mu, std::try_to_lock); lock) {
        for (auto& [id, item] : state->provider_items)
            if (platform::entry_checked(item)) {
                active = id;
                break;
            }
    }
    if (auto r = rebuild_menu(menu_locale(*state), active); !r)
        core::log::warn(kCommandsLogTarget, "[tray] 重建菜单（Provider 状态变化）失败: {}", r.error());
}

void update_tooltip(std::string_view text) {
    TrayState* state = tray_state();
    if (!state) return;
    std::unique_lock lock(state->tray_icon_mu, std::try_to_lock);
    if (!lock || !state->tray_icon) return;
    if (auto r = platform::set_tray_tooltip(state->tray_icon, text); !r)
        core::log::warn(kCommandsLogTarget, "[tray] 更新托盘 tooltip 失败: {}", r.error());
}

// Builds the new menu before taking the icon lock, so a failed build leaves the shown menu in
// place. Fails without a tray state or icon, or when the icon is busy.
Fallible<void> rebuild_menu(std::string_view locale, std::string_view active_provider) {
    TrayState* state = tray_state();
    if (!state) return std::unexpected(core::say("tray.not_ready", "TrayState 未初始化"));
    auto menu = build_menu(*state, locale, active_provider);
    if (!menu) return std::unexpected(core::say("tray.menu_unbuilt", "构建菜单失败: {cause}", {menu.error()}));
    {
        std::unique_lock lock(state->tray_icon_mu, std::try_to_lock);
        if (!lock) return std::unexpected(core::say("tray.icon_busy", "锁失败: 托盘图标正被占用"));
        if (!state->tray_icon) return std::unexpected(core::say("tray.icon_not_ready", "TrayIcon 未初始化"));
        if (auto r = platform::set_tray_menu(state->tray_icon, *menu); !r)
            return std::unexpected(core::say("tray.menu_unset", "set_menu 失败: {cause}", {r.error()}));
        // Stored only after the menu was accepted, so the kept locale does not run ahead of what
        // is shown. When this lock is busy the old locale stays and the call still succeeds.
        if (std::unique_lock loc(state->locale_mu, std::try_to_lock); loc) state->locale = std::string(locale);
    }
    // Brings the remote entry up to date after the menu is replaced; no port means stopped. It
    // runs after the icon lock is released because update_remote_status may try the same mutex on
    // this thread.
    std::optional<std::uint16_t> port;
    if (auto& hook = tray_hooks().remote_port) port = hook();
    update_remote_status(port.has_value(), port);
    return {};
}

void restart_app() {
    const char* supervised_env = std::getenv("TARNLEX_SUPERVISED");
    // Any valid UTF-8 value counts, even "0" or an empty one; only an unset variable or invalid
    // text means unsupervised.
    bool supervised = supervised_env && core::is_valid_utf8(supervised_env);
    bool rpc = PTY_VIA_RPC.load();
    if (supervised && rpc) {
        core::log::info(kCommandsLogTarget, "[tray] 重启应用：监管中且 PTY 走 RPC，标记 RESTART_REQUESTED 让 watchdog 接管");
        RESTART_REQUESTED.exchange(true);
    } else {
        core::log::info(kCommandsLogTarget, "[tray] 重启应用：使用应用自身的重启 restart (supervised={} rpc={})", supervised, rpc);
        REEXEC_REQUESTED.exchange(true);
    }
    // Comes after the flag is set, so the code that ends the application can already see which
    // restart is wanted. The exit code is 0 either way.
    if (auto& exit = tray_hooks().exit_app) exit(0);
}

}  // namespace tarnlex::tray

/*
 * Creates the tray once per process and publishes its state for tray_state to return. create_tray
 * fills a new state, builds the first menu from it and makes the icon, and sets g_state only after
 * both succeed. Without a session bus it reports success yet leaves g_state null, so callers must
 * check the pointer and not just the result.
 */
#include "core/agent_tools.h"
#include "core/file_logs.h"
#include "core/log.h"
#include "tray/icons.h"
#include "tray/labels.h"
#include "tray/tray.h"

namespace tarnlex::tray {
namespace {

constexpr std::string_view kSetupLogTarget = "tarnlex_lib::tray";
TrayState* g_state = nullptr;

}  // namespace

TrayState* tray_state() { return g_state; }

TrayHooks& tray_hooks() {
    static TrayHooks hooks;
    return hooks;
}

Fallible<void> create_tray(std::string version, std::optional<unsigned> instance) {
    // A repeated call succeeds and ignores its arguments.
    if (g_state) return {};
    core::startup_log("初始化系统托盘...");
    if (!platform::session_bus_configured()) {
        core::startup_log("没有 D-Bus 会话总线：不创建系统托盘，窗口保持可见，「隐藏到托盘」改为最小化");
        core::log::warn(kSetupLogTarget, "[tray] 没有 D-Bus 会话总线：不创建系统托盘");
        return {};
    }
    // The state lives for the process, as the tray icon does.
    auto* state = new TrayState;
    state->version = std::move(version);
    state->instance = instance;
    // Filled before build_menu, which reads this map to enable the provider entries.
    for (const auto* tool : core::kAgentTools) state->provider_installed[std::string(tool->id)] = true;
    auto menu = TRY(build_menu(*state, "zh-CN", core::kClaudeCode));
    auto icon = TRY(platform::create_tray_icon({"main-tray", tooltip_text(instance), icon_with_status_dot(false), menu,
                                                [](const std::string& id) { on_menu_event(id); }, [] {
                                                    core::startup_log("桌面没有系统托盘宿主（StatusNotifierWatcher）：托盘暂不可见，窗口保持可见，「隐藏到托盘」改为最小化");
                                                    core::log::warn(kSetupLogTarget, "[tray] 没有托盘宿主（StatusNotifierWatcher），托盘图标暂不可见");
                                                }}));
    // Written without locks, as tray_state does not return this object until g_state is set.
    state->tray_icon = icon;
    state->locale = "zh-CN";
    g_state = state;
    core::startup_log("系统托盘初始化完成");
    core::log::info(kSetupLogTarget, "系统托盘初始化完成");
    return {};
}

}  // namespace tarnlex::tray

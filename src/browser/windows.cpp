/*
 * Holds the process's one BrowserWindows provider behind a mutex and words the notice for a web
 * engine upgraded on disk while a route still runs the old one.
 */
#include "browser/windows.h"

#include <fmt/format.h>
#include <mutex>

#include "browser/routes.h"
#include "platform/chromium.h"

namespace tarnlex::browser {
namespace {

std::mutex g_windows_mu;
std::shared_ptr<BrowserWindows> g_windows;

}  // namespace

void set_browser_windows(std::shared_ptr<BrowserWindows> windows) {
    std::lock_guard lock(g_windows_mu);
    g_windows = std::move(windows);
}

// Hands out a shared owner, so a caller's windows outlive a replacement by another thread; null
// until set.
std::shared_ptr<BrowserWindows> browser_windows() {
    std::lock_guard lock(g_windows_mu);
    return g_windows;
}

std::string runtime_upgrade_notice(const std::optional<std::string>& from, const std::optional<std::string>& to) {
    return fmt::format("WebView2 运行时已在本次运行期间从 {} 升级到 {}。此时新建窗口会让整个应用卡死（连托盘退出都会失效），请重启应用后再试。",
                       from.value_or("?"), to.value_or("?"));
}

std::optional<std::string> runtime_change_notice(Route route) {
    auto running = Routes::instance().version(route);
    auto installed = platform::installed_chromium_version();
    if (!running || !installed) return std::nullopt;
    // Only the installed version is reduced here; the comparison needs the route's version in the
    // same core form.
    auto now = chromium_version_core(*installed);
    if (*running == now) return std::nullopt;
    return runtime_upgrade_notice(*running, now);
}

}  // namespace tarnlex::browser

#include "shell/browser_setup.h"

#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <future>
#include <unistd.h>

#include "browser/labels.h"
#include "browser/page.h"
#include "browser/routes.h"
#include "browser/site_devices.h"
#include "browser/tab_pictures.h"
#include "browser/tabs.h"
#include "browser/tunnels.h"
#include "browser/views.h"
#include "core/file_logs.h"
#include "database/settings.h"
#include "proxies/network_proxy.h"
#include "ipc/dispatcher.h"
#include "ipc/gate.h"
#include "mcp_host/page_wait.h"
#include "platform/automation.h"
#include "platform/main_loop.h"
#include "platform/window.h"
#include "sessions/session_store.h"
#include "shell/browser_windows.h"
#include "shell/shell.h"
#include "ssh/pool.h"

namespace tarnlex::shell {
namespace {

// Tabs in the window layer: the host window is a window of the application's own; each shown
// tab's page is painted by a surface over its web view (browser/tab_pictures.h).
class WindowSurfaces : public browser::TabSurfaces {
public:
    bool host_exists() override {
        return platform::call_on_main([this] {
            bool exists = platform::window_exists(browser::kHostWindowLabel);
            if (exists && !hooked_.exchange(true)) {
                platform::add_window_event_handler(browser::kHostWindowLabel, [this](const platform::WindowEvent& e, bool&) {
                    if (e.kind != platform::WindowEventKind::Destroyed) return;
                    hooked_ = false;
                    browser::on_host_destroyed();
                });
            }
            return exists;
        });
    }
    std::optional<browser::HostSize> host_size(std::string* error) override {
        return platform::call_on_main([error]() -> std::optional<browser::HostSize> {
            auto rect = platform::inner_rect(browser::kHostWindowLabel);
            if (!rect) {
                *error = "window not found";
                return std::nullopt;
            }
            return browser::HostSize{double(rect->width), double(rect->height),
                                     platform::scale_factor(browser::kHostWindowLabel).value_or(1.0)};
        });
    }
    void place(std::string_view label, const browser::TabBounds& bounds, bool focus) override {
        std::string ignored;
        browser::place_tab_picture(std::string(label), bounds, focus, browser::is_parked(bounds) ? std::nullopt : host_size(&ignored));
    }
    void forget(std::string_view label) override { browser::drop_tab_picture(std::string(label)); }
    void hide_host() override {
        platform::post_to_main([] { platform::hide_window(browser::kHostWindowLabel); });
    }
    void close_host() override {
        platform::post_to_main([] {
            if (platform::window_exists(browser::kHostWindowLabel)) platform::destroy_window(browser::kHostWindowLabel);
        });
    }
    void close_menu() override {
        platform::post_to_main([] {
            if (platform::window_exists(browser::kMenuWindowLabel)) platform::hide_window(browser::kMenuWindowLabel);
        });
    }
    // No stacking below another window here: the host is shown without focus and the main
    // window is raised over it.
    void park_host_behind_main(bool reposition) override {
        platform::post_to_main([reposition] {
            const auto host = browser::kHostWindowLabel, main = browser::kMainWindowLabel;
            if (!platform::window_exists(host) || !platform::window_exists(main) || platform::is_maximized(host)) return;
            if (reposition) {
                auto monitor = platform::current_monitor(host);
                auto rect = platform::inner_rect(host);
                if (monitor && rect) {
                    auto work = monitor->work_area.value_or(monitor->area);
                    int inset = static_cast<int>(std::lround(3 * monitor->scale));
                    platform::set_outer_position(host, std::max(work.x, work.x + work.width - (rect->width + inset)), work.y + inset);
                }
            }
            platform::show_window(host);
            platform::focus_window(main);
        });
    }
private:
    std::atomic<bool> hooked_{false};
};

}  // namespace

void install_browser(ipc::Dispatcher& dispatcher, std::uint32_t instance, std::shared_ptr<ssh::SshConnectionPool> pool,
                     std::shared_ptr<database::Database> db) {
    browser::RouteSettings settings;
    settings.data_root = core::app_data_dir().value_or(std::filesystem::temp_directory_path());
    settings.instance = static_cast<std::uint16_t>(instance);
    // Chromium's sandbox cannot run as root; only a test run under the automation switch (a root
    // container) starts its tabs without it.
    settings.no_sandbox = ::geteuid() == 0 && platform::automation_allowed();
    browser::Routes::instance().configure(std::move(settings));
    if (auto cache = core::app_cache_dir()) browser::set_screenshot_root(*cache);
    browser::set_tab_surfaces(std::make_shared<WindowSurfaces>());
    install_browser_windows(db);
    static std::shared_ptr<ssh::SshConnectionPool> tunnel_pool = std::move(pool);
    browser::set_tunnel_pool(tunnel_pool.get());
    browser::install_tab_handlers();
    // Proxied tabs use the outbound proxy's host and port, never its credentials.
    browser::set_proxy_server_source([db]() -> std::optional<std::string> {
        if (!db) return std::nullopt;
        auto all = database::get_all_settings(*db, db->read());
        if (!all) return std::nullopt;
        auto proxy = proxies::read_proxy_settings(*all);
        return fmt::format("http://{}:{}", proxy.host, proxy.port);
    });
    // The device guesses read the remembered sites and the owner session's project.
    browser::set_device_guess_sources({db, [db](const std::string& session_id) -> std::optional<std::filesystem::path> {
                                           if (!db) return std::nullopt;
                                           auto session = sessions::get_session(*db, session_id);
                                           if (!session || !*session || !(*session)->project_path) return std::nullopt;
                                           return std::filesystem::path(*(*session)->project_path);
                                       }});
    // A tab page's call goes through the gate as a browser page's, under the tab's label.
    browser::set_embed_call_handler([&dispatcher](const std::string& label, const std::string& command, const nlohmann::json& args) {
        ipc::Responder responder(command, [](ipc::Reply) {});
        ipc::deliver(dispatcher, ipc::Call{command, args, {label, "", ipc::ViewKind::browser_page}, std::move(responder)});
    });
    // An agent's wait for its new tab ends before the routes do, and none looks on after the exit.
    shell_services().exit_cleanups.push_back(mcp_host::end_page_waits);
    // The views' own ends are not reported then: their handlers would reach into a process
    // that is going.
    shell_services().exit_cleanups.push_back([] {
        browser::forget_views();
        browser::Routes::instance().stop_all();
    });
}

}  // namespace tarnlex::shell

#include "shell/browser_windows.h"

#include <cmath>
#include <cstdint>
#include <fmt/format.h>

#include "browser/downloads.h"
#include "browser/labels.h"
#include "browser/proxy_route.h"
#include "browser/tab_menu.h"
#include "browser/windows.h"
#include "platform/uri_schemes.h"
#include "platform/webview_runtime.h"
#include "platform/main_loop.h"
#include "platform/window.h"
#include "shell/limits.h"

namespace tarnlex::shell {
namespace {

// The showings of the tab menu so far (main thread): a focus loss is judged only within the
// showing it happened in.
std::uint64_t g_menu_showings = 0;

std::string app_page(std::string_view page) { return fmt::format("{}/{}", platform::kAppOrigin, page); }

class ShellBrowserWindows : public browser::BrowserWindows {
public:
    bool exists(std::string_view label) override {
        return platform::call_on_main([label = std::string(label)] { return platform::window_exists(label); });
    }
    std::optional<std::string> runtime_notice() override {
        auto state = platform::webview_runtime_state();
        if (!state.changed) return std::nullopt;
        return browser::runtime_upgrade_notice(state.baseline_version, state.current_version);
    }
    Fallible<void> create_menu_window() override {
        return platform::call_on_main([]() -> Fallible<void> {
            const std::string menu(browser::kMenuWindowLabel);
            platform::WindowOptions o;
            o.label = menu;
            o.url = app_page("index.html#/extmenu");
            o.own_origin = std::string(platform::kAppOrigin);
            o.width = 480;
            o.height = 760;
            o.center = false;
            o.visible = false;
            o.decorations = false;
            o.transparent = true;
            // Sized by its page at each showing: GTK holds a window the user cannot resize at its
            // first size, which would leave a transparent 480 × 760 pane over the desktop.
            o.resizable = true;
            o.skip_taskbar = true;
            o.focus_on_show = false;
            if (platform::window_exists(browser::kHostWindowLabel)) o.transient_for = std::string(browser::kHostWindowLabel);
            TRY(platform::create_window(o));
            // A click anywhere else takes the focus from the menu, which closes it. Only a loss that
            // lasts closes it, and the server says whether it did: on a busy machine the focus
            // events of a showing are read late, so GTK's record of the focus lags it. The close
            // of one showing loses the focus too; a showing after it is not judged by that loss.
            platform::add_window_event_handler(menu, [menu](const platform::WindowEvent& e, bool&) {
                if (e.kind != platform::WindowEventKind::Focused || e.focused) return;
                platform::run_after(limits::kMenuFocusSettle, [menu, showing = g_menu_showings] {
                    if (showing == g_menu_showings && !platform::holds_keyboard_focus(menu)) browser::tab_menu_closed();
                });
            });
            return {};
        });
    }
    Fallible<void> create_preview_window(const browser::PreviewWindowSpec& spec) override {
        return platform::call_on_main([spec]() -> Fallible<void> {
            platform::WindowOptions o;
            o.label = spec.label;
            o.title = spec.title;
            o.url = app_page(spec.page);
            o.own_origin = std::string(platform::kAppOrigin);
            o.width = spec.width;
            o.height = spec.height;
            o.min_width = spec.min_width;
            o.min_height = spec.min_height;
            o.x = static_cast<int>(std::lround(spec.x));
            o.y = static_cast<int>(std::lround(spec.y));
            o.center = false;
            // The window manager's frame moves and closes it: the page draws no controls of its own.
            o.keep_above = spec.always_on_top;
            o.downloads = browser::window_download_hooks(spec.label);
            return platform::create_window(o);
        });
    }
    Fallible<void> download(std::string_view label, const std::string& url) override {
        return platform::call_on_main([label = std::string(label), url]() -> Fallible<void> {
            if (!platform::download_uri(label, url)) return std::unexpected(std::string("window not found"));
            return {};
        });
    }
    Fallible<void> set_size(std::string_view label, double width, double height) override {
        return platform::call_on_main([label = std::string(label), width, height]() -> Fallible<void> {
            if (!platform::window_exists(label)) return std::unexpected(std::string("window not found"));
            platform::set_logical_size(label, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
            return {};
        });
    }
    Fallible<void> set_position(std::string_view label, double x, double y) override {
        return platform::call_on_main([label = std::string(label), x, y]() -> Fallible<void> {
            if (!platform::window_exists(label)) return std::unexpected(std::string("window not found"));
            const double scale = platform::scale_factor(label).value_or(1.0);
            platform::set_outer_position(label, static_cast<int>(std::lround(x * scale)), static_cast<int>(std::lround(y * scale)));
            return {};
        });
    }
    Fallible<void> show(std::string_view label) override {
        return platform::call_on_main([label = std::string(label)]() -> Fallible<void> {
            if (!platform::window_exists(label)) return std::unexpected(std::string("window not found"));
            if (label == browser::kMenuWindowLabel) ++g_menu_showings;
            platform::show_window(label);
            return {};
        });
    }
    void focus(std::string_view label) override {
        platform::call_on_main([label = std::string(label)] { platform::focus_window(label); });
    }
    void hide(std::string_view label) override {
        platform::call_on_main([label = std::string(label)] { platform::hide_window(label); });
    }
    std::optional<bool> visible(std::string_view label) override {
        return platform::call_on_main([label = std::string(label)]() -> std::optional<bool> {
            if (!platform::window_exists(label)) return std::nullopt;
            return platform::is_visible(label);
        });
    }
    Fallible<browser::HostSize> inner_size(std::string_view label) override {
        return platform::call_on_main([label = std::string(label)]() -> Fallible<browser::HostSize> {
            auto rect = platform::inner_rect(label);
            if (!rect) return std::unexpected(std::string("window not found"));
            return browser::HostSize{double(rect->width), double(rect->height), platform::scale_factor(label).value_or(1.0)};
        });
    }
};

}  // namespace

void install_browser_windows(std::shared_ptr<database::Database> db) {
    browser::set_browser_windows(std::make_shared<ShellBrowserWindows>());
    browser::set_proxy_sources({std::move(db), {}, {}});
}

}  // namespace tarnlex::shell

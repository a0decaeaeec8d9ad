#pragma once
// The application windows the browser opens itself: the tab menu window `preview-ext-menu` and
// the local preview windows `preview-*`. The desktop shell provides the real ones; tests a fake.
// Every call may come from any thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/route_plan.h"
#include "browser/surfaces.h"
#include "core/error.h"

namespace tarnlex::browser {

struct PreviewWindowSpec {
    std::string label;
    std::string title;
    std::string page;  // the application page, "index.html#/preview?url=…"
    double width = 0, height = 0, x = 0, y = 0, min_width = 0, min_height = 0;
    bool always_on_top = false;
};

class BrowserWindows {
public:
    virtual ~BrowserWindows() = default;
    virtual bool exists(std::string_view label) = 0;
    // The web engine was upgraded while the application runs: the notice; new windows then hang.
    virtual std::optional<std::string> runtime_notice() = 0;
    // The menu page in a hidden, undecorated, transparent window owned by the host window when
    // that exists; losing the focus closes the menu (`tab_menu_closed`).
    virtual Fallible<void> create_menu_window() = 0;
    // Its downloads go through the watcher's hooks (`window_download_hooks`).
    virtual Fallible<void> create_preview_window(const PreviewWindowSpec& spec) = 0;
    // Downloads url in the window's web view, through its download hooks.
    virtual Fallible<void> download(std::string_view label, const std::string& url) = 0;
    // Logical pixels.
    virtual Fallible<void> set_size(std::string_view label, double width, double height) = 0;
    virtual Fallible<void> set_position(std::string_view label, double x, double y) = 0;
    virtual Fallible<void> show(std::string_view label) = 0;
    virtual void focus(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    // None when the question cannot be answered.
    virtual std::optional<bool> visible(std::string_view label) = 0;
    // The inner size in physical pixels and the scale factor.
    virtual Fallible<HostSize> inner_size(std::string_view label) = 0;
};

void set_browser_windows(std::shared_ptr<BrowserWindows> windows);
std::shared_ptr<BrowserWindows> browser_windows();

// The notice of a web engine upgraded during the run, naming both versions ("?" when unknown).
std::string runtime_upgrade_notice(const std::optional<std::string>& from, const std::optional<std::string>& to);

// The route's browser was upgraded on disk since it started: the notice.
std::optional<std::string> runtime_change_notice(Route route);

}  // namespace tarnlex::browser

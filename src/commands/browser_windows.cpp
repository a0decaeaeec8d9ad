// The embedded browser's window commands: design mode, local preview windows, the DevTools
// self-test, the tab context menu and pictures of a link's page. Bodies live in src/browser/.
#include "browser/design_mode.h"
#include "browser/previews.h"
#include "browser/tab_menu.h"
#include "commands/groups.h"
#include "commands/reply_records.h"
#include "ipc/registrar.h"

namespace tarnlex::commands {

// Start, stop and capture are told their tab by a label argument, while the pick takes it from the
// view that made the call.
void register_browser_design_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.sync("browser_design_mode_start", args(str("label")), [](const std::string& label) { return browser::design_mode_start(label); });
    reg.sync("browser_design_mode_stop", args(str("label")), [](const std::string& label) { return browser::design_mode_stop(label); });
    // The four f64 numbers are required and share a type, so their order must stay x, y, width,
    // height down to design_capture. A missing dpr is passed on as an empty optional.
    reg.async("browser_design_capture", args(str("label"), f64("x"), f64("y"), f64("width"), f64("height"), opt_f64("dpr")),
              [](const std::string& label, double x, double y, double width, double height, std::optional<double> dpr) {
                  return browser::design_capture(label, x, y, width, height, dpr);
              });
    // view() hands over the calling view, and its label names the tab. The payload therefore needs
    // no label, and the string is passed on as it came, without being decoded here.
    reg.sync("embed_design_pick", args(str("payload"), view()),
             [](const std::string& payload, const ipc::CallingView& v) { return browser::design_pick(v.label, payload); });
}

void register_browser_preview_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("embed_spike", args(), [] { return browser::embed_spike(); });
    // The lambda's parameters follow the args list, where alwaysOnTop stands before the two
    // minimum sizes.
    reg.async("open_local_preview_window",
              args(str("label"), str("targetUrl"), f64("width"), f64("height"), f64("x"), f64("y"), boolean("alwaysOnTop"),
                   f64("minWidth"), f64("minHeight")),
              [](std::string label, std::string url, double width, double height, double x, double y, bool on_top, double min_width,
                 double min_height) {
                  // Here on_top goes last, after the minimum sizes, because the braces follow the
                  // member order of the target type and not the argument order. A new field has to
                  // be placed correctly in both lists.
                  return browser::open_local_preview_window(
                      {std::move(label), std::move(url), width, height, x, y, min_width, min_height, on_top});
              });
    // As with the design pick, the label comes from the calling view, so the caller sends just the
    // URL.
    reg.async("browser_preview_download", args(str("url"), view()),
              [](const std::string& url, const ipc::CallingView& v) { return browser::preview_download(v.label, url); });
}

void register_browser_tab_menu_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // The payload is decoded into a TabMenuPayload before the lambda runs, so open_tab_menu works
    // with typed fields and not raw JSON.
    reg.async("browser_tab_menu", args(record<browser::TabMenuPayload>("payload", "TabMenuPayload")),
              [](const browser::TabMenuPayload& payload) { return browser::open_tab_menu(payload); });
    reg.async("browser_tab_menu_prewarm", args(), [] { return browser::ensure_tab_menu_window(); });
    // Takes no arguments: the payload it returns is held on the browser side, not sent again by
    // the caller.
    reg.sync("browser_tab_menu_payload", args(), [] { return browser::pending_tab_menu(); });
    reg.sync("browser_tab_menu_show", args(f64("x"), f64("y"), f64("width"), f64("height")),
             [](double x, double y, double width, double height) { return browser::show_tab_menu(x, y, width, height); });
    // A missing focusHost counts as false, so a caller that wants the host focused must send true.
    // The lambda returns nothing, so the caller gets no result value.
    reg.sync("browser_tab_menu_close", args(opt_bool("focusHost")),
             [](std::optional<bool> focus_host) { browser::close_tab_menu(focus_host.value_or(false)); });
}

void register_browser_capture_command(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("capture_url_screenshot", args(str("url")), [](const std::string& url) { return browser::capture_url_screenshot(url); });
}

}  // namespace tarnlex::commands

// The embedded browser's commands: evaluation and navigation in a page, the return channel,
// screenshots, page automation (input, readouts, extraction, dialogs, storage, cookies,
// recording), tabs and the host window. Bodies live in src/browser/.
#include "browser/devtools.h"
#include "browser/downloads.h"
#include "browser/errors.h"
#include "browser/extract.h"
#include "browser/keyboard.h"
#include "browser/labels.h"
#include "browser/mock.h"
#include "browser/page.h"
#include "browser/page_state.h"
#include "browser/pointer.h"
#include "browser/readout.h"
#include "browser/recording.h"
#include "browser/tabs.h"
#include "browser/uploads.h"
#include "commands/groups.h"
#include "core/say.h"
#include "ipc/registrar.h"
#include "platform/main_loop.h"
#include "platform/window.h"

namespace tarnlex::commands {
namespace {

using Json = nlohmann::json;

// A failed page operation goes to the diagnostics ring under its command and label.
template <class T>
Fallible<T> noted(std::string_view command, const std::string& label, Fallible<T> result) {
    // The page operation has already run when this is entered, because its result is an argument,
    // so only its outcome is handled here. The label is wrapped since record_if_error takes an
    // optional one. The result comes back to the caller, so recording an error does not swallow
    // it.
    return browser::record_if_error(command, std::optional<std::string>(label), result);
}

}  // namespace

// Registers the commands that act inside a page. Most name the page by label, run one browser
// operation and pass its result through noted, so the string given to noted should match the
// registered name or failures are filed under the wrong command. Operations that wait on the page
// are async to stay off the main thread. Several groups are added by helper functions in between,
// on the same registrar.
void register_browser_page_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using OptStr = std::optional<std::string>;
    reg.sync("browser_eval", args(str("label"), str("script")), [](const std::string& label, const std::string& script) -> Fallible<void> {
        // Running script is limited to labels that check_preview_label accepts. It returns a
        // reason when it refuses and nothing when the label is fine, so a filled optional is the
        // error case.
        if (auto refused = browser::check_preview_label(label)) return std::unexpected(*refused);
        return browser::eval_in_target(label, script);
    });
    reg.sync("browser_navigate", args(str("label"), str("url")),
             [](const std::string& label, const std::string& url) { return browser::navigate(label, url); });
    reg.sync("browser_list_windows", args(), [] {
        auto labels = platform::window_labels();
        // Tab views are not in the platform's window list, so their labels are appended after it.
        // The result is one flat list, windows first, with no mark of which kind a label is and no
        // removal of duplicates.
        for (auto& l : browser::tab_view_labels()) labels.push_back(std::move(l));
        return labels;
    });
    reg.sync("browser_toggle_devtools", args(window()), [](const ipc::CallingWindow& w) -> Fallible<void> {
        // The window is the one the call came from, not one named in the arguments. A false return
        // is reported as a missing window, with its label in the message.
        if (!platform::toggle_inspector(w.label)) return std::unexpected(core::say("browser.window_missing", "窗口不存在: {label}", {w.label}));
        return {};
    });
    reg.async("browser_eval_result", args(str("label"), str("expression"), opt_u64("timeoutMs")),
              [](const std::string& label, const std::string& expression, std::optional<std::uint64_t>) -> Fallible<nlohmann::json> {
                  // timeoutMs is accepted but the request's own limit applies.
                  auto text = TRY(browser::eval_result(label, expression));
                  // The json constructor wraps a value and does not parse it: a std::string
                  // holding [1] would go back as the string "[1]", not as an array with one
                  // element.
                  return nlohmann::json(text);
              });
    reg.sync("embed_driver_report", args(str("id"), str("payload"), view()),
             [](const std::string&, const std::string& payload, const ipc::CallingView& v) {
                 // The id argument is decoded but not used. The report is filed under the label of
                 // the calling view, which the registrar supplies, so the sender does not choose
                 // which page it reports for.
                 return browser::driver_report(v.label, payload);
             });
    register_browser_design_commands(reg);
    reg.async("browser_screenshot", args(str("label"), opt_bool("fullPage")),
              [](const std::string& label, std::optional<bool> full_page) -> Fallible<std::string> {
                  // The label is checked as for browser_eval. A refusal returns before
                  // record_if_error is reached, so refused labels leave no entry in the
                  // diagnostics ring; a screenshot that fails afterwards does.
                  if (auto refused = browser::check_preview_label(label)) return std::unexpected(*refused);
                  auto shot = browser::screenshot(label, full_page.value_or(false));
                  return browser::record_if_error("browser_screenshot", OptStr(label), shot);
              });
    reg.async("browser_snapshot", args(str("label")),
              [](const std::string& label) { return noted("browser_snapshot", label, browser::snapshot(label)); });
    reg.async("browser_console", args(str("label")),
              [](const std::string& label) { return noted("browser_console", label, browser::console_entries(label)); });
    reg.async("browser_network", args(str("label")),
              [](const std::string& label) { return noted("browser_network", label, browser::network_entries(label)); });
    // The selector is passed on untouched, and finding the element is up to browser::click.
    // browser_click_at and browser_tap below take a point instead, with both coordinates required.
    reg.async("browser_click", args(str("label"), str("selector")), [](const std::string& label, const std::string& selector) {
        return noted("browser_click", label, browser::click(label, selector));
    });
    reg.async("browser_type", args(str("label"), str("selector"), str("text")),
              [](const std::string& label, const std::string& selector, const std::string& text) {
                  return noted("browser_type", label, browser::type_text(label, selector, text));
              });
    reg.async("browser_click_at", args(str("label"), f64("x"), f64("y")),
              [](const std::string& label, double x, double y) { return noted("browser_click_at", label, browser::click_at(label, x, y)); });
    reg.async("browser_tap", args(str("label"), f64("x"), f64("y")),
              [](const std::string& label, double x, double y) { return noted("browser_tap", label, browser::tap(label, x, y)); });
    register_browser_device_commands(reg);
    reg.async("browser_wait_for", args(str("label"), opt_str("selector"), opt_str("state"), opt_str("urlContains"), opt_u64("timeoutMs")),
              [](const std::string& label, OptStr selector, OptStr state, OptStr url, std::optional<std::uint64_t> timeout) {
                  // The braces fill the wait options by position as selector, state, URL part and
                  // timeout. The first three share one type, so a changed order would compile and
                  // wait for the wrong thing. Since all four are optional, a call with only a
                  // label also gets here.
                  return noted("browser_wait_for", label, browser::wait_for(label, {selector, state, url, timeout}));
              });
    reg.async("browser_scroll", args(str("label"), opt_str("selector"), opt_bool("toBottom"), opt_f64("x"), opt_f64("y")),
              [](const std::string& label, OptStr selector, std::optional<bool> bottom, std::optional<double> x, std::optional<double> y) {
                  // Comparing the optional with true folds absent and false into false. x and y
                  // stay optional, so the callee can tell a missing offset from an offset of 0.
                  return noted("browser_scroll", label, browser::scroll(label, {selector, bottom == true, x, y}));
              });
    reg.async("browser_press_key", args(str("label"), str("key")),
              [](const std::string& label, const std::string& key) { return noted("browser_press_key", label, browser::press_key(label, key)); });
    reg.async("browser_hover", args(str("label"), str("selector")),
              [](const std::string& label, const std::string& selector) { return noted("browser_hover", label, browser::hover(label, selector)); });
    reg.async("browser_select", args(str("label"), str("selector"), str("value")),
              [](const std::string& label, const std::string& selector, const std::string& value) {
                  return noted("browser_select", label, browser::select_value(label, selector, value));
              });
    reg.async("browser_handle_dialog", args(str("label"), boolean("accept"), opt_str("promptText")),
              [](const std::string& label, bool accept, OptStr prompt) {
                  // Accepting or dismissing must be stated, while the prompt text may be left out.
                  // It stays optional so that "no text given" is distinct from an empty answer.
                  return noted("browser_handle_dialog", label, browser::handle_dialog(label, accept, prompt));
              });
    reg.async("browser_upload", args(str("label"), str("selector"), strs("files")),
              [](const std::string& label, const std::string& selector, const Strings& files) {
                  return noted("browser_upload", label, browser::upload(label, selector, files));
              });
    reg.async("browser_find_file_inputs", args(str("label")),
              [](const std::string& label) { return noted("browser_find_file_inputs", label, browser::find_file_inputs(label)); });
    reg.async("browser_upload_by_click", args(str("label"), str("clickSelector"), strs("files")),
              [](const std::string& label, const std::string& selector, const Strings& files) {
                  // Here the selector names the element to click rather than a file input, which
                  // is the difference from browser_upload; the files are passed the same way.
                  return noted("browser_upload_by_click", label, browser::upload_by_click(label, selector, files));
              });
    reg.async("browser_paste_file", args(str("label"), str("selector"), strs("files"), opt_str("mode")),
              [](const std::string& label, const std::string& selector, const Strings& files, OptStr mode) {
                  return noted("browser_paste_file", label, browser::paste_file(label, selector, files, mode));
              });
    reg.async("browser_download", args(str("label"), opt_str("selector"), opt_str("url"), opt_str("dir"), opt_u64("timeoutMs")),
              [](const std::string& label, OptStr selector, OptStr url, OptStr dir, std::optional<std::uint64_t> timeout) {
                  // Filled by position again: selector, url, dir, timeout. The lambda does not
                  // demand a selector or a url, so a call with neither is for browser::download to
                  // judge.
                  return noted("browser_download", label, browser::download(label, {selector, url, dir, timeout}));
              });
    reg.async("browser_get_cookies", args(str("label"), opt_strs("urls")), [](const std::string& label, std::optional<Strings> urls) {
        // A missing url list and an empty one stay different values here: the first arrives as
        // nullopt, the second as a list with no elements.
        return noted("browser_get_cookies", label, browser::get_cookies(label, urls));
    });
    reg.async("browser_set_cookies", args(str("label"), values("cookies")), [](const std::string& label, const Values& cookies) {
        return noted("browser_set_cookies", label, browser::set_cookies(label, cookies));
    });
    reg.async("browser_storage_get", args(str("label"), opt_str("kind")),
              [](const std::string& label, OptStr kind) { return noted("browser_storage_get", label, browser::storage_get(label, kind)); });
    reg.async("browser_storage_set", args(str("label"), json_value("items"), opt_str("kind"), opt_bool("clear")),
              [](const std::string& label, const Json& items, OptStr kind, std::optional<bool> clear) {
                  // Existing entries are to be cleared only on an explicit true; leaving "clear"
                  // out is the same as sending false. The items are taken as raw JSON, so their
                  // shape is not checked by the parameter list.
                  return noted("browser_storage_set", label, browser::storage_set(label, items, kind, clear == true));
              });
    reg.async("browser_extract", args(str("label"), values("fields"), opt_str("container"), opt_u64("limit")),
              [](const std::string& label, const Values& fields, OptStr container, std::optional<std::uint64_t> limit) {
                  // The field descriptions arrive as raw JSON values, and container and limit are
                  // passed on as optionals, so no default limit is set at this level.
                  return noted("browser_extract", label, browser::extract(label, fields, container, limit));
              });
    reg.async("browser_extract_table", args(str("label"), opt_str("selector")), [](const std::string& label, OptStr selector) {
        return noted("browser_extract_table", label, browser::extract_table(label, selector));
    });
    reg.async("browser_network_mock", args(str("label"), values("rules"), opt_bool("enabled")),
              [](const std::string& label, const Values& rules, std::optional<bool> enabled) {
                  // "enabled" keeps its three states, true, false and absent, unlike the flags
                  // above that are folded to false, so the callee can see when the caller left it
                  // out.
                  return noted("browser_network_mock", label, browser::network_mock(label, rules, enabled));
              });
}

// Registers recording, assertion and tab commands. The first group acts on a page label and mostly
// goes through noted; the tab commands use "childLabel" and return the browser's result directly.
// As in the page commands, helper functions add further commands to the same registrar along the
// way.
void register_browser_tab_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.sync("browser_recording_get", args(str("label")),
             [](const std::string& label) { return noted("browser_recording_get", label, browser::recording_get(label)); });
    reg.sync("browser_recording_clear", args(str("label")),
             [](const std::string& label) { return noted("browser_recording_clear", label, browser::recording_clear(label)); });
    reg.async("browser_recording_replay", args(str("label"), opt_values("actions"), opt_u64("delayMs")),
              [](const std::string& label, std::optional<Values> actions, std::optional<std::uint64_t> delay) {
                  // The action list is optional and is moved on, since the lambda owns its copy. A
                  // call without it reaches recording_replay as nullopt, which is different from
                  // an empty list of actions.
                  return noted("browser_recording_replay", label, browser::recording_replay(label, std::move(actions), delay));
              });
    reg.async("browser_assert", args(str("label"), values("assertions")), [](const std::string& label, const Values& assertions) {
        return noted("browser_assert", label, browser::assert_page(label, assertions));
    });
    reg.async("browser_list_frames", args(str("label")),
              [](const std::string& label) { return noted("browser_list_frames", label, browser::list_frames(label)); });
    reg.async("browser_screenshot_element", args(str("label"), str("selector")),
              [](const std::string& label, const std::string& selector) { return browser::screenshot_element(label, selector); });
    register_browser_preview_commands(reg);
    reg.async("browser_add_tab",
              args(str("url"), opt_str("ownerSessionId"), opt_str("forceChildLabel"), opt_bool("background"), opt_bool("reposition"),
                   opt_bool("forceProxy"), opt_str("remoteHostId")),
              [](std::string url, std::optional<std::string> owner, std::optional<std::string> label, std::optional<bool> background,
                 std::optional<bool> reposition, std::optional<bool> force_proxy, std::optional<std::string> remote) {
                  // Absent background and reposition become false, but force_proxy stays optional,
                  // so "not stated" can still be told from an explicit false. The values are
                  // filled by position, and the strings are moved because the lambda took them by
                  // value.
                  return browser::add_tab({std::move(url), std::move(owner), std::move(label), background.value_or(false),
                                           reposition.value_or(false), force_proxy, std::move(remote)});
              });
    register_browser_load_url_command(reg);
    reg.async("browser_activate_tab", args(str("childLabel")), [](const std::string& label) { return browser::activate_tab(label); });
    // Here a missing flag counts as true, the opposite of the defaults in browser_add_tab: a
    // caller that does not want the focus handling has to send focus false.
    reg.sync("browser_close_tab", args(str("childLabel"), opt_bool("focus")),
             [](const std::string& label, std::optional<bool> focus) { return browser::close_tab(label, focus.value_or(true)); });
    reg.sync("browser_list_tabs", args(), [] { return browser::collect_tabs(); });
    register_browser_tab_menu_commands(reg);
    reg.sync("browser_pin_tab", args(str("childLabel"), boolean("pinned")),
             [](const std::string& label, bool pinned) { return browser::pin_tab(label, pinned); });
    // It waits on the browser (a page made, a relay started): off the main thread.
    reg.async("browser_tab_devtools", args(str("childLabel")), [](const std::string& label) { return browser::toggle_tab_devtools(label); });
    reg.async("browser_reposition_active", args(), [] { return browser::reposition_active(); });
    reg.sync("browser_park_behind_main", args(boolean("reposition")), [](bool reposition) {
        browser::park_behind_main(reposition);
        // A default-constructed json is null, so the call is answered with null. Parking gives no
        // result to report, and this command therefore has no error reply of its own.
        return nlohmann::json();
    });
    register_browser_capture_command(reg);
}

}  // namespace tarnlex::commands

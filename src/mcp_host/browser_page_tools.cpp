// The browser tools that act on one tab: each reads its label and required arguments, checks the
// label, reads its optional arguments and calls the browser's operation.
#include <fmt/format.h>

#include <functional>
#include <vector>

#include "browser/device_switch.h"
#include "browser/devices.h"
#include "browser/downloads.h"
#include "browser/extract.h"
#include "browser/js_literal.h"
#include "browser/keyboard.h"
#include "browser/mock.h"
#include "browser/page.h"
#include "browser/page_state.h"
#include "browser/pointer.h"
#include "browser/readout.h"
#include "browser/recording.h"
#include "browser/uploads.h"
#include "mcp_host/browser_tools.h"

namespace tarnlex::mcp_host {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;
using Values = std::vector<json>;

// How a required argument is read: a JSON value of another type counts as missing.
enum class Reading { text, number, text_list, value_list, any };

// One required argument of a tool. label_tool tests these before the body runs, and that test is
// what lets a body read the argument without checking it again.
struct Required {
    std::string_view key;
    Reading reading;
    std::string_view missing;  // the message when it is missing; empty: "缺少 <key> 参数"
};

// Tests only the outer type. An empty string, an empty array and the number 0 all count as
// present, while "10" for a number counts as missing.
bool present(const json& args, const Required& r) {
    const auto* value = arg_of(args, r.key);
    if (value == nullptr) return false;
    switch (r.reading) {
        case Reading::text: return value->is_string();
        case Reading::number: return value->is_number();
        case Reading::text_list:
        // Elements are not looked at: [1] passes as a text list, and text_list then drops the 1
        // and yields an empty list.
        case Reading::value_list: return value->is_array();
        case Reading::any: return true;
    }
    // Reached only by a value outside the enum; the cases above all return.
    return false;
}

// Dereferences without a check, so the key must be listed in the tool's required arguments as
// Reading::text. Optional text goes through text_arg instead.
std::string text_of(const json& args, std::string_view key) { return arg_of(args, key)->get<std::string>(); }
// The same precondition with Reading::number; a JSON integer such as 12 arrives as 12.0.
double number_of(const json& args, std::string_view key) { return arg_of(args, key)->get<double>(); }

// A text list keeps the string elements in order; none when the value is no array.
std::optional<Strings> text_list(const json& args, std::string_view key) {
    const auto* value = arg_of(args, key);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    Strings out;
    // Elements of other types are skipped, not refused: ["a", 1, "b"] gives "a", "b".
    for (const auto& element : *value)
        if (element.is_string()) out.push_back(element.get<std::string>());
    return out;
}

std::optional<Values> value_list(const json& args, std::string_view key) {
    const auto* value = arg_of(args, key);
    if (value == nullptr || !value->is_array()) return std::nullopt;
    // Copies the elements whatever their type, so checking their shape is left to the operation.
    // Bodies may dereference the result only for a key required as Reading::value_list.
    return Values(value->begin(), value->end());
}

std::optional<double> number_arg(const json& args, std::string_view key) {
    const auto* value = arg_of(args, key);
    // The pointer is tested before it is dereferenced, and it may be null when the argument is
    // missing. A value that is no number is treated as not given, not as an error.
    if (!has_number_arg(value)) return std::nullopt;
    return value->get<double>();
}

// Only the low 32 bits of a count.
std::optional<std::uint32_t> count32_arg(const json& args, std::string_view key) {
    auto count = count_arg(args, key);
    if (!count) return std::nullopt;
    // The cast wraps instead of clamping: 4294967297 becomes 1.
    return static_cast<std::uint32_t>(*count);
}

template <class J>
ToolOutcome forwarded(Fallible<J> result) {
    // Rebuilds the error in the type browser_outcome takes, so J matters only on success. Failures
    // sent this way are interpreted by browser_outcome, unlike those of unsplit, which keep kind
    // "error".
    if (!result) return browser_outcome(std::unexpected(result.error()));
    return browser_outcome(core::json_value<json>(*result));
}

// A failure of kind "error" with the operation's text as it is, tag and all.
ToolFailure unsplit(std::string text) { return {kind::kError, std::move(text)}; }

using Body = std::function<ToolOutcome(const std::string& label, const json& args)>;

// The common routing: label, required arguments in order, the label check, then the body.
ToolArm label_tool(std::vector<Required> required, Body body) {
    // The arm owns its list and body, since it is called long after label_tool has returned. The
    // app state and the token scope are unnamed because nothing here reads them: the label and the
    // arguments decide everything.
    return [required = std::move(required), body = std::move(body)](const startup::AppState&, const RpcReq& call,
                                                                    const TokenScope&) -> ToolOutcome {
        auto label = text_arg(call.args, "label");
        if (!label) return std::unexpected(missing_arg("label"));
        // The order of the list decides which gap is reported: browser_type called with neither
        // argument names selector, not text.
        for (const auto& r : required) {
            if (present(call.args, r)) continue;
            if (r.missing.empty()) return std::unexpected(missing_arg(r.key));
            return tool_failure(kind::kError, std::string(r.missing));
        }
        // Comes after the arguments, so a call with both a bad label and a missing argument hears
        // about the argument first. No browser operation has run up to here.
        if (auto refused = check_target_label(*label)) return std::unexpected(*refused);
        return body(*label, call.args);
    };
}

// Shared by the three tools that hand local files to a page, so that they word the refusal alike.
constexpr std::string_view kMissingFiles = "缺少 files 参数（绝对路径数组）";

ToolOutcome screenshot_body(const std::string& label, const json& args) {
    // The argument is spelled full_page but the reply's key is fullPage; clients depend on both
    // spellings.
    const bool full_page = flag_arg(args, "full_page").value_or(false);
    auto path = browser::screenshot(label, full_page);
    // Returns before the viewport is described, so a failed capture makes no further browser
    // calls.
    if (!path) return std::unexpected(unsplit(path.error()));
    return json{{"label", label},
                {"path", *path},
                {"fullPage", full_page},
                {"device", json(browser::describe_viewport(label))},
                {"viewport", browser::probe_offscreen(label)},
                {"note", full_page ? "整页 PNG 已存到该路径（含滚动区全部内容），可用 Read 工具查看图片"
                                   : "PNG 已存到该路径，可用 Read 工具查看图片。只覆盖当前视口 —— 看 viewport.note 确认有没有内容在画面外"}};
}

ToolOutcome snapshot_body(const std::string& label, const json&) {
    auto page = browser::snapshot(label);
    if (!page) return std::unexpected(unsplit(page.error()));
    // The device and viewport are read after the snapshot was taken, so they describe the tab as
    // it is a moment later.
    return json{{"label", label},
                {"snapshot", std::move(*page)},
                {"device", json(browser::describe_viewport(label))},
                {"viewport", browser::probe_offscreen(label)}};
}

// Builds the table from tool name to arm. The keys are views of string literals, which live as
// long as the program; a name built at run time would dangle.
std::map<std::string_view, ToolArm> page_tools() {
    std::map<std::string_view, ToolArm> arms;
    // Page, script and capture.
    arms["browser_navigate"] = label_tool({{"url", Reading::text, {}}}, [](const std::string& label, const json& args) -> ToolOutcome {
        auto url = text_of(args, "url");
        // The URL goes into the script as a JavaScript literal, so a quote inside it stays part of
        // the URL instead of ending the string. The reply depends on the script having run; this
        // arm does not itself wait for the new page to load.
        if (auto ran = browser::eval_in_target(label, "window.location.assign(" + browser::js_string_literal(url) + ")"); !ran)
            return tool_failure(kind::kError, fmt::format("导航失败: {}", ran.error()));
        return json{{"ok", true}, {"label", label}, {"url", url}};
    });
    arms["browser_eval"] = label_tool({{"script", Reading::text, {}}}, [](const std::string& label, const json& args) -> ToolOutcome {
        // The script's value is not returned, only that it ran; browser_eval_result is the tool
        // that returns one.
        if (auto ran = browser::eval_in_target(label, text_of(args, "script")); !ran)
            return tool_failure(kind::kError, fmt::format("执行失败: {}", ran.error()));
        return json{{"ok", true}, {"label", label}};
    });
    arms["browser_eval_result"] =
        label_tool({{"expression", Reading::text, {}}}, [](const std::string& label, const json& args) -> ToolOutcome {
            auto value = browser::cdp_evaluate(label, text_of(args, "expression"));
            if (!value) return std::unexpected(unsplit(value.error()));
            // The value sits under result beside its own ok flag, one level deeper than in the
            // other replies.
            return json{{"label", label}, {"result", {{"ok", true}, {"value", std::move(*value)}}}};
        });
    arms["browser_snapshot"] = label_tool({}, snapshot_body);
    // full_page is optional, so it is not listed here and screenshot_body reads it itself.
    arms["browser_screenshot"] = label_tool({}, screenshot_body);
    arms["browser_screenshot_element"] =
        label_tool({{"selector", Reading::text, {}}}, [](const std::string& label, const json& args) -> ToolOutcome {
            auto path = browser::screenshot_element(label, text_of(args, "selector"));
            // This failure goes through browser_outcome, while the screenshot of the whole tab
            // keeps its error text unsplit.
            if (!path) return browser_outcome(std::unexpected(path.error()));
            return json{{"ok", true}, {"path", *path}};
        });
    arms["browser_console"] = label_tool({}, [](const std::string& label, const json&) { return forwarded(browser::console_entries(label)); });
    arms["browser_network"] = label_tool({}, [](const std::string& label, const json&) { return forwarded(browser::network_entries(label)); });
    arms["browser_list_frames"] = label_tool({}, [](const std::string& label, const json&) { return forwarded(browser::list_frames(label)); });
    arms["browser_extract"] = label_tool({{"fields", Reading::value_list, "缺少 fields 参数（[{name,selector,attr?}]）"}},
                                         [](const std::string& label, const json& args) {
                                             // The dereference holds because fields passed the
                                             // array check. A missing container or limit is handed
                                             // on as none, leaving the choice to the operation.
                                             return forwarded(browser::extract(label, *value_list(args, "fields"),
                                                                               text_arg(args, "container"), count_arg(args, "limit")));
                                         });
    arms["browser_extract_table"] = label_tool({}, [](const std::string& label, const json& args) {
        // Without a selector the operation gets none and has to choose the table itself.
        return forwarded(browser::extract_table(label, text_arg(args, "selector")));
    });
    arms["browser_assert"] = label_tool({{"assertions", Reading::value_list, "缺少 assertions 参数（[{type,selector?,expected?}]）"}},
                                        [](const std::string& label, const json& args) {
                                            return forwarded(browser::assert_page(label, *value_list(args, "assertions")));
                                        });
    // Interaction.
    arms["browser_click"] = label_tool({{"selector", Reading::text, {}}}, [](const std::string& label, const json& args) {
        return forwarded(browser::click(label, text_of(args, "selector")));
    });
    // Both coordinates are required, and 0 is a valid one. With only x given, the refusal names y.
    arms["browser_click_at"] = label_tool({{"x", Reading::number, {}}, {"y", Reading::number, {}}}, [](const std::string& label, const json& args) {
        return forwarded(browser::click_at(label, number_of(args, "x"), number_of(args, "y")));
    });
    arms["browser_tap"] = label_tool({{"x", Reading::number, {}}, {"y", Reading::number, {}}}, [](const std::string& label, const json& args) {
        return forwarded(browser::tap(label, number_of(args, "x"), number_of(args, "y")));
    });
    arms["browser_type"] = label_tool({{"selector", Reading::text, {}}, {"text", Reading::text, {}}}, [](const std::string& label, const json& args) {
        // An empty text counts as present and is passed on, so the operation has to handle it.
        return forwarded(browser::type_text(label, text_of(args, "selector"), text_of(args, "text")));
    });
    arms["browser_press_key"] = label_tool({{"key", Reading::text, {}}}, [](const std::string& label, const json& args) {
        return forwarded(browser::press_key(label, text_of(args, "key")));
    });
    arms["browser_hover"] = label_tool({{"selector", Reading::text, {}}}, [](const std::string& label, const json& args) {
        return forwarded(browser::hover(label, text_of(args, "selector")));
    });
    arms["browser_select"] = label_tool({{"selector", Reading::text, {}}, {"value", Reading::text, {}}}, [](const std::string& label, const json& args) {
        return forwarded(browser::select_value(label, text_of(args, "selector"), text_of(args, "value")));
    });
    arms["browser_scroll"] = label_tool({}, [](const std::string& label, const json& args) {
        // The braces fill the options by position: selector, toBottom, x, y. Reordering them could
        // swap x and y without a compile error. Comparing the optional flag with true makes a
        // missing toBottom false.
        return forwarded(browser::scroll(label, {text_arg(args, "selector"), flag_arg(args, "toBottom") == true,
                                                 number_arg(args, "x"), number_arg(args, "y")}));
    });
    arms["browser_wait_for"] = label_tool({}, [](const std::string& label, const json& args) {
        // No condition is required here: a call with just a label reaches the operation with four
        // empty options. The first three are all text, so a swapped order would still compile.
        return forwarded(browser::wait_for(label, {text_arg(args, "selector"), text_arg(args, "state"), text_arg(args, "urlContains"),
                                                   count_arg(args, "timeoutMs")}));
    });
    arms["browser_handle_dialog"] = label_tool({}, [](const std::string& label, const json& args) {
        // A call with only a label accepts the dialog; dismissing it takes an explicit accept of
        // false.
        return forwarded(browser::handle_dialog(label, flag_arg(args, "accept").value_or(true), text_arg(args, "promptText")));
    });
    // Devices.
    arms["browser_emulate_mobile"] = label_tool({}, [](const std::string& label, const json& args) {
        // A missing enabled turns emulation on, so switching it off needs an explicit false.
        return forwarded(browser::emulate_mobile(label, flag_arg(args, "enabled").value_or(true), count32_arg(args, "width"),
                                                 count32_arg(args, "height"), text_arg(args, "ua")));
    });
    arms["browser_set_device"] = label_tool({}, [](const std::string& label, const json& args) {
        // Only device gets a default here. landscape and reload stay optional, so the operation
        // can tell "not given" from false. The order again follows the fields of the options.
        return forwarded(browser::set_device({label, text_arg(args, "device").value_or("mobile"), flag_arg(args, "landscape"),
                                              count32_arg(args, "width"), count32_arg(args, "height"), number_arg(args, "dpr"),
                                              text_arg(args, "ua"), flag_arg(args, "reload")}));
    });
    // Built without label_tool because it concerns no tab: it needs no label and ignores its
    // arguments.
    arms["browser_device_presets"] = [](const startup::AppState&, const RpcReq&, const TokenScope&) -> ToolOutcome {
        return json{{"presets", json(browser::device_presets_json())}};
    };
    // Files, cookies, storage and the network.
    arms["browser_upload"] = label_tool({{"selector", Reading::text, {}}, {"files", Reading::text_list, kMissingFiles}},
                                        [](const std::string& label, const json& args) {
                                            return forwarded(browser::upload(label, text_of(args, "selector"), *text_list(args, "files")));
                                        });
    arms["browser_find_file_inputs"] =
        label_tool({}, [](const std::string& label, const json&) { return forwarded(browser::find_file_inputs(label)); });
    // The key is clickSelector, not selector, and the body has to read the same name that the list
    // requires, or text_of would dereference a missing argument.
    arms["browser_upload_by_click"] =
        label_tool({{"clickSelector", Reading::text, "缺少 clickSelector 参数（触发上传的按钮/元素选择器）"}, {"files", Reading::text_list, kMissingFiles}},
                   [](const std::string& label, const json& args) {
                       return forwarded(browser::upload_by_click(label, text_of(args, "clickSelector"), *text_list(args, "files")));
                   });
    arms["browser_paste_file"] =
        label_tool({{"selector", Reading::text, "缺少 selector 参数（投放目标区域选择器）"}, {"files", Reading::text_list, kMissingFiles}},
                   [](const std::string& label, const json& args) {
                       // mode is passed on unchecked, and as none when it was not given.
                       return forwarded(
                           browser::paste_file(label, text_of(args, "selector"), *text_list(args, "files"), text_arg(args, "mode")));
                   });
    arms["browser_download"] = label_tool({}, [](const std::string& label, const json& args) {
        // Neither selector nor url is required here, so a call with neither, or with both, is left
        // to the operation to judge.
        return forwarded(browser::download(
            label, {text_arg(args, "selector"), text_arg(args, "url"), text_arg(args, "dir"), count_arg(args, "timeoutMs")}));
    });
    arms["browser_get_cookies"] = label_tool({}, [](const std::string& label, const json& args) {
        // A missing urls, or one that is no array, gives none, while [] gives an empty list; the
        // operation sees the difference.
        return forwarded(browser::get_cookies(label, text_list(args, "urls")));
    });
    arms["browser_set_cookies"] = label_tool({{"cookies", Reading::value_list, "缺少 cookies 参数（数组）"}}, [](const std::string& label, const json& args) {
        return forwarded(browser::set_cookies(label, *value_list(args, "cookies")));
    });
    arms["browser_storage_get"] = label_tool({}, [](const std::string& label, const json& args) {
        return forwarded(browser::storage_get(label, text_arg(args, "kind")));
    });
    arms["browser_storage_set"] = label_tool({{"items", Reading::any, "缺少 items 参数（对象）"}}, [](const std::string& label, const json& args) {
        // items is passed on as it came, whatever its JSON type. clear counts only when it is
        // true, so a call that leaves it out does not ask for clearing.
        return forwarded(browser::storage_set(label, *arg_of(args, "items"), text_arg(args, "kind"), flag_arg(args, "clear") == true));
    });
    arms["browser_network_mock"] = label_tool({{"rules", Reading::value_list, "缺少 rules 参数（[{urlPattern,action,...}]）"}},
                                              [](const std::string& label, const json& args) {
                                                  return forwarded(browser::network_mock(label, *value_list(args, "rules"),
                                                                                         flag_arg(args, "enabled")));
                                              });
    // Recording.
    arms["browser_recording_get"] = label_tool({}, [](const std::string& label, const json&) { return forwarded(browser::recording_get(label)); });
    arms["browser_recording_clear"] =
        label_tool({}, [](const std::string& label, const json&) { return forwarded(browser::recording_clear(label)); });
    arms["browser_recording_replay"] = label_tool({}, [](const std::string& label, const json& args) {
        // actions is optional and so is not dereferenced here: the operation gets none when it is
        // missing or no array, and an empty list for [].
        return forwarded(browser::recording_replay(label, value_list(args, "actions"), count_arg(args, "delayMs")));
    });
    return arms;
}

}  // namespace

// Each call builds a new table with all its arms, so a caller should keep the result instead of
// asking again for every tool call.
std::map<std::string_view, ToolArm> browser_page_tool_arms() { return page_tools(); }

}  // namespace tarnlex::mcp_host

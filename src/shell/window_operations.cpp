/*
 * Answers the window, webview and monitor operations a page may ask for. A call passes the list of
 * known operations first, then the rule that a web page may reach its own window only, and then
 * goes to window creation, to a desktop query or to the operations on one named window. The small
 * readers at the top turn arguments into checked values or a refusal text, which TRY passes
 * straight back. Operations that only act answer a null JSON value; queries answer their value.
 */
#include "shell/window_operations.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <span>

#include "core/record_json.h"
#include "ipc/texts.h"
#include "platform/uri_schemes.h"
#include "platform/window.h"
#include "window/native.h"

namespace tarnlex::shell {
namespace {

using nlohmann::json;
using Answer = Fallible<json>;

std::string refusal(std::string_view op, std::string_view key, std::string_view why) {
    return ipc::texts::invalid_args(op, key, why);
}

// The label must name a window that exists now, so code after this call can pass it to the
// platform without testing it again.
Fallible<std::string> label_of(const json& args, std::string_view op) {
    auto it = args.find("label");
    if (it == args.end() || !it->is_string()) return std::unexpected(refusal(op, "label", "expected a string"));
    std::string label = it->get<std::string>();
    if (!platform::window_exists(label)) return std::unexpected(std::string("window not found"));
    return label;
}

Fallible<bool> flag_of(const json& args, std::string_view op) {
    auto it = args.find("value");
    if (it == args.end() || !it->is_boolean()) return std::unexpected(refusal(op, "value", "expected a boolean"));
    return it->get<bool>();
}

// {"Logical": {a, b}} or {"Physical": {a, b}} in physical pixels of the window's scale.
Fallible<std::pair<int, int>> physical_pair(const json& args, std::string_view op, const char* a, const char* b, double scale) {
    // A size or position is tried as "Logical" first, so that form wins if both are given and
    // valid.
    auto it = args.find("value");
    if (it != args.end() && it->is_object())
        for (const char* kind : {"Logical", "Physical"}) {
            auto v = it->find(kind);
            if (v == it->end() || !v->is_object() || !(*v)[a].is_number() || !(*v)[b].is_number()) continue;
            // Logical values are multiplied by the window's scale: at 1.5, a logical pair of 100
            // and 33 becomes 150 and 50, since lround takes 49.5 away from zero. Physical values
            // are just rounded.
            const double f = std::string_view(kind) == "Logical" ? scale : 1.0;
            return std::pair{static_cast<int>(std::lround((*v)[a].get<double>() * f)), static_cast<int>(std::lround((*v)[b].get<double>() * f))};
        }
    return std::unexpected(refusal(op, "value", fmt::format("expected {{Logical|Physical: {{{}, {}}}}}", a, b)));
}

// A page of the application itself: a path on its own origin, never another scheme or host.
Fallible<std::string> app_page_url(std::string_view url) {
    // Browsers read "//host" as another host and a backslash as a slash, so both are refused along
    // with full URLs.
    if (url.find("://") != std::string_view::npos || url.starts_with("//") || url.find('\\') != std::string_view::npos)
        return std::unexpected(fmt::format("only the application's own pages may open in a window: {}", url));
    while (url.starts_with('/')) url.remove_prefix(1);
    // Leading slashes are gone by now, so "/pet.html" and "pet.html" give the same address;
    // whatever is left can only be a path after the origin.
    return fmt::format("{}/{}", platform::kAppOrigin, url);
}

// Every test comes before create_window, so a refused call leaves no window behind. The caller's
// label serves only for sharing its web process.
Answer create_webview_window(const AccessTable& access, std::string_view caller, const json& args) {
    constexpr std::string_view op = "create_webview_window";
    const json options = args.value("options", json::object());
    if (!options.is_object() || !options.value("label", json()).is_string()) return std::unexpected(refusal(op, "options", "expected an object with a label"));
    platform::WindowOptions o;
    // The access test that follows is made with this new label, not the caller's: the new window
    // must itself be allowed to show.
    o.label = options["label"].get<std::string>();
    // The new window may only be one the access table names among the application's windows.
    if (!access.check("plugin:window|show", o.label, o.label, platform::CallOrigin{true, std::string(platform::kAppOrigin)}))
        return std::unexpected(fmt::format("window label not allowed: {}", o.label));
    // Labels are the key by which windows are found, so a second window under the same label is
    // refused.
    if (platform::window_exists(o.label)) return std::unexpected(fmt::format("a webview with label `{}` already exists", o.label));
    o.url = TRY(app_page_url(options.value("url", std::string("index.html"))));
    o.own_origin = std::string(platform::kAppOrigin);
    o.title = options.value("title", std::string("Tarnlex"));
    o.width = options.value("width", 800.0);
    o.height = options.value("height", 600.0);
    // Unlike the size, the position has no default: an absent or non-numeric "x" or "y" leaves
    // that member unset. The value is rounded but not scaled.
    if (options.contains("x") && options["x"].is_number()) o.x = static_cast<int>(std::lround(options["x"].get<double>()));
    if (options.contains("y") && options["y"].is_number()) o.y = static_cast<int>(std::lround(options["y"].get<double>()));
    o.center = options.value("center", false);
    o.visible = options.value("visible", true);
    o.decorations = options.value("decorations", true);
    o.resizable = options.value("resizable", true);
    o.transparent = options.value("transparent", false);
    o.skip_taskbar = options.value("skipTaskbar", false);
    o.keep_above = options.value("alwaysOnTop", false);
    o.focus_on_show = options.value("focus", true);
    // A small companion of the asking window (the desktop pet) runs in that window's web process.
    if (options.value("shareProcess", false)) o.share_process_with = std::string(caller);
    // A failure to create the window becomes the page's rejection; success answers null.
    TRY(platform::create_window(o));
    return json();
}

// A monitor as the page's window API describes it: physical pixels, the work area the whole
// monitor when the system gives none.
struct MonitorPoint {
    int x = 0, y = 0;
};
struct MonitorSize {
    int width = 0, height = 0;
};
struct MonitorArea {
    MonitorPoint position;
    MonitorSize size;
};
// monitor_json fills this by position, so the order of the members must match its initialiser.
struct MonitorAnswer {
    std::optional<std::string> name;
    MonitorPoint position;
    MonitorSize size;
    MonitorArea work_area;
    double scale_factor = 1.0;
};
// The pointer parameter only selects the overload by type and is never read.
constexpr auto fields_of(const MonitorPoint*) { return std::tuple{core::field("x", &MonitorPoint::x), core::field("y", &MonitorPoint::y)}; }
constexpr auto fields_of(const MonitorSize*) {
    return std::tuple{core::field("width", &MonitorSize::width), core::field("height", &MonitorSize::height)};
}
constexpr auto fields_of(const MonitorArea*) {
    return std::tuple{core::field("position", &MonitorArea::position), core::field("size", &MonitorArea::size)};
}
// The names given here are the JSON keys the page sees; workArea and scaleFactor differ from the
// members' own names.
constexpr auto fields_of(const MonitorAnswer*) {
    using M = MonitorAnswer;
    return std::tuple{core::field("name", &M::name), core::field("position", &M::position), core::field("size", &M::size),
                      core::field("workArea", &M::work_area), core::field("scaleFactor", &M::scale_factor)};
}

json monitor_json(const platform::MonitorInfo& m) {
    const auto work = m.work_area.value_or(m.area);
    // An empty monitor name is passed as no name rather than as an empty text.
    return core::json_value<json>(MonitorAnswer{m.name.empty() ? std::nullopt : std::optional(m.name),
                                                {m.area.x, m.area.y},
                                                {m.area.width, m.area.height},
                                                {{work.x, work.y}, {work.width, work.height}},
                                                m.scale});
}

// No monitor found is a null answer, not an error.
json monitor_json(const platform::MonitorInfo* m) { return m ? monitor_json(*m) : json(); }

// Physical coordinates "x" and "y".
Fallible<std::pair<int, int>> point_of(const json& args, std::string_view op) {
    // Each key is tested for presence before it is read, and the refusal names the first one that
    // fails.
    for (const char* key : {"x", "y"})
        if (!args.contains(key) || !args[key].is_number()) return std::unexpected(refusal(op, key, "expected a number"));
    return std::pair{static_cast<int>(std::lround(args["x"].get<double>())), static_cast<int>(std::lround(args["y"].get<double>()))};
}

// The operations about no one window: the windows and the monitors.
Answer perform_desktop_query(std::string_view op, const json& args) {
    if (op == "get_all_windows") return json(platform::window_labels());
    // Read once per call; the branches below search this copy and may point into it until they
    // return.
    const auto all = platform::monitors();
    if (op == "available_monitors") {
        json out = json::array();
        for (auto& m : all) out.push_back(monitor_json(m));
        return out;
    }
    // The system may mark no monitor as primary; the answer is then null.
    if (op == "primary_monitor") {
        auto m = std::find_if(all.begin(), all.end(), [](auto& m) { return m.primary; });
        return monitor_json(m == all.end() ? nullptr : &*m);
    }
    // The remaining name is monitor_from_point. A name added to kDesktopQueries without a branch
    // above would end up here and be treated as a point lookup.
    const auto [x, y] = TRY(point_of(args, op));
    // The left and top edges belong to the monitor, the right and bottom ones do not: at x 0 and
    // width 1920 it holds 0 to 1919, and 1920 falls to a neighbour starting there. Where areas
    // overlap, the first in the list wins.
    auto m = std::find_if(all.begin(), all.end(), [x, y](auto& m) {
        return x >= m.area.x && y >= m.area.y && x < m.area.x + m.area.width && y < m.area.y + m.area.height;
    });
    return monitor_json(m == all.end() ? nullptr : &*m);
}

// Names in this list need no window label and are refused to web pages; names in the next list act
// on one labelled window.
constexpr std::string_view kDesktopQueries[] = {"available_monitors", "get_all_windows", "monitor_from_point", "primary_monitor"};
// A new operation needs both an entry here and a branch in perform_window_operation: without the
// entry it is turned away at the start, without the branch it falls through to "not found" at the
// end.
constexpr std::string_view kWindowOperations[] = {
    "close",          "current_monitor", "destroy",      "hide",           "inner_size",  "internal_toggle_maximize",
    "is_always_on_top", "is_focused",    "is_maximized", "is_minimized",   "is_visible",  "maximize",
    "minimize",       "outer_position",  "scale_factor", "set_always_on_top", "set_focus", "set_ignore_cursor_events",
    "set_position",   "set_size",        "set_title",    "show",           "start_dragging", "toggle_maximize",
    "unminimize"};

bool listed(std::span<const std::string_view> names, std::string_view op) {
    return std::find(names.begin(), names.end(), op) != names.end();
}

}  // namespace

bool answers_window_operation(std::string_view module, std::string_view op) {
    if (module == "webview") return op == "create_webview_window";
    return module == "window" && (listed(kDesktopQueries, op) || listed(kWindowOperations, op));
}

Answer perform_window_operation(const AccessTable& access, const platform::IpcCall& call, std::string_view module, std::string_view op,
                                const json& args) {
    // The same test that shell_operations can ask through answers_window_operation, so what is
    // announced and what is performed share one list.
    if (!answers_window_operation(module, op)) return std::unexpected(fmt::format("Command {} not found", op));
    // The frame controls granted to the browser windows' web pages must not reach any other window.
    auto own_window_only = [&] { return std::unexpected(fmt::format("a web page may only act on its own window: {}", op)); };
    // Creating a window is kept to the application's own pages; a web page has no existing window
    // to name here.
    if (module == "webview") {
        if (!call.origin.local) return own_window_only();
        return create_webview_window(access, call.label, args);
    }
    if (listed(kDesktopQueries, op)) {
        if (!call.origin.local) return own_window_only();
        return perform_desktop_query(op, args);
    }
    // Judged before the window is looked up, so a web page learns nothing of the others.
    if (!call.origin.local && (!args.contains("label") || args["label"] != call.label)) return own_window_only();
    // Everything below acts on this window, which is known to exist.
    const std::string label = TRY(label_of(args, op));
    // A window whose scale is unknown is treated as 1.0, so logical and physical values are then
    // the same.
    const double scale = platform::scale_factor(label).value_or(1.0);
    // The comma runs the platform call, then yields the null answer; anything the call itself
    // returns is not passed on.
    if (op == "show") return platform::show_window(label), json();
    if (op == "hide") return platform::hide_window(label), json();
    if (op == "destroy") return platform::destroy_window(label), json();
    // As the window's close button: the window's close handlers decide (the main window's close behaviour).
    if (op == "close") return platform::request_close(label), json();
    if (op == "set_focus") return platform::focus_window(label), json();
    if (op == "start_dragging") return platform::start_move_drag(label), json();
    if (op == "maximize") return platform::maximize_window(label), json();
    if (op == "minimize") return platform::minimize_window(label), json();
    if (op == "unminimize") return platform::unminimize_window(label), json();
    if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
        // Here a failure does reach the page, through TRY.
        TRY(window::native_toggle_maximize(label));
        return json();
    }
    if (op == "set_title") {
        auto it = args.find("value");
        if (it == args.end() || !it->is_string()) return std::unexpected(refusal(op, "value", "expected a string"));
        return platform::set_window_title(label, it->get<std::string>()), json();
    }
    // A bad flag returns from inside the argument, before the window is touched.
    if (op == "set_always_on_top") return platform::set_keep_above(label, TRY(flag_of(args, op))), json();
    if (op == "set_ignore_cursor_events") return platform::set_ignore_cursor_events(label, TRY(flag_of(args, op))), json();
    if (op == "set_position") {
        // The page may send either unit; the platform call gets physical pixels.
        auto [x, y] = TRY(physical_pair(args, op, "x", "y", scale));
        return platform::set_outer_position(label, x, y), json();
    }
    if (op == "set_size") {
        auto [w, h] = TRY(physical_pair(args, op, "width", "height", scale));
        return platform::set_inner_size(label, w, h), json();
    }
    if (op == "scale_factor") return json(scale);
    if (op == "is_visible") return json(platform::is_visible(label));
    if (op == "is_maximized") return json(platform::is_maximized(label));
    if (op == "is_minimized") return json(platform::is_minimized(label));
    if (op == "is_focused") return json(platform::is_active(label));
    if (op == "is_always_on_top") return json(platform::is_keep_above(label));
    // Both answers come from the same rectangle, and all values are zero when the window has none.
    if (op == "outer_position" || op == "inner_size") {
        const auto rect = platform::inner_rect(label).value_or(platform::Rect{});
        if (op == "outer_position") return json{{"x", rect.x}, {"y", rect.y}};
        return json{{"width", rect.width}, {"height", rect.height}};
    }
    if (op == "current_monitor") {
        auto m = platform::current_monitor(label);
        // The monitor is copied into JSON while the local m still holds it.
        return monitor_json(m ? &*m : nullptr);
    }
    return std::unexpected(fmt::format("Command {} not found", op));
}

}  // namespace tarnlex::shell

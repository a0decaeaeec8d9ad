/*
 * Answers page calls whose key has the form `plugin:module|operation`, such as facts about the
 * application, events, opening files and links, or window work. answer_plugin_call takes each call
 * with its reply. Exit, restart and the update check act on the reply directly, while the rest go
 * through perform_plugin_call and come back as one JSON answer or one rejection. There the access
 * check runs before the arguments are read, and its decision carries the scope values that the
 * opener operations later match their targets against. The table of operations is built once on
 * first use and not changed afterwards.
 */
#include "shell/shell_operations.h"

#include <fmt/format.h>
#include <map>

#include "core/json_utils.h"
#include "core/long_lived_child.h"
#include "core/log.h"
#include "ipc/events.h"
#include "ipc/texts.h"
#include "platform/opener.h"
#include "platform/window.h"
#include "shell/exit_hook.h"
#include "shell/updater_operations.h"
#include "shell/window_operations.h"
#include "tray/tray.h"

namespace tarnlex::shell {
namespace {

using nlohmann::json;

constexpr std::string_view kShellOperationsLogTarget = "tarnlex_lib::ipc_bridge";
using Answer = Fallible<json>;

// The call's arguments as an object; a body that is no object gives an empty one, so each
// operation refuses the key it misses.
json arguments_of(const platform::IpcCall& call) {
    // A raw body is bytes, not JSON, so it counts as a call without arguments.
    json args = call.raw ? json() : core::parse_json(call.body);
    return args.is_object() ? args : json::object();
}

std::string bad_argument(std::string_view op, std::string_view key, std::string_view why) {
    return ipc::texts::invalid_args(op, key, why);
}

// A required string argument, or the refusal naming it.
std::expected<std::string, std::string> string_arg(const json& args, std::string_view op, std::string_view key) {
    auto it = args.find(key);
    // An explicit null is treated like an absent key: {"path": null} and {} get the same refusal.
    if (it == args.end() || it->is_null()) return std::unexpected(bad_argument(op, key, ipc::texts::missing_key(op, key)));
    if (!it->is_string()) return std::unexpected(bad_argument(op, key, "expected a string"));
    return it->get<std::string>();
}

// Absent and null both succeed with an empty optional, and only a value of another type is an
// error. So {"with": 5} is refused instead of quietly opening with the default handler.
std::expected<std::optional<std::string>, std::string> optional_string_arg(const json& args, std::string_view op,
                                                                          std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(bad_argument(op, key, "expected a string"));
    return it->get<std::string>();
}

// Names the front-end may give events: the page's listeners match on them verbatim.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    // The cast matters: std::isalnum is undefined for negative values, which a plain char holds
    // for bytes above 127 where char is signed. "tab:open/1" passes, "tab open" fails on the
    // space.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' && c != '_') return false;
    return true;
}

std::expected<std::string, std::string> event_arg(const json& args, std::string_view op) {
    auto name = string_arg(args, op, "event");
    // The name is tested first so that a refusal from string_arg passes through with its own text.
    if (name && !valid_event_name(*name))
        return std::unexpected(bad_argument(op, "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    return name;
}

// "emit": the core's subscribers, and through them every window. "emit_to": one window by label,
// or everyone for the target kind "Any".
Answer perform_event(std::string_view op, const json& args) {
    auto name = TRY(event_arg(args, op));
    // contains comes first because operator[] on a const json object is undefined for a missing
    // key. A missing payload becomes null and the event is still sent.
    json payload = args.contains("payload") ? args["payload"] : json();
    const json target = args.contains("target") ? args["target"] : json();
    if (op == "emit" || (target.is_object() && target.value("kind", "") == "Any")) {
        ipc::emit(name, std::move(payload));
        return json();
    }
    // The target may be the label itself, "main", or an object with a string label, {"label":
    // "main"}. Anything else is refused, a missing target included.
    std::string label;
    if (target.is_string()) label = target.get<std::string>();
    else if (target.is_object() && target.contains("label") && target["label"].is_string())
        label = target["label"].get<std::string>();
    else return std::unexpected(bad_argument(op, "target", "expected a window label or {kind, label}"));
    platform::emit_to(label, name, core::dump_json(payload));
    return json();
}

// Tests one scope value against one target. The value must be an object with a string pattern
// under the same key, so a "path" value says nothing about a "url" target. Without a program the
// value's "app" entry is not looked at.
bool value_matches(const json& value, std::string_view key, std::string_view target, const std::optional<std::string>& program) {
    if (!value.is_object() || !value.contains(key) || !value[std::string(key)].is_string()) return false;
    auto glob = Glob::parse(value[std::string(key)].get<std::string>());
    if (!glob || !glob->matches(target)) return false;
    if (!program) return true;
    // A value opens with the default handler only, unless it names the program (or any, with true).
    auto app = value.find("app");
    if (app == value.end()) return false;
    // With the program "code", an "app" of true or "code" matches, while false, "vim" or a number
    // does not. Names are compared exactly, with no search for the executable.
    return app->is_boolean() ? app->get<bool>() : app->is_string() && app->get<std::string>() == *program;
}

Fallible<void> open_target(std::string_view key, const std::string& target,
                                             const std::optional<std::string>& program) {
    if (program) {
        // The target is one argument of the program; one that reads as an option is refused.
        if (target.starts_with("-")) return std::unexpected(fmt::format("Not allowed to open {} {} with {}", key, target, *program));
        core::Command cmd = core::hidden_command(*program);
        cmd.arg(target);
        TRY(core::spawn_detached(cmd));
        return {};
    }
    TRY(key == "url" ? platform::open_url(target) : platform::open_path(target));
    return {};
}

// Works in three steps: collect the targets, check every one, then open them. Since the checks
// finish before the first opening, a refused second path means the first is not opened either.
Answer perform_opener(std::string_view op, const json& args, const AccessDecision& decision) {
    std::vector<std::string> targets;
    // Revealing uses "path" as well, so it is held to the same scope values as open_path.
    std::string_view key = op == "open_url" ? "url" : "path";
    std::optional<std::string> program;
    if (op == "reveal_item_in_dir") {
        // One path, or several shown together.
        if (args.contains("paths") && args["paths"].is_array()) {
            for (auto& p : args["paths"]) {
                if (!p.is_string()) return std::unexpected(bad_argument(op, "paths", "expected strings"));
                targets.push_back(p.get<std::string>());
            }
        } else {
            auto path = TRY(string_arg(args, op, "path"));
            targets.push_back(path);
        }
    } else {
        auto target = TRY(string_arg(args, op, key));
        auto with = TRY(optional_string_arg(args, op, "with"));
        targets.push_back(target), program = with;
    }
    // Only an empty "paths" array gets here without a target; the single-target forms have already
    // been refused if theirs was missing.
    if (targets.empty()) return std::unexpected(bad_argument(op, "paths", "no path given"));
    for (auto& t : targets) {
        // A C string ends at its first NUL, so the text matched against the scopes could differ
        // from the one an opener receives.
        if (t.find('\0') != std::string::npos) return std::unexpected(bad_argument(op, key, "holds a NUL character"));
        if (auto refusal = opener_refusal(decision, key, t, program)) return std::unexpected(*refusal);
    }
    // The first failure ends the loop: targets already opened stay open and later ones are not
    // tried.
    for (auto& t : targets) {
        auto opened = op == "reveal_item_in_dir" ? platform::reveal_path(t) : open_target(key, t, program);
        if (!opened) {
            core::log::warn(kShellOperationsLogTarget, "[opener] {} {} 失败: {}", op, t, opened.error());
            return std::unexpected(opened.error());
        }
    }
    return json();
}

// The installer that shipped this executable, in lower case; null for a build from source.
json bundle_type(std::optional<InstallerKind> kind) {
    if (!kind) return json();
    switch (*kind) {
        case InstallerKind::Deb: return "deb";
        case InstallerKind::Rpm: return "rpm";
        case InstallerKind::AppImage: return "appimage";
        case InstallerKind::Msi: return "msi";
        case InstallerKind::Nsis: return "nsis";
    }
    return json();
}


// Borrows everything from the running perform_plugin_call, including op, which is a view into the
// call's command. An operation must copy what it wants to keep after it returns.
struct Request {
    const ApplicationContext& ctx;
    const AccessDecision& decision;
    std::string_view op;
    const json& args;
};
using Perform = Answer (*)(const Request&);

Answer perform_opener_request(const Request& r) { return perform_opener(r.op, r.args, r.decision); }
Answer perform_event_request(const Request& r) { return perform_event(r.op, r.args); }

// The operations of the modules other than window and webview, by key.
const std::map<std::string, Perform, std::less<>>& own_operations() {
    // std::less<> lets find and contains take a string_view without building a std::string for
    // each lookup.
    static const std::map<std::string, Perform, std::less<>> table = {
        {"plugin:app|bundle_type", [](const Request& r) -> Answer { return bundle_type(r.ctx.installer); }},
        {"plugin:app|identifier", [](const Request& r) -> Answer { return json(r.ctx.config.identifier); }},
        {"plugin:app|name", [](const Request& r) -> Answer { return json(r.ctx.package.name); }},
        {"plugin:app|version", [](const Request& r) -> Answer { return json(r.ctx.config.version); }},
        {"plugin:event|emit", perform_event_request},
        {"plugin:event|emit_to", perform_event_request},
        {"plugin:opener|open_path", perform_opener_request},
        {"plugin:opener|open_url", perform_opener_request},
        {"plugin:opener|reveal_item_in_dir", perform_opener_request},
        {"plugin:resources|close", [](const Request& r) { return close_resource(r.args); }},
    };
    return table;
}

// The operations answered on the reply itself: the process ends after its answer, and the update
// check answers from a thread of its own.
bool listed_on_reply(std::string_view key) {
    return key == "plugin:process|exit" || key == "plugin:process|restart" || key == "plugin:updater|check";
}

}  // namespace

// Gives the refusal text, or none when the target may be opened. The command scopes and the global
// scope form one pool: a single matching allow is enough, a single matching deny overrides it
// wherever it stands, and with no scope values everything is refused.
std::optional<std::string> opener_refusal(const AccessDecision& decision, std::string_view key, std::string_view target,
                                          const std::optional<std::string>& program) {
    bool allowed = false, denied = false;
    auto pool = [&](const ScopeValues* s) {
        if (!s) return;
        for (auto& v : s->allow) allowed = allowed || value_matches(v, key, target, program);
        // A deny value refuses whatever program is named.
        for (auto& v : s->deny) denied = denied || value_matches(v, key, target, std::nullopt);
    };
    for (auto* s : decision.command_scopes) pool(s);
    pool(decision.global_scope);
    if (allowed && !denied) return std::nullopt;
    std::string text = fmt::format("Not allowed to open {} {}", key, target);
    if (program) text += fmt::format(" with {}", *program);
    return text;
}

// Only the page's origin and the label's prefix count here: a remote page in "main" is refused,
// one in "embed-3" passes.
std::optional<std::string> remote_page_refusal(const platform::IpcCall& call) {
    if (call.origin.local) return std::nullopt;
    // The browser views show web pages by design; the dispatcher's gate holds them to their few
    // commands.
    if (call.label.starts_with("extbrowser-") || call.label.starts_with("embed-")) return std::nullopt;
    return fmt::format("remote page blocked command: {}", call.command);
}

Fallible<json> perform_plugin_call(const ApplicationContext& ctx, const platform::IpcCall& call) {
    auto decision = ctx.access.check(call.command, call.label, call.webview, call.origin);
    if (!decision) {
        core::log::warn(kShellOperationsLogTarget, "[ipc] {} 拒绝 {} ({}页面)", call.label, call.command, call.origin.local ? "应用" : "外部");
        return std::unexpected(decision.error());
    }
    const std::string_view module = module_of_key(call.command);
    // "plugin:window|show" gives "show". Without a '|' find returns npos, and npos + 1 wraps to 0,
    // so the whole key is kept.
    const std::string_view op = std::string_view(call.command).substr(call.command.find('|') + 1);
    const json args = arguments_of(call);
    if (auto own = own_operations().find(call.command); own != own_operations().end())
        return own->second(Request{ctx, *decision, op, args});
    if (module == "window" || module == "webview") return perform_window_operation(ctx.access, call, module, op, args);
    // Reached by a command that access allows but that neither the table nor the window modules
    // cover.
    return std::unexpected(fmt::format("Command {} not found", op));
}

// Looks at the key alone and grants nothing; access is checked when the call is answered. The
// operations listed on the reply need their own test because the table does not hold them.
bool shell_answers(std::string_view key) {
    const std::string_view op = key.substr(key.find('|') + 1);
    return listed_on_reply(key) || own_operations().contains(key) || answers_window_operation(module_of_key(key), op);
}

void answer_plugin_call(const ApplicationContext& ctx, const platform::IpcCall& call, platform::IpcReply& reply) {
    // If access refuses one of these, control falls through to perform_plugin_call, whose own
    // check logs the refusal and supplies the rejection text.
    if (listed_on_reply(call.command) && ctx.access.check(call.command, call.label, call.webview, call.origin)) {
        if (call.command == "plugin:updater|check") return answer_updater_check(ctx, std::move(reply));
        // The close dialog and the tray end the application this way: a quit the user chose. The
        // page hears its answer before the application goes.
        std::move(reply).json("null");
        if (call.command == "plugin:process|restart") return tray::restart_app();
        json args = arguments_of(call);
        // A missing code, a string "3" or a fraction 2.5 all give 0; only a JSON integer is taken.
        int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
        return shell::exit_app(code, true);
    }
    auto answer = perform_plugin_call(ctx, call);
    if (answer) std::move(reply).json(core::dump_json(*answer));
    else std::move(reply).reject(core::dump_json(json(answer.error())));
}

}  // namespace tarnlex::shell

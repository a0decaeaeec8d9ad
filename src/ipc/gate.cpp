#include "ipc/gate.h"

#include "core/file_logs.h"
#include "ipc/body.h"
#include "ipc/inflight.h"
#include "ipc/limits.h"
#include "ipc/texts.h"

namespace tarnlex::ipc {
namespace {

// Preview windows and embedded panels may show outside pages, which must not reach our commands.
// A page of the embedded browser is judged by what it is, never by its label: the link
// preview's hidden page is named like a preview window.
std::optional<std::string> refusal(const CallingView& view, std::string_view command) {
    const std::string_view label = view.label;
    if (view.kind == ViewKind::browser_page) {
        if (command == "embed_driver_report" || command == "embed_design_pick") return std::nullopt;
        return ipc::texts::embed_blocked(command);
    }
    if (label.starts_with("extbrowser-")) {
        if (command.starts_with("plugin:") || command == "browser_toggle_devtools") return std::nullopt;
        return ipc::texts::preview_blocked(command);
    }
    if (label.starts_with("embed-")) {
        if (command == "embed_driver_report" || command == "embed_design_pick") return std::nullopt;
        return ipc::texts::embed_blocked(command);
    }
    return std::nullopt;
}

// Pops the call's in-flight entry however the dispatch ends.
struct InflightEntry {
    explicit InflightEntry(const std::string& command) {
        auto guard = ipc::lock_inflight_commands();
        guard.entries.push_back({command, std::chrono::steady_clock::now()});
    }
    ~InflightEntry() {
        auto guard = ipc::lock_inflight_commands();
        if (!guard.entries.empty()) guard.entries.pop_back();
    }
    InflightEntry(const InflightEntry&) = delete;
    InflightEntry& operator=(const InflightEntry&) = delete;
};

}  // namespace

bool invoke_gate(ipc::Dispatcher& dispatcher, ipc::Call&& call) {
    if (auto refused = refusal(call.view, call.command)) {
        std::move(call.responder).reject(std::move(*refused));
        return true;
    }
    // Decoded only now: a view the gate refuses learns nothing about what its body held.
    if (auto* body = std::get_if<JsonText>(&call.args)) {
        auto decoded = decode_body(call.command, body->text);
        if (!decoded) {
            std::move(call.responder).reject(std::move(decoded.error()));
            return true;
        }
        call.args = std::move(*decoded);
    }
    std::string command = call.command;
    bool handled = false;
    std::chrono::steady_clock::duration elapsed{};
    {
        InflightEntry entry(command);
        auto start = dispatcher.now();
        handled = invoke_handler(dispatcher, std::move(call));
        elapsed = dispatcher.now() - start;
    }
    if (elapsed >= ipc::limits::kSlowCommandThreshold) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        auto line = ipc::texts::slow_command(command, ms);
        core::startup_log(line);
        core::forensics_log(line);
    }
    return handled;
}


void deliver(Dispatcher& dispatcher, Call call) {
    if (!ipc::invoke_gate(dispatcher, std::move(call)))
        std::move(call.responder).reject(texts::command_not_found(call.command));
}

}  // namespace tarnlex::ipc

/*
 * Connects the platform's scheme and IPC hooks to the shell. Requests for the two schemes are
 * turned into responses by the serving functions, while an IPC call is sorted by its command name
 * and either answered, refused or passed on. Events take the opposite way, from any thread through
 * the main loop to the pages.
 */
#include "shell/ipc_bridge.h"

#include <atomic>

#include "core/file_logs.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "platform/main_loop.h"
#include "platform/window.h"
#include "shell/app_protocol.h"
#include "shell/diagnostics_state.h"
#include "shell/shell_operations.h"

namespace tarnlex::shell {
namespace {

constexpr std::string_view kIpcBridgeLogTarget = "tarnlex_lib::ipc_bridge";
std::atomic<bool> g_first_answered{false};

void note_first_answer() {
    // exchange lets exactly one caller through, even if two calls are answered at once, so the
    // start-up time is logged once.
    if (g_first_answered.exchange(true)) return;
    std::uint64_t elapsed = shell::unix_ms_now() - shell::diagnostics_state().created_ms;
    core::startup_log(fmt::format("前端首个命令已应答 ({} ms)", elapsed));
}

}  // namespace

// The handlers keep ctx by reference, so it must outlive them; the command handler is moved in and
// owned by the closure.
void install_ipc_bridge(const shell::ApplicationContext& ctx, CommandHandler handler) {
    platform::add_scheme_handler(std::string(platform::kAppScheme), [&ctx](std::string_view path) {
        auto served = shell::serve(ctx.assets, path);
        return platform::SchemeResponse{served.status, std::move(served.content_type), std::move(served.body)};
    });
    platform::add_scheme_handler("asset", [&ctx](std::string_view path) {
        auto served = shell::serve_local_file(
            [&ctx](const std::string& p) { return ctx.asset_scope.allows(p); }, path);
        return platform::SchemeResponse{served.status, std::move(served.content_type), std::move(served.body)};
    });
    platform::set_ipc_handler([&ctx, handler = std::move(handler)](platform::IpcCall call, platform::IpcReply reply) {
        // Tested ahead of the remote page refusal, so that refusal doesn't cover these calls;
        // answer_plugin_call gets the whole call and decides on them.
        if (call.command.starts_with("plugin:")) {
            note_first_answer();
            return answer_plugin_call(ctx, call, reply);
        }
        if (auto refusal = remote_page_refusal(call)) {
            core::log::warn(kIpcBridgeLogTarget, "[ipc] {} 拒绝 {} ({}页面)", call.label, call.command, call.origin.local ? "应用" : "外部");
            return std::move(reply).reject(core::dump_json(nlohmann::json(*refusal)));
        }
        // Calling an empty std::function would throw, so without a handler the page gets a
        // rejection instead.
        if (!handler) {
            std::move(reply).reject(core::dump_json(nlohmann::json(fmt::format("未知命令: {}", call.command))));
            return;
        }
        note_first_answer();
        handler(std::move(call), std::move(reply));
    });
}

void emit_event(std::string event, const nlohmann::json& payload) {
    // The payload is serialised before the task is posted and the task owns both strings, so the
    // caller may drop its arguments at once.
    platform::post_to_main([event = std::move(event), text = core::dump_json(payload)] { platform::emit_to_all(event, text); });
}

}  // namespace tarnlex::shell

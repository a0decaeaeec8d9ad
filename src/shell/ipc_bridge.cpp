#include "shell/ipc_bridge.h"

#include <atomic>

#include "core/file_logs.h"
#include "core/log.h"
#include "platform/main_loop.h"
#include "platform/window.h"
#include "shell/app_protocol.h"
#include "shell/diagnostics_state.h"
#include "shell/exit_hook.h"

namespace tarnlex::shell {
namespace {

constexpr std::string_view kTarget = "tarnlex_lib::ipc_bridge";
std::atomic<std::uint64_t> g_first_answer_ms{0};

void note_first_answer() {
    std::uint64_t expected = 0;
    std::uint64_t elapsed = lib::unix_ms_now() - lib::diagnostics_state().created_ms;
    if (g_first_answer_ms.compare_exchange_strong(expected, std::max<std::uint64_t>(elapsed, 1)))
        lib::startup_log(fmt::format("前端首个命令已应答 ({} ms)", elapsed));
}

}  // namespace

bool answer_shell_operation(const context::ApplicationContext& ctx, platform::IpcCall& call,
                            platform::IpcReply& reply) {
    if (call.command == "plugin:app|name") {
        std::move(reply).json(nlohmann::json(ctx.package.name).dump());
    } else if (call.command == "plugin:app|version") {
        std::move(reply).json(nlohmann::json(ctx.config.version).dump());
    } else if (call.command == "plugin:app|identifier") {
        std::move(reply).json(nlohmann::json(ctx.config.identifier).dump());
    } else if (call.command == "plugin:process|exit") {
        // The close dialog and the tray end the application this way: a quit the user chose.
        auto args = nlohmann::json::parse(call.body, nullptr, false);
        int code = args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
        std::move(reply).json("null");
        lib::exit_app(code, true);
    } else {
        return false;
    }
    note_first_answer();
    return true;
}

void install_ipc_bridge(const context::ApplicationContext& ctx, CommandHandler handler) {
    platform::add_scheme_handler(std::string(platform::kAppScheme), [&ctx](std::string_view path) {
        auto served = app_protocol::serve(ctx.assets, path);
        return platform::SchemeResponse{served.status, std::move(served.content_type), std::move(served.body)};
    });
    platform::add_scheme_handler("asset", [&ctx](std::string_view path) {
        auto served = app_protocol::serve_local_file(
            [&ctx](const std::string& p) { return ctx.asset_scope.allows(p); }, path);
        return platform::SchemeResponse{served.status, std::move(served.content_type), std::move(served.body)};
    });
    platform::set_ipc_handler([&ctx, handler = std::move(handler)](platform::IpcCall call, platform::IpcReply reply) {
        if (answer_shell_operation(ctx, call, reply)) return;
        if (!handler) {
            std::move(reply).reject(nlohmann::json(fmt::format("未知命令: {}", call.command)).dump());
            return;
        }
        note_first_answer();
        handler(std::move(call), std::move(reply));
    });
}

void emit_event(std::string event, const nlohmann::json& payload) {
    platform::post_to_main([event = std::move(event), text = payload.dump()] { platform::emit_to_all(event, text); });
}

std::uint64_t first_answer_ms() { return g_first_answer_ms.load(); }

}  // namespace tarnlex::shell

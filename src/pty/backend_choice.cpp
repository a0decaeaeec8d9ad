#include "pty/backend_choice.h"

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <unistd.h>

#include "core/file_logs.h"
#include "core/text.h"
#include "pty/endpoint.h"
#include "pty/rpc_backend.h"

namespace tarnlex::pty {
namespace {
std::atomic<bool> g_outlive_quit{false};
}  // namespace

bool terminals_outlive_quit() { return g_outlive_quit.load(); }

std::string sanitize_endpoint_id(std::string_view id) {
    std::string out;
    for (char c : core::trim(id))
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-') out += c;
    return out;
}

std::optional<std::string> endpoint_from_env(std::uint32_t own_pid) {
    if (const char* e = std::getenv("TARNLEX_PTY_HOST_ENDPOINT"); e && !core::trim(e).empty()) return std::string(e);
    if (!std::getenv("TARNLEX_PTY_HOST_AUTO")) return std::nullopt;
    std::string id;
    if (const char* raw = std::getenv("TARNLEX_PTY_HOST_ENDPOINT_ID")) id = sanitize_endpoint_id(raw);
    // An id with no permitted character, such as "../", is empty by now and falls back to the pid
    // just as an unset one does.
    if (id.empty()) id = std::to_string(own_pid);
    return pty::rpc::endpoint_for_id(id);
}

ChosenBackend connect_pty_backend(EmitFn emit, rpc::ConnectTimings timings) {
    ChosenBackend chosen;
    chosen.in_process = std::make_shared<InProcessBackend>();
    chosen.backend = chosen.in_process;
    auto endpoint = endpoint_from_env(static_cast<std::uint32_t>(::getpid()));
    if (!endpoint) return chosen;
    const char* given = std::getenv("TARNLEX_PTY_HOST_ENDPOINT");
    const bool own_watchdogs = !given || core::trim(given).empty();
    core::startup_log(fmt::format("[pty backend] endpoint={}; 尝试连 RpcBackend", *endpoint));
    auto connected = pty::rpc::connect_at_startup(*endpoint, std::move(emit), timings);
    if (!connected) {
        core::startup_log(fmt::format("[pty backend] RpcBackend 连接失败 ({}), 回退 InProcess", connected.error()));
        return chosen;
    }
    core::startup_log(fmt::format("[pty backend] RpcBackend 连接成功（第 {} 次尝试），使用 Rpc 模式", connected->attempts));
    chosen.backend = connected->backend;
    chosen.rpc_mode = true;
    g_outlive_quit.store(!own_watchdogs);
    return chosen;
}

}  // namespace tarnlex::pty

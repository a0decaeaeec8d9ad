// The keep-awake, memory and GPU group. The Windows shell restart and the page-file dialog have
// no Linux counterpart and refuse with a fixed text.
#include <fstream>

#include "commands/groups.h"
#include "core/file_logs.h"
#include "core/say.h"
#include "ipc/registrar.h"
#include "memory_reclaim/commit.h"
#include "memory_reclaim/limits.h"
#include "memory_reclaim/reclaim.h"
#include "memory_reclaim/swap.h"
#include "platform/main_loop.h"
#include "platform/window_titles.h"
#include "power/keep_awake.h"
#include "startup/app_state.h"

namespace tarnlex::commands {

namespace fs = std::filesystem;

// Registers commands whose handlers mostly forward straight to the power, memory_reclaim and
// platform modules and hand their result back. The GPU pair holds the only real logic here: the
// setting lives as a flag file on disk, so the setter creates or removes that file and the getter
// asks whether it exists, with no copy kept in memory. Two commands have nothing to do on this
// platform and answer with an error text. In each registration the declared arguments and the
// lambda's parameters line up one to one, so a change to one side needs the same change to the
// other.
void register_system_resource_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // The state is declared as an argument but left unnamed in the handler: the session id alone
    // ties an acquire to its release.
    reg.sync("acquire_keepawake", args(str("sessionId"), shared<startup::AppState>("state")),
             [](const std::string& session, startup::AppState&) { return power::keep_awake().acquire(session); });
    reg.sync("release_keepawake", args(str("sessionId"), shared<startup::AppState>("state")),
             [](const std::string& session, startup::AppState&) { power::keep_awake().release(session); });
    reg.sync("get_memory_info", args(), [] { return memory_reclaim::get_memory_info(); });
    reg.sync("get_commit_status", args(), [] { return memory_reclaim::get_commit_status(); });
    reg.sync("get_pagefile_info", args(), [] { return memory_reclaim::get_pagefile_info(); });
    reg.async("open_performance_options", args(), []() -> Fallible<void> {
        return std::unexpected(core::say("diagnostics.no_performance_dialog", "Linux 没有「性能选项」对话框：交换空间由系统配置（/proc/swaps、swapon）"));
    });
    reg.sync("list_reclaim_candidates", args(opt_u64("minMb")), [](std::optional<std::uint64_t> min_mb) {
        return memory_reclaim::list_reclaim_candidates(
            min_mb, platform::window_titles_by_pid(memory_reclaim::limits::kMaxTitles));
    });
    reg.async("close_processes_forcefully", args(u32s("pids")),
              [](const std::vector<std::uint32_t>& pids) { return memory_reclaim::close_processes_forcefully(pids); });
    reg.async("restart_windows_shell", args(), []() -> Fallible<std::uint64_t> {
        return std::unexpected(core::say("diagnostics.no_explorer", "Linux 没有资源管理器（explorer.exe）可重启：桌面外壳由会话管理"));
    });
    // The web engine drops its memory caches; there is no lasting target to set back afterwards.
    reg.async("trim_webview_memory", args(), [] { platform::post_to_main(platform::shed_web_memory); });
    // The flag file's existence is all the start-up reads.
    reg.sync("get_gpu_acceleration_disabled", args(), [] {
        // With no flag path the answer is false, meaning acceleration is on. The error_code
        // overload of exists does not throw and gives false when the lookup fails, so that case
        // reads the same way.
        auto flag = core::gpu_disabled_flag_path();
        std::error_code ec;
        return flag && fs::exists(*flag, ec);
    });
    reg.sync("set_gpu_acceleration_disabled", args(boolean("disabled")), [](bool disabled) -> Fallible<void> {
        auto flag = core::gpu_disabled_flag_path();
        if (!flag) return std::unexpected(core::say("diagnostics.no_config_dir", "无法定位应用配置目录"));
        std::error_code ec;
        if (!disabled) {
            // Removing a file that is not there sets no error, so turning acceleration on twice
            // succeeds both times.
            fs::remove(*flag, ec);
            if (ec) return std::unexpected(ec.message());
            return {};
        }
        // An output stream does not create missing folders, so they are made first; folders that
        // already exist are no error.
        fs::create_directories(flag->parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
        std::ofstream out(*flag, std::ios::trunc);
        out << "--disable-gpu\n";
        // The text is buffered, so a full disk may show only when it is flushed. Closing before
        // the test lets one check cover a failed open, write or flush.
        out.close();
        if (!out) return std::unexpected(core::say("diagnostics.flag_unwritten", "写入 {path} 失败", {flag->string()}));
        return {};
    });
}

}  // namespace tarnlex::commands

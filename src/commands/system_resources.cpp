// The keep-awake, memory and GPU group; of it keep-awake and the GPU flag exist on Linux so far.
#include <fstream>

#include "commands/groups.h"
#include "core/file_logs.h"
#include "ipc/registrar.h"
#include "power/keep_awake.h"
#include "startup/app_state.h"

namespace tarnlex::commands {

namespace fs = std::filesystem;

void register_system_resource_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.sync("acquire_keepawake", args(str("sessionId"), shared<startup::AppState>("state")),
             [](const std::string& session, startup::AppState&) { return power::keep_awake().acquire(session); });
    reg.sync("release_keepawake", args(str("sessionId"), shared<startup::AppState>("state")),
             [](const std::string& session, startup::AppState&) { power::keep_awake().release(session); });
    // The flag file's existence is all the start-up reads.
    reg.sync("get_gpu_acceleration_disabled", args(), [] {
        auto flag = core::gpu_disabled_flag_path();
        std::error_code ec;
        return flag && fs::exists(*flag, ec);
    });
    reg.sync("set_gpu_acceleration_disabled", args(boolean("disabled")), [](bool disabled) -> Fallible<void> {
        auto flag = core::gpu_disabled_flag_path();
        if (!flag) return std::unexpected(std::string("无法定位应用配置目录"));
        std::error_code ec;
        if (!disabled) {
            fs::remove(*flag, ec);
            if (ec) return std::unexpected(ec.message());
            return {};
        }
        fs::create_directories(flag->parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
        std::ofstream out(*flag, std::ios::trunc);
        out << "--disable-gpu\n";
        out.close();
        if (!out) return std::unexpected(fmt::format("写入 {} 失败", flag->string()));
        return {};
    });
}

}  // namespace tarnlex::commands

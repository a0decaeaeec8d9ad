// The keep-awake, memory and GPU group; of it only the GPU flag exists on Linux so far.
#include <fstream>

#include "commands/groups.h"
#include "core/file_logs.h"
#include "ipc/registrar.h"

namespace tarnlex::commands {

namespace fs = std::filesystem;

void register_system_resource_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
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

/*
 * Reads the kernel's /proc/self/exe link afresh on each call, turning any failure into none.
 */
#include "core/current_exe.h"

#include <system_error>

namespace tarnlex::core {

std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    // The error_code overload keeps a failed read, such as /proc not mounted, from throwing.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

}  // namespace tarnlex::core

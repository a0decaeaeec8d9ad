/*
 * Settles where the web engine's data and cache live, first moving in the engine's default folder
 * if there is no data folder yet. A failed move is only logged, while a folder that cannot be made
 * private ends the call with nothing.
 */
#include "platform/web_data_folders.h"

#include <sys/stat.h>

#include "core/files.h"
#include "core/log.h"

namespace tarnlex::platform {
namespace fs = std::filesystem;

std::optional<WebDataFolders> prepare_web_data_folders(const fs::path& app_data, const fs::path& app_cache,
                                                       const std::optional<fs::path>& engine_default) {
    WebDataFolders folders{app_data / "webkit", app_cache / "webkit"};
    std::error_code ec;
    // Once folders.data exists this is skipped, so later starts never move anything over it.
    if (engine_default && !fs::exists(folders.data, ec) && fs::is_directory(*engine_default, ec)) {
        // The rename needs its target's parent to exist.
        if (auto made = core::make_private_dirs(app_data); made) {
            fs::rename(*engine_default, folders.data, ec);
            if (ec)
                core::log::warn("tarnlex_lib::platform", "[shell] 网页数据未能迁入 {}: {}", folders.data.string(), ec.message());
        }
    }
    for (const auto& dir : {folders.data, folders.cache}) {
        if (auto made = core::make_private_dirs(dir); !made) {
            core::log::warn("tarnlex_lib::platform", "[shell] 网页数据目录不可用: {}", made.error());
            return std::nullopt;
        }
        // A folder moved in keeps the engine's 0755.
        ::chmod(dir.c_str(), 0700);
    }
    return folders;
}

}  // namespace tarnlex::platform

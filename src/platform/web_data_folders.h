#pragma once
// Where the web engine keeps the pages' site data (local storage, HSTS) and its caches: folders
// only the user can enter, inside the application's own, never the engine's default beside it.
#include <filesystem>
#include <optional>

namespace tarnlex::platform {

struct WebDataFolders {
    std::filesystem::path data;
    std::filesystem::path cache;
};

// `webkit` in the application's data and cache folders, made 0700. Site data an earlier version
// left in the engine's default folder (`engine_default`) is moved in once, so the pages keep their
// stored state. None when a folder cannot be made.
std::optional<WebDataFolders> prepare_web_data_folders(const std::filesystem::path& app_data,
                                                       const std::filesystem::path& app_cache,
                                                       const std::optional<std::filesystem::path>& engine_default);

}  // namespace tarnlex::platform

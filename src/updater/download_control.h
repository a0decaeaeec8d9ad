#pragma once
// What the download commands do with the record: read it, start (or restart) a worker on a
// source, pause, resume from the part file, cancel. Every operation answers the snapshot.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/error.h"
#include "updater/download_state.h"

namespace tarnlex::updater {

// "updates" in the cache folder, or its "instance-<n>" sub-folder for a numbered instance.
std::filesystem::path update_cache_folder(const std::filesystem::path& cache_dir, std::optional<std::uint32_t> instance);
// update_cache_folder of the application cache folder, or "拿不到应用缓存目录：…".
Fallible<std::filesystem::path> resolve_update_cache_folder(std::optional<std::uint32_t> instance);

Fallible<DlSnapshot> start_download(UpdaterDownloadState& state, std::uint32_t rid,
                                    std::optional<std::size_t> source_index, bool restart,
                                    const Fallible<std::filesystem::path>& cache_folder);
Fallible<DlSnapshot> resume_download(UpdaterDownloadState& state, std::uint32_t rid,
                                     const Fallible<std::filesystem::path>& cache_folder);
DlSnapshot pause_download(UpdaterDownloadState& state);
DlSnapshot cancel_download(UpdaterDownloadState& state);

}  // namespace tarnlex::updater

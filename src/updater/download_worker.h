#pragma once
// One download run: walks the sources from the chosen one, resumes a broken transfer in place up
// to ten times, and reports through the record and its progress event. A worker whose
// generation is no longer the record's changes nothing and sends nothing.
#include <filesystem>
#include <memory>
#include <vector>

#include "updater/download_state.h"
#include "updater/sources.h"

namespace tarnlex::updater {

struct WorkerInputs {
    std::shared_ptr<UpdaterDownloadState> state;
    std::vector<UpdateSource> sources;
    std::uint64_t generation = 0;
    std::size_t start_index = 0;
    std::filesystem::path part_path;
    ControlFlag control;
    std::shared_ptr<DlWake> wake;
};

void download_worker(const WorkerInputs& inputs);

}  // namespace tarnlex::updater

/*
 * Starts, resumes, pauses and cancels the update download by changing the shared record under mu
 * and signalling the detached worker thread through its control flag and DlWake. Start settles the
 * source, the folder and the part file's name, then retires any earlier worker, waits for it, and
 * publishes a new generation whose inputs the new thread holds as copies. Resume is a start on the
 * recorded source, while pause leaves the worker's generation current. Where both locks are
 * needed, op_lock is taken before mu, and mu is released before waiting for a worker.
 */
#include "updater/download_control.h"

#include <fmt/format.h>
#include <thread>

#include "core/file_logs.h"
#include "core/say.h"
#include "core/semver.h"
#include "updater/download_worker.h"
#include "updater/sources.h"

namespace tarnlex::updater {
namespace {

namespace fs = std::filesystem;

// Retires the current worker: a new generation, its flag set, its waits ended. Answers its task.
std::shared_future<void> retire_worker(DlRecord& record, DlControl why) {
    // From here the old worker's updates are refused, because its generation no longer matches the
    // record's.
    ++record.generation;
    // The reason is stored before the wake-up, so a worker that wakes finds it in the flag. The
    // worker holds its own shared pointers, so emptying the record's does not free them under it.
    if (auto control = std::exchange(record.control, nullptr)) control->store(why);
    if (auto wake = std::exchange(record.wake, nullptr)) wake->notify_all();
    return std::exchange(record.task, {});
}

void wait_for(const std::shared_future<void>& task) {
    // A default-constructed future has no state, and waiting on one is undefined.
    if (task.valid()) task.wait();
}

void remove_stale_parts(const fs::path& folder, const fs::path& keep) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        // The part file of the wanted version and target stays, so its bytes can be resumed from.
        if (path == keep || path.extension() != ".part") continue;
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

}  // namespace

fs::path update_cache_folder(const fs::path& cache_dir, std::optional<std::uint32_t> instance) {
    fs::path folder = cache_dir / "updates";
    if (instance) folder /= fmt::format("instance-{}", *instance);
    return folder;
}

Fallible<fs::path> resolve_update_cache_folder(std::optional<std::uint32_t> instance) {
    auto cache = core::app_cache_dir();
    if (!cache) return std::unexpected(core::say("updater.no_cache_dir", "拿不到应用缓存目录：没有找到用户主目录"));
    return update_cache_folder(*cache, instance);
}

Fallible<DlSnapshot> start_download(UpdaterDownloadState& state, std::uint32_t rid,
                                    std::optional<std::size_t> source_index, bool restart,
                                    const Fallible<fs::path>& cache_folder) {
    std::lock_guard op(state.op_lock);
    const DlReleaseInfo info = TRY(list_sources(rid));
    auto sources = build_sources(info);
    const std::size_t i = source_index.value_or(0);
    // With three sources the valid indexes are 0 to 2; an empty list refuses even the default 0.
    if (i >= sources.size()) return std::unexpected(core::say("updater.no_such_source", "下载源 #{index} 不存在（当前共 {count} 个源）", {std::to_string(i), std::to_string(sources.size())}));
    const UpdateSource chosen = sources[i];
    const fs::path folder = TRY(cache_folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(core::say("updater.cache_dir_failed", "创建更新缓存目录失败：{reason}", {ec.message()}));
    // Named from the parsed version, never from the manifest's text as sent.
    const auto version = core::parse_semver(info.version);
    if (!version) return std::unexpected(core::say("updater.manifest_bad_version", "更新清单的版本号无效：{version}", {info.version}));
    const fs::path part = folder / fmt::format("{}_{}.part", core::semver_file_stem(*version), info.target);
    remove_stale_parts(folder, part);

    std::shared_future<void> old_task;
    {
        std::lock_guard lock(state.mu);
        auto& r = state.record;
        const auto& s = r.snapshot;
        std::error_code exists_ec;
        // A finished package of this version is answered as it stands, provided its file is still
        // on disk.
        if (s.status == DlStatus::Done && s.version == info.version && !restart && r.part_path &&
            fs::exists(*r.part_path, exists_ec))
            return s;
        // The same version from the same URL is already on its way, so a repeated start leaves
        // that worker alone.
        if (s.status == DlStatus::Downloading && s.version == info.version && s.url == chosen.url && !restart) return s;
        old_task = retire_worker(r, kSuperseded);
    }
    // Waits without mu, which the old worker may need in order to finish; holding it here would
    // deadlock. Afterwards the old worker no longer writes to the part file.
    wait_for(old_task);
    if (restart) fs::remove(part, ec);

    auto control = std::make_shared<std::atomic<std::uint8_t>>(kRun);
    auto wake = std::make_shared<DlWake>();
    DlSnapshot copy;
    {
        std::lock_guard lock(state.mu);
        auto& r = state.record;
        // If the old worker had generation 4, retiring it made 5 and this one gets 6.
        const std::uint64_t generation = ++r.generation;
        auto& s = r.snapshot;
        s.status = DlStatus::Downloading;
        s.version = info.version;
        r.part_path = part;
        r.signature = info.signature;
        std::error_code size_ec;
        // A restart counts from 0. Otherwise the bytes already in the part file show at once, and
        // a missing file sets size_ec and counts as 0.
        const auto size = restart ? 0 : fs::file_size(part, size_ec);
        s.downloaded = size_ec ? 0 : size;
        s.total.reset();
        s.speed = 0;
        s.source_index = chosen.index, s.source_label = chosen.label, s.url = chosen.url;
        s.error.reset();
        r.control = control;
        r.wake = wake;
        // The inputs include a shared pointer to the state, which keeps it alive for as long as
        // the detached thread runs.
        std::packaged_task<void()> task(
            [inputs = WorkerInputs{state.shared_from_this(), sources, generation, i, part, control, wake}] { download_worker(inputs); });
        r.task = task.get_future().share();
        // The thread starts while mu is held, so its first update waits until the Downloading
        // snapshot below has been sent.
        std::thread(std::move(task)).detach();
        copy = s;
        emit_progress(copy);
    }
    return copy;
}

Fallible<DlSnapshot> resume_download(UpdaterDownloadState& state, std::uint32_t rid,
                                     const Fallible<fs::path>& cache_folder) {
    std::size_t index = 0;
    {
        std::lock_guard lock(state.mu);
        index = state.record.snapshot.source_index;
    }
    // Passing restart as false keeps the part file, from whose end the worker asks the source to
    // continue.
    return start_download(state, rid, index, false, cache_folder);
}

DlSnapshot pause_download(UpdaterDownloadState& state) {
    DlSnapshot copy;
    {
        std::lock_guard lock(state.mu);
        auto& r = state.record;
        // Pausing takes no op_lock, so it can answer while a start or cancel is waiting for its
        // worker. A record that is not downloading is answered unchanged.
        if (r.snapshot.status != DlStatus::Downloading) return r.snapshot;
        if (r.control) r.control->store(kPause);
        if (r.wake) r.wake->notify_all();
        r.snapshot.status = DlStatus::Paused;
        r.snapshot.speed = 0;
        copy = r.snapshot;
        emit_progress(copy);
    }
    return copy;
}

DlSnapshot cancel_download(UpdaterDownloadState& state) {
    std::lock_guard op(state.op_lock);
    std::shared_future<void> task;
    std::optional<fs::path> part;
    {
        std::lock_guard lock(state.mu);
        task = retire_worker(state.record, kCancel);
        // Taking the path out of the record leaves install_package nothing to open.
        part = std::exchange(state.record.part_path, std::nullopt);
    }
    // The file is deleted after the worker has ended, so no late write or reopening can bring it
    // back.
    wait_for(task);
    if (part) {
        std::error_code ec;
        fs::remove(*part, ec);
    }
    DlSnapshot copy;
    {
        std::lock_guard lock(state.mu);
        auto& s = state.record.snapshot;
        // Version, source and URL keep their last values; the counters and the error are cleared.
        s.status = DlStatus::Idle;
        s.total.reset();
        s.downloaded = 0;
        s.speed = 0;
        s.error.reset();
        copy = s;
        emit_progress(copy);
    }
    return copy;
}

}  // namespace tarnlex::updater

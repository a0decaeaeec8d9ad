// The update download commands: thin declarations over updater/. Errors are plain texts.
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "startup/app_state.h"
#include "updater/download_control.h"
#include "updater/install.h"
#include "updater/sources.h"

namespace tarnlex::commands {

using startup::AppState;
namespace up = updater;

namespace {

// Connects the page's update controls to the updater, with one shared UpdaterDownloadState passed
// through start, pause, resume, cancel, install and the state query. Sources are listed for a rid,
// may be probed, and a download is then started with an optional source index. Start and resume
// both take their folder from this helper, so a resumed download is given the same folder as the
// started one. The instance number counts only when the instance is named: named with number 2
// passes 2, while an unnamed instance passes no number whatever its value.
Fallible<std::filesystem::path> cache_folder_of(const AppState& app) {
    const auto& id = app.instance;
    return up::resolve_update_cache_folder(id.named ? std::optional<std::uint32_t>(id.number) : std::nullopt);
}

}  // namespace

void register_updater_download_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.sync("updater_dl_sources", args(u32("rid")), [](std::uint32_t rid) -> Fallible<std::vector<up::UpdateSource>> {
        // If listing fails, TRY returns that error and no sources are built.
        return up::build_sources(TRY(up::list_sources(rid)));
    });
    reg.async("updater_dl_probe_sources", args(u32("rid")), [](std::uint32_t rid) -> Fallible<std::vector<up::SourceProbe>> {
        // Builds the list with the same two calls as updater_dl_sources, then probes it; nothing
        // is carried over from an earlier call.
        return up::probe_sources(up::build_sources(TRY(up::list_sources(rid))));
    });
    reg.sync("updater_dl_state", args(shared<up::UpdaterDownloadState>("state")),
             [](up::UpdaterDownloadState& state) { return state.snapshot(); });
    reg.async("updater_dl_start",
              args(u32("rid"), opt_usize("sourceIndex"), opt_bool("restart"), shared<AppState>("appState"),
                   shared<up::UpdaterDownloadState>("state")),
              [](std::uint32_t rid, std::optional<std::size_t> index, std::optional<bool> restart, AppState& app,
                 up::UpdaterDownloadState& state) {
                  // The folder result is passed without TRY, so start_download itself receives a
                  // failed lookup and deals with it. An absent index stays absent, and an absent
                  // restart counts as false.
                  return up::start_download(state, rid, index, restart.value_or(false), cache_folder_of(app));
              });
    reg.sync("updater_dl_pause", args(shared<up::UpdaterDownloadState>("state")),
             [](up::UpdaterDownloadState& state) { return up::pause_download(state); });
    reg.async("updater_dl_resume", args(u32("rid"), shared<AppState>("appState"), shared<up::UpdaterDownloadState>("state")),
              [](std::uint32_t rid, AppState& app, up::UpdaterDownloadState& state) {
                  return up::resume_download(state, rid, cache_folder_of(app));
              });
    reg.async("updater_dl_cancel", args(shared<up::UpdaterDownloadState>("state")),
              [](up::UpdaterDownloadState& state) { return up::cancel_download(state); });
    reg.async("updater_dl_install", args(u32("rid"), shared<up::UpdaterDownloadState>("state"), opt_bool("allowDowngrade")),
              [](std::uint32_t rid, up::UpdaterDownloadState& state, std::optional<bool> allow_downgrade) -> Fallible<void> {
                  // Kept in a local so the key and the config file handed to install_package stay
                  // alive for the whole call.
                  const auto config = up::config();
                  // A downgrade has to be asked for: leaving the argument out means false.
                  return up::install_package(state, rid, config.pubkey, config.config_file, allow_downgrade.value_or(false));
              });
}

}  // namespace tarnlex::commands

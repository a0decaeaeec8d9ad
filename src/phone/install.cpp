/*
 * Builds the phone gateway's state at start-up and ties it to the rest of the application. The
 * state borrows the process-wide terminals, connection pool and providers, while the pairing
 * coordinator is shared between the state and the shared objects, so both sides see the same
 * pending challenges. The tray reaches the server through hooks.
 */
#include "ipc/shared_objects.h"
#include "phone/gateway.h"
#include "phone/pairing.h"
#include "phone/uploads.h"
#include "startup/periodic_jobs.h"
#include "providers/registry.h"
#include "pty/pty_backend.h"
#include "ssh/pool.h"
#include "ssh/remote_pty.h"
#include "tray/tray.h"

namespace tarnlex::phone {
namespace {

// The shared objects live as long as the process and are never replaced: borrowed, not owned.
template <class T>
std::shared_ptr<T> borrowed(ipc::SharedObjects& shared) {
    // The aliasing constructor with an empty owner gives a pointer that never deletes its object.
    return std::shared_ptr<T>(std::shared_ptr<void>(), shared.find<T>());
}

}  // namespace

startup::PeriodicJob upload_cleanup_job(std::filesystem::path data_dir) {
    // The time is read inside the job, so each run measures upload age afresh.
    return {"mobile-uploads", std::chrono::seconds(0), limits::kUploadCleanupPeriod,
            [dir = std::move(data_dir)] { cleanup_old_uploads(dir, std::time(nullptr)); }};
}

void install_remote_access(ipc::SharedObjects& shared, std::shared_ptr<database::Database> db, std::filesystem::path data_dir) {
    auto coord = std::make_shared<PairCoordinator>();
    auto state = std::make_shared<RemoteServerState>();
    state->services.db = std::move(db);
    state->services.data_dir = std::move(data_dir);
    state->services.pairing = coord;
    state->services.terminals = borrowed<pty::PtyBackend>(shared);
    state->services.remote_terminals = borrowed<ssh::remote_pty::RemotePtyManager>(shared);
    state->services.pool = borrowed<ssh::SshConnectionPool>(shared);
    state->services.providers = borrowed<providers::registry::ProviderRegistry>(shared);
    shared.manage(state);
    shared.manage(coord);
    // The hooks hold the state weakly: they do not prolong its life, and once it is gone stopping
    // does nothing and no port is reported.
    std::weak_ptr<RemoteServerState> weak = state;
    tray::tray_hooks().stop_remote = [weak] {
        if (auto s = weak.lock()) (void)stop_remote_server(*s);
    };
    tray::tray_hooks().remote_port = [weak]() -> std::optional<std::uint16_t> {
        auto s = weak.lock();
        return s ? bound_port(*s) : std::nullopt;
    };
}

}  // namespace tarnlex::phone

#include "ipc/shared_objects.h"
#include "phone/gateway.h"
#include "phone/pairing.h"
#include "tray/tray.h"

namespace tarnlex::phone {

void install_remote_access(ipc::SharedObjects& shared, std::shared_ptr<database::Database> db) {
    auto coord = std::make_shared<PairCoordinator>();
    auto state = std::make_shared<RemoteServerState>();
    state->services.db = std::move(db);
    state->services.pairing = coord;
    shared.manage(state);
    shared.manage(coord);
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

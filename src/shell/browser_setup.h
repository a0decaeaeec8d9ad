#pragma once
// The embedded browser joins the application: routes under the data folder, screenshots in the
// cache, tab surfaces on the window layer, tab pages' calls through the gate, and every route's
// Chromium ended at exit.
#include <cstdint>
#include <memory>

namespace tarnlex::ipc {
class Dispatcher;
}
namespace tarnlex::database {
class Database;
}
namespace tarnlex::ssh {
class SshConnectionPool;
}

namespace tarnlex::shell {

void install_browser(ipc::Dispatcher& dispatcher, std::uint32_t instance, std::shared_ptr<ssh::SshConnectionPool> pool,
                     std::shared_ptr<database::Database> db);

}  // namespace tarnlex::shell

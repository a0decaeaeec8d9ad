#pragma once
// The vault lock for asynchronous tasks: waits on an Asio timer, so a waiting task holds no
// worker thread. Kept apart from oauth_vault.h to keep Asio out of that header's includers.
#include <boost/asio/awaitable.hpp>
#include <optional>

#include "secrets/oauth_vault.h"

namespace tarnlex::secrets {

// As VaultFolder::acquire_write_lock, suspending the calling coroutine between attempts.
boost::asio::awaitable<Result<VaultWriteLock>> acquire_write_lock_async(
    VaultFolder folder, std::chrono::milliseconds wait = secrets::limits::kVaultLockWait);
// The process-wide vault's form: no lock (and no failure) while it is unavailable.
boost::asio::awaitable<Result<std::optional<VaultWriteLock>>> acquire_write_lock_async();

}  // namespace tarnlex::secrets

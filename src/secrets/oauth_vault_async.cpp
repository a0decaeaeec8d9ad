/*
 * Waits for the vault's write lock inside a coroutine. It makes one non-blocking attempt at a time
 * and, while another holder has the lock, suspends on a timer before the next. The overload
 * without arguments runs the same loop on the process-wide folder.
 */
#include "secrets/oauth_vault_async.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/say.h"

namespace tarnlex::secrets {

// The folder is taken by value so the coroutine frame owns it across suspensions, where a
// reference could dangle.
boost::asio::awaitable<Result<VaultWriteLock>> acquire_write_lock_async(VaultFolder folder,
                                                                       std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        auto attempt = folder.try_create_lock();
        if (!attempt) co_return std::unexpected(std::move(attempt).error());
        if (*attempt) co_return std::move(**attempt);
        // Checked only after an attempt failed, so a zero wait still gets one try; the last sleep
        // may overrun the deadline by about one retry interval.
        if (std::chrono::steady_clock::now() >= deadline)
            co_return std::unexpected(AppError::custom(core::say("accounts.vault_lock_timeout", "等待共享凭据库写锁超时（另一个实例正在写入）")));
        timer.expires_after(secrets::limits::kVaultLockRetry);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

boost::asio::awaitable<Result<std::optional<VaultWriteLock>>> acquire_write_lock_async() {
    auto folder = current();
    if (!folder) co_return std::optional<VaultWriteLock>{};
    auto lock = co_await acquire_write_lock_async(*std::move(folder));
    if (!lock) co_return std::unexpected(std::move(lock).error());
    co_return std::optional<VaultWriteLock>(*std::move(lock));
}

}  // namespace tarnlex::secrets

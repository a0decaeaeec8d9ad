#include "pty/in_process_backend.h"

#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>

#include "core/log.h"
#include "pty/pty_process.h"

namespace tarnlex::pty_manager {

// The read queue between a terminal's reader thread and `read`: output blocks, then one end text.
class ReadQueue {
public:
    struct Item {
        pty_backend::Bytes block;
        std::optional<std::string> end;
    };
    enum class Take { Got, Timeout, Closed };

    // Waits while full. False once nobody will take items any more.
    bool put(Item item) {
        std::unique_lock lock(mu_);
        not_full_.wait(lock, [&] { return items_.size() < pty_limits::kReadQueueItems || consumer_gone_; });
        if (consumer_gone_) return false;
        items_.push_back(std::move(item));
        not_empty_.notify_one();
        return true;
    }
    void finish() {
        std::lock_guard lock(mu_);
        producer_done_ = true;
        not_empty_.notify_all();
    }
    void close_consumer() {
        std::lock_guard lock(mu_);
        consumer_gone_ = true;
        not_full_.notify_all();
    }
    Take take(Item& out, std::chrono::milliseconds wait) {
        std::unique_lock lock(mu_);
        if (!not_empty_.wait_for(lock, wait, [&] { return !items_.empty() || producer_done_; })) return Take::Timeout;
        if (items_.empty()) return Take::Closed;
        pop(out);
        return Take::Got;
    }
    bool try_take(Item& out) {
        std::lock_guard lock(mu_);
        if (items_.empty()) return false;
        pop(out);
        return true;
    }

private:
    void pop(Item& out) {
        out = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
    }
    std::mutex mu_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<Item> items_;
    bool producer_done_ = false;
    bool consumer_gone_ = false;
};

struct LocalPtySession {
    pty_backend::SpawnParams params;  // as given at spawn; resize does not change them
    std::chrono::steady_clock::time_point started_at;
    pty_backend::OutputBroadcast output_tx{pty_limits::kBroadcastBlocks};
    ReadQueue queue;
    std::mutex output_rx;  // concurrent reads of one terminal queue up here
    std::unique_ptr<PtyProcess> proc;

    ~LocalPtySession() {
        // Freeing a terminal ends its processes, like closing a kill-on-close job.
        queue.close_consumer();
        proc.reset();
        output_tx.close();
    }
};

// Starts one terminal; the session is not registered yet.
Fallible<std::shared_ptr<LocalPtySession>> spawn_local(const pty_backend::SpawnParams& params, std::uint32_t name_id) {
    auto session = std::make_shared<LocalPtySession>();
    session->params = params;
    LocalPtySession* s = session.get();  // the session outlives its reader: ~LocalPtySession joins it
    PtyHooks hooks;
    hooks.on_output = [s](const std::uint8_t* data, std::size_t size) {
        if (s->output_tx.has_receivers()) s->output_tx.send(data, size);
        return s->queue.put({pty_backend::Bytes(data, data + size), std::nullopt});
    };
    hooks.on_end = [s](const std::string& reason) {
        s->queue.put({{}, reason});
        s->queue.finish();
    };
    PtyChildSpec spec{params.file, params.args, params.cwd, params.env, params.cols, params.rows,
                      pty_limits::kInProcessReadChunk, fmt::format("pty-reader-{}", name_id)};
    session->proc = TRY(PtyProcess::start(spec, std::move(hooks)));
    session->started_at = std::chrono::steady_clock::now();
    return session;
}

}  // namespace tarnlex::pty_manager

namespace tarnlex::pty_backend {

using pty_manager::LocalPtySession;

InProcessBackend::InProcessBackend(std::chrono::milliseconds read_wait) : read_wait_(read_wait) {}

InProcessBackend::~InProcessBackend() = default;

Fallible<std::shared_ptr<LocalPtySession>> InProcessBackend::session_by_pid(std::uint32_t id) {
    std::shared_lock lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected("Unavailable pid");
    return it->second;
}

Fallible<std::uint32_t> InProcessBackend::spawn(const SpawnParams& params) {
    auto session = TRY(pty_manager::spawn_local(params, next_id_.load()));
    std::uint32_t id = next_id_.fetch_add(1);
    std::unique_lock lock(sessions_mu_);
    sessions_[id] = std::move(session);
    return id;
}

Fallible<void> InProcessBackend::write(std::uint32_t id, const std::string& data) {
    auto s = TRY(session_by_pid(id));
    return s->proc->write_all(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

Fallible<Bytes> InProcessBackend::read(std::uint32_t id) {
    auto s = TRY(session_by_pid(id));
    std::lock_guard rx(s->output_rx);
    pty_manager::ReadQueue::Item item;
    switch (s->queue.take(item, read_wait_)) {
        case pty_manager::ReadQueue::Take::Timeout: return std::unexpected("read timeout");
        case pty_manager::ReadQueue::Take::Closed: return std::unexpected("EOF");
        case pty_manager::ReadQueue::Take::Got: break;
    }
    if (item.end) return std::unexpected(*item.end);
    Bytes out = std::move(item.block);
    while (out.size() <= pty_limits::kReadDrainBytes && s->queue.try_take(item)) {
        if (item.end) {
            core::log::warn("tarnlex_lib::pty_manager", "pty_read drain 遇到错误后置: {}", *item.end);
            break;
        }
        out.insert(out.end(), item.block.begin(), item.block.end());
    }
    return out;
}

Fallible<void> InProcessBackend::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
    auto s = TRY(session_by_pid(id));
    return s->proc->resize(cols, rows);
}

Fallible<void> InProcessBackend::kill(std::uint32_t id) {
    std::shared_ptr<LocalPtySession> s;
    {
        std::unique_lock lock(sessions_mu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return std::unexpected("Unavailable pid");
        s = std::move(it->second);
        sessions_.erase(it);
    }
    s->proc->terminate();
    return {};
}

Fallible<std::uint32_t> InProcessBackend::exit_status(std::uint32_t id) {
    auto s = TRY(session_by_pid(id));
    int code = s->proc->wait_exit();
    {
        std::unique_lock lock(sessions_mu_);
        auto it = sessions_.find(id);
        if (it != sessions_.end() && it->second == s) sessions_.erase(it);
    }
    return static_cast<std::uint32_t>(code);
}

std::vector<ActiveTerminal> InProcessBackend::list_active() {
    std::shared_lock lock(sessions_mu_);
    std::vector<ActiveTerminal> out;
    for (const auto& [id, s] : sessions_) out.emplace_back(id, s->params.session_id);
    return out;
}

Fallible<std::uint32_t> InProcessBackend::restart(std::uint32_t id) {
    auto s = TRY(session_by_pid(id));
    SpawnParams params = s->params;
    s.reset();
    if (auto killed = kill(id); !killed && killed.error().find("Unavailable pid") == std::string::npos)
        return std::unexpected(fmt::format("restart: kill 阶段失败: {}", killed.error()));
    return spawn(params);
}

Fallible<std::shared_ptr<OutputSubscription>> InProcessBackend::subscribe_output(std::uint32_t id) {
    auto s = TRY(session_by_pid(id));
    return s->output_tx.subscribe();
}

Fallible<Duration> InProcessBackend::idle_for(std::uint32_t id) {
    auto s = TRY(session_by_pid(id));
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - s->started_at);
}

Fallible<std::uint32_t> InProcessBackend::os_pid(std::uint32_t id) {
    auto s = TRY(session_by_pid(id));
    auto pid = s->proc->pid();
    if (pid <= 0) return std::unexpected("pty has no OS process id");
    return static_cast<std::uint32_t>(pid);
}

}  // namespace tarnlex::pty_backend

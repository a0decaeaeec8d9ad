#include "pty/in_process_backend.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/say.h"
#include "pty/answer_input.h"
#include "pty/deadlines.h"
#include "pty/pty_process.h"
#include "pty/screen_model.h"

namespace tarnlex::pty::manager {

// The read queue between a terminal's reader thread and `read`: output blocks, then one end text.
// A read that finds nothing waits as a registered answer, not on a thread; the first block to
// arrive answers the oldest waiting read.
class ReadQueue : public std::enable_shared_from_this<ReadQueue> {
public:
    explicit ReadQueue(std::chrono::milliseconds grace) : grace_(grace) {}

    struct Item {
        std::uint64_t offset = 0;  // where `block` starts in the terminal's output
        pty::Bytes block;
        std::optional<std::string> end;
    };

    // Waits while full, so the program waits for its reader. A reader that took nothing for the
    // grace time (a hung or closed page) holds it no longer: the oldest queued output goes
    // instead, as the screen model has it all. False once nobody will take items any more.
    bool put(Item item) {
        std::unique_lock lock(mu_);
        const auto room = [&] { return items_.size() < pty::limits::kReadQueueItems || consumer_gone_; };
        while (!not_full_.wait_until(lock, last_take_ + grace_, room)) {
            if (std::chrono::steady_clock::now() < last_take_ + grace_) continue;  // a take came meanwhile
            if (dropped_ == 0)
                core::log::warn("tarnlex_lib::pty_manager", "终端读取方 {} ms 未取输出，丢弃最旧的排队输出", grace_.count());
            dropped_ += items_.front().block.size();
            items_.pop_front();
        }
        if (consumer_gone_) return false;
        if (!item.end && !trim_to_floor(item)) return true;
        if (waiters_.empty()) {
            items_.push_back(std::move(item));
            return true;
        }
        Waiter w = std::move(waiters_.front());
        waiters_.pop_front();
        lock.unlock();
        pty::Deadlines::shared().cancel(w.deadline);
        if (item.end) w.done(std::unexpected(*item.end));
        else w.done(std::move(item.block));
        return true;
    }
    // Reads still waiting end empty: they were made for a screen that is gone.
    void end_waiting() {
        std::deque<Waiter> waiting;
        {
            std::lock_guard lock(mu_);
            waiting.swap(waiters_);
        }
        for (auto& w : waiting) {
            pty::Deadlines::shared().cancel(w.deadline);
            w.done(pty::Bytes{});
        }
    }
    // Reads go on from `offset`: queued output before it is dropped now, later output before it
    // as it comes.
    void resume_at(std::uint64_t offset) {
        {
            std::lock_guard lock(mu_);
            floor_ = std::max(floor_, offset);
            while (!items_.empty() && !items_.front().end && !trim_to_floor(items_.front())) items_.pop_front();
        }
        not_full_.notify_all();
        end_waiting();
    }
    void finish() {
        std::deque<Waiter> waiting;
        {
            std::lock_guard lock(mu_);
            producer_done_ = true;
            waiting.swap(waiters_);
        }
        for (auto& w : waiting) {
            pty::Deadlines::shared().cancel(w.deadline);
            w.done(std::unexpected("EOF"));
        }
    }
    void close_consumer() {
        std::deque<Waiter> waiting;
        {
            std::lock_guard lock(mu_);
            consumer_gone_ = true;
            waiting.swap(waiters_);
        }
        not_full_.notify_all();
        for (auto& w : waiting) {
            pty::Deadlines::shared().cancel(w.deadline);
            w.done(std::unexpected("EOF"));
        }
    }
    // Answers with waiting output joined up to the drain limit, "EOF" once the output ended, or
    // "read timeout" when nothing came within `wait`.
    void take_later(std::chrono::milliseconds wait, pty::ReadDone done) {
        std::unique_lock lock(mu_);
        if (items_.empty()) {
            if (producer_done_ || consumer_gone_) {
                lock.unlock();
                done(std::unexpected("EOF"));
                return;
            }
            const std::uint64_t id = next_waiter_++;
            auto deadline = pty::Deadlines::shared().at(std::chrono::steady_clock::now() + wait,
                                                                [self = weak_from_this(), id] {
                                                                    if (auto q = self.lock()) q->expire(id);
                                                                });
            waiters_.push_back({id, deadline, std::move(done)});
            return;
        }
        Fallible<pty::Bytes> out = take_locked();
        lock.unlock();
        not_full_.notify_all();
        done(std::move(out));
    }

private:
    struct Waiter {
        std::uint64_t id = 0;
        pty::Deadlines::Token deadline = 0;
        pty::ReadDone done;
    };
    // Cuts what lies before the floor off a block; false when nothing is left. Caller holds mu_.
    bool trim_to_floor(Item& item) const {
        if (item.offset >= floor_) return true;
        const std::uint64_t cut = std::min<std::uint64_t>(floor_ - item.offset, item.block.size());
        item.block.erase(item.block.begin(), item.block.begin() + static_cast<std::ptrdiff_t>(cut));
        item.offset += cut;
        return !item.block.empty();
    }
    Fallible<pty::Bytes> take_locked() {
        last_take_ = std::chrono::steady_clock::now();
        dropped_ = 0;
        Item item = std::move(items_.front());
        items_.pop_front();
        if (item.end) return std::unexpected(*item.end);
        pty::Bytes out = std::move(item.block);
        while (out.size() <= pty::limits::kReadDrainBytes && !items_.empty()) {
            Item next = std::move(items_.front());
            items_.pop_front();
            if (next.end) {
                core::log::warn("tarnlex_lib::pty_manager", "pty_read drain 遇到错误后置: {}", *next.end);
                break;
            }
            out.insert(out.end(), next.block.begin(), next.block.end());
        }
        return out;
    }
    void expire(std::uint64_t id) {
        pty::ReadDone done;
        {
            std::lock_guard lock(mu_);
            auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.id == id; });
            if (it == waiters_.end()) return;
            done = std::move(it->done);
            waiters_.erase(it);
        }
        done(std::unexpected("read timeout"));
    }

    std::mutex mu_;
    std::condition_variable not_full_;
    std::deque<Item> items_;
    std::deque<Waiter> waiters_;
    std::uint64_t next_waiter_ = 0;
    std::uint64_t floor_ = 0;  // output before this offset is never handed to a read
    bool producer_done_ = false;
    bool consumer_gone_ = false;
    const std::chrono::milliseconds grace_;
    std::chrono::steady_clock::time_point last_take_ = std::chrono::steady_clock::now();
    std::uint64_t dropped_ = 0;  // since the last take
};

struct LocalPtySession {
    LocalPtySession(const pty::SpawnParams& p, std::chrono::milliseconds grace)
        : params(p), queue(std::make_shared<ReadQueue>(grace)), screen(p.cols, p.rows) {}

    pty::SpawnParams params;  // as given at spawn; resize does not change them
    std::chrono::steady_clock::time_point started_at;
    pty::OutputBroadcast output_tx{pty::limits::kBroadcastBlocks};
    // Shared with pending read deadlines, which may fire after the session is gone.
    std::shared_ptr<ReadQueue> queue;
    pty::ScreenModel screen;
    pty::AnswerInput answers;
    std::unique_ptr<PtyProcess> proc;

    ~LocalPtySession() {
        // Freeing a terminal ends its processes, like closing a kill-on-close job.
        queue->close_consumer();
        answers.detach();
        proc.reset();
        output_tx.close();
    }
};

// Starts one terminal; the session is not registered yet.
Fallible<std::shared_ptr<LocalPtySession>> spawn_local(const pty::SpawnParams& params, std::uint32_t name_id,
                                                       std::chrono::milliseconds grace) {
    TRY(pty::check_screen_size(params.cols, params.rows));
    auto session = std::make_shared<LocalPtySession>(params, grace);
    LocalPtySession* s = session.get();  // the session outlives its reader: ~LocalPtySession joins it
    PtyHooks hooks;
    hooks.on_output = [s](const std::uint8_t* data, std::size_t size) {
        // The screen first: output anyone has seen is in the next snapshot. It answers the
        // program's requests, shown in a window or not.
        std::string answers;
        const std::uint64_t offset = s->screen.feed(data, size, answers);
        s->answers.send(std::move(answers));
        if (s->output_tx.has_receivers()) s->output_tx.send(data, size);
        return s->queue->put({offset, pty::Bytes(data, data + size), std::nullopt});
    };
    hooks.on_end = [s](const std::string& reason) {
        s->queue->put({0, {}, reason});
        s->queue->finish();
    };
    PtyChildSpec spec{params.file, params.args, params.cwd, params.env, {}, params.cols, params.rows,
                      pty::limits::kInProcessReadChunk, fmt::format("pty-reader-{}", name_id)};
    session->proc = TRY(PtyProcess::start(spec, std::move(hooks)));
    session->answers.attach(*session->proc);
    session->started_at = std::chrono::steady_clock::now();
    return session;
}

}  // namespace tarnlex::pty::manager

namespace tarnlex::pty {

using pty::manager::LocalPtySession;

InProcessBackend::InProcessBackend(std::chrono::milliseconds read_wait, std::chrono::milliseconds pace_grace)
    : read_wait_(read_wait), pace_grace_(pace_grace) {}

InProcessBackend::~InProcessBackend() {
    // Exit answers still due look the terminal up in the table: it must outlive the sessions.
    std::map<std::uint32_t, std::shared_ptr<LocalPtySession>> sessions;
    {
        std::unique_lock lock(sessions_mu_);
        sessions.swap(sessions_);
    }
}

Fallible<std::shared_ptr<LocalPtySession>> InProcessBackend::session_by_pid(std::uint32_t id) {
    std::shared_lock lock(sessions_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected("Unavailable pid");
    return it->second;
}

Fallible<std::uint32_t> InProcessBackend::spawn(const SpawnParams& params) {
    auto session = TRY(pty::manager::spawn_local(params, next_id_.load(), pace_grace_));
    std::uint32_t id = next_id_.fetch_add(1);
    std::unique_lock lock(sessions_mu_);
    sessions_[id] = std::move(session);
    return id;
}

Fallible<void> InProcessBackend::write(std::uint32_t id, const std::string& data) {
    auto s = TRY(session_by_pid(id));
    return s->proc->write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

void InProcessBackend::read_later(std::uint32_t id, ReadDone done) {
    auto s = session_by_pid(id);
    if (!s) {
        // A read that arrives after its program's end was reported finds the output ended.
        bool ended = false;
        {
            std::shared_lock lock(sessions_mu_);
            ended = ended_codes_.contains(id);
        }
        return done(std::unexpected(ended ? "EOF" : s.error()));
    }
    (*s)->queue->take_later(read_wait_, std::move(done));
}

Fallible<void> InProcessBackend::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
    auto s = TRY(session_by_pid(id));
    TRY(pty::check_screen_size(cols, rows));
    TRY(s->proc->resize(cols, rows));
    s->screen.resize(cols, rows);
    return {};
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

void InProcessBackend::exit_status_later(std::uint32_t id, ExitDone done) {
    auto s = session_by_pid(id);
    if (!s) {
        std::optional<std::uint32_t> ended;
        {
            std::shared_lock lock(sessions_mu_);
            if (auto it = ended_codes_.find(id); it != ended_codes_.end()) ended = it->second;
        }
        if (ended) return done(*ended);
        return done(std::unexpected(s.error()));
    }
    std::weak_ptr<LocalPtySession> weak = *s;
    pty::manager::PtyProcess& proc = *(*s)->proc;
    // Runs on the terminal's waiter thread, which its session joins when freed: the session is
    // let go on a thread of its own.
    proc.when_exited([this, id, weak, done = std::move(done)](int code) {
        std::shared_ptr<LocalPtySession> ended;
        {
            std::unique_lock lock(sessions_mu_);
            auto it = sessions_.find(id);
            if (it != sessions_.end() && it->second == weak.lock()) {
                ended = std::move(it->second);
                sessions_.erase(it);
                ended_codes_[id] = static_cast<std::uint32_t>(code);
                if (ended_codes_.size() > pty::limits::kEndedCodesKept) ended_codes_.erase(ended_codes_.begin());
            }
        }
        if (ended) std::thread([ended = std::move(ended)] {}).detach();
        done(static_cast<std::uint32_t>(code));
    });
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
        return std::unexpected(core::say("pty.restart_unkilled", "restart: kill 阶段失败: {reason}", {killed.error()}));
    return spawn(params);
}

Fallible<PtySnapshot> InProcessBackend::snapshot(std::uint32_t id, bool include_history) {
    auto s = TRY(session_by_pid(id));
    // Before the screen is taken: output arriving meanwhile stays for the new reader, never for
    // a read made by a page that is gone.
    s->queue->end_waiting();
    return s->screen.snapshot(include_history);
}

Fallible<void> InProcessBackend::resume_at(std::uint32_t id, std::uint64_t offset) {
    auto s = TRY(session_by_pid(id));
    s->queue->resume_at(offset);
    return {};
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
    // A reaped child's id is free for the system to give to any later process.
    if (s->proc->reaped()) return std::unexpected("pty process has ended");
    return static_cast<std::uint32_t>(pid);
}

}  // namespace tarnlex::pty

#include "pty/host/host_session.h"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>

#include "pty/limits.h"

namespace tarnlex::pty::host {

HostSession::HostSession(std::string id, std::size_t ring_bytes, std::uint16_t cols, std::uint16_t rows)
    : id_(std::move(id)), ring_(ring_bytes),
      screen_(std::make_unique<pty::TerminalScreen>(cols, rows, pty::limits::kHostScrollbackLines)), cols_(cols),
      rows_(rows), screen_thread_([this] { run_screen(); }) {}

HostSession::~HostSession() {
    {
        std::lock_guard lock(mu_);
        killed_ = true;
        holds_.clear();
    }
    progress_.notify_all();
    answers_.detach();
    proc_.reset();  // the reader may wait for the screen thread, which still runs here
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    progress_.notify_all();
    screen_thread_.join();
}

Fallible<std::shared_ptr<HostSession>> HostSession::start(const pty::rpc::request::Spawn& spawn, std::size_t ring_bytes,
                                                          std::function<void(const std::string&)> on_ended) {
    std::shared_ptr<HostSession> s(new HostSession(spawn.session_id, ring_bytes, spawn.cols, spawn.rows));
    HostSession* self = s.get();  // the session outlives its threads: its destructor joins them
    pty::manager::PtyHooks hooks;
    hooks.on_output = [self](const std::uint8_t* data, std::size_t size) {
        self->on_output(data, size);
        return true;
    };
    hooks.on_exit = [self, on_ended = std::move(on_ended)](int code) {
        {
            std::lock_guard lock(self->mu_);
            self->exit_code_ = code;
        }
        self->wake_watchers();
        if (on_ended) on_ended(self->id_);
    };
    pty::manager::PtyChildSpec spec{spawn.file, spawn.args, spawn.cwd, spawn.env, spawn.env_remove, spawn.cols,
                                   spawn.rows, pty::limits::kHostReadChunk, "pty-host-read"};
    s->proc_ = TRY(pty::manager::PtyProcess::start(spec, std::move(hooks)));
    s->answers_.attach(*s->proc_);
    return s;
}

void HostSession::on_output(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const std::size_t part = std::min(size, ring_.capacity());
        const bool request = requests_.spot(data, part);
        bool wake_screen = false;
        {
            std::unique_lock lock(mu_);
            // Bytes the screen model has not read, or a paced watcher has not been pushed, stay in
            // the ring: the reader waits for them instead.
            const auto room = [&] {
                std::uint64_t floor = screen_offset_;
                for (const auto& [w, cursor] : holds_) floor = std::min(floor, cursor);
                return released_ || ring_.total() + part - floor <= ring_.capacity();
            };
            if (!room()) {
                want_screen_at(lock, ring_.total());
                progress_.wait(lock, room);
            }
            ring_.append(data, part);
            if (released_) screen_offset_ = ring_.total();  // counted, kept nowhere
            // The screen model is woken for a good amount of output at once, not for every read:
            // each wake-up costs the reader a system call, and whoever needs the screen asks for it.
            wake_screen = ring_.total() - screen_offset_ >= screen_lag();
            // A program waiting for an answer (device attributes, cursor position) gets it now.
            if (request) {
                screen_wanted_at_ = std::max(screen_wanted_at_, ring_.total());
                wake_screen = true;
            }
        }
        if (wake_screen) progress_.notify_all();
        wake_watchers();
        data += part;
        size -= part;
    }
}

void HostSession::run_screen() {
    pthread_setname_np(pthread_self(), "pty-screen");
    std::unique_lock lock(mu_);
    for (;;) {
        progress_.wait(lock, [&] {
            const std::uint64_t waiting = ring_.total() - screen_offset_;
            return stopping_ || (waiting > 0 && (waiting >= screen_lag() || screen_wanted_at_ > screen_offset_));
        });
        if (ring_.total() <= screen_offset_) return;  // stopping
        // Parsed where it lies: the reader never overwrites bytes the screen has not read, and the
        // ring is released only under screen_mu_.
        const auto piece = ring_.view(screen_offset_, pty::limits::kHostScreenChunk);
        lock.unlock();  // never both locks here: output keeps flowing while the screen parses
        std::string answers;
        {
            std::lock_guard screen_lock(screen_mu_);
            if (screen_) {
                screen_->feed(piece.data(), piece.size());
                answers = screen_->take_answers();
            }
            screen_fed_ += piece.size();
        }
        answers_.send(std::move(answers));
        lock.lock();
        // Released meanwhile: the ring is gone and the offset already moved past it.
        if (released_) screen_offset_ = ring_.total();
        else screen_offset_ += piece.size();
        progress_.notify_all();
    }
}

std::uint64_t HostSession::screen_lag() const {
    return std::min<std::uint64_t>(pty::limits::kHostScreenLagBytes, ring_.capacity() / 4);
}

void HostSession::want_screen_at(std::unique_lock<std::mutex>&, std::uint64_t offset) {
    screen_wanted_at_ = std::max(screen_wanted_at_, offset);
    progress_.notify_all();
}

void HostSession::await_screen(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t upto = ring_.total();
    want_screen_at(lock, upto);
    progress_.wait(lock, [&] { return screen_offset_ >= upto; });
}

void HostSession::wake_watchers() {
    std::vector<std::shared_ptr<Watcher>> live;
    {
        std::lock_guard lock(mu_);
        std::erase_if(watchers_, [&](const std::weak_ptr<Watcher>& w) {
            auto s = w.lock();
            if (!s) return true;
            live.push_back(std::move(s));
            return false;
        });
    }
    for (auto& w : live) w->wake();
}

std::uint32_t HostSession::pid() const { return static_cast<std::uint32_t>(proc_->pid()); }

Fallible<void> HostSession::write(const pty::rpc::Bytes& data) { return proc_->write(data.data(), data.size()); }

Fallible<void> HostSession::resize(std::uint16_t cols, std::uint16_t rows) {
    TRY(proc_->resize(cols, rows));
    std::unique_lock lock(mu_);
    cols_ = cols;
    rows_ = rows;
    await_screen(lock);
    std::lock_guard screen_lock(screen_mu_);
    if (screen_) screen_->resize(cols, rows);
    return {};
}

void HostSession::kill() {
    {
        std::lock_guard lock(mu_);
        killed_ = true;
        holds_.clear();
    }
    progress_.notify_all();
    proc_->terminate();
}

void HostSession::hold(const Watcher* w, std::optional<std::uint64_t> cursor) {
    {
        std::lock_guard lock(mu_);
        if (cursor && !killed_) holds_[w] = std::max(*cursor, ring_.oldest());
        else holds_.erase(w);
    }
    progress_.notify_all();
}

Fallible<pty::rpc::response::Snapshot> HostSession::snapshot(bool include_history, std::size_t max_bytes) {
    std::unique_lock lock(mu_);
    await_screen(lock);
    std::lock_guard screen_lock(screen_mu_);
    lock.unlock();
    if (!screen_) return std::unexpected(fmt::format("session {} has ended and its screen was released", id_));
    // screen_fed_, not the ring's total: the screen thread may have parsed past what it counted yet,
    // and output may have arrived since the wait.
    return pty::rpc::response::Snapshot{id_, screen_->cols(), screen_->rows(), screen_->snapshot(include_history, max_bytes),
                                        screen_fed_};
}

Fallible<void> HostSession::reset_screen() {
    std::unique_lock lock(mu_);
    await_screen(lock);
    std::lock_guard screen_lock(screen_mu_);
    if (!screen_) return std::unexpected(fmt::format("session {} has ended and its screen was released", id_));
    screen_->reset();
    return {};
}

void HostSession::exit_delivered(const Watcher* w) {
    std::unique_ptr<pty::TerminalScreen> screen;
    {
        std::lock_guard lock(mu_);
        std::erase_if(watchers_, [&](const std::weak_ptr<Watcher>& x) {
            auto s = x.lock();
            return !s || s.get() == w;
        });
        holds_.erase(w);
        if (released_ || !exit_code_ || !watchers_.empty()) return;
        released_ = true;
        std::lock_guard screen_lock(screen_mu_);  // the screen may be parsing the ring's bytes
        ring_.release();
        screen_offset_ = ring_.total();
        screen = std::move(screen_);
    }
    progress_.notify_all();
    screen.reset();
    ::malloc_trim(0);  // the screen's many small blocks go back to the system, not only to the heap
}

pty::rpc::SessionInfo HostSession::info() {
    std::lock_guard lock(mu_);
    return {id_, pid(), cols_, rows_, ring_.total(), ring_.oldest(), !exit_code_.has_value()};
}

void HostSession::add_watcher(const std::shared_ptr<Watcher>& w) {
    std::lock_guard lock(mu_);
    watchers_.push_back(w);
}

HostSession::Pull HostSession::pull(std::uint64_t cursor, std::size_t max_bytes, pty::rpc::Bytes& data) {
    Pull p;
    data.clear();
    std::lock_guard lock(mu_);
    if (cursor < ring_.oldest()) {
        p.gap = pty::rpc::response::GapWarning{id_, cursor, ring_.oldest()};
        cursor = ring_.oldest();
    }
    cursor = std::min(cursor, ring_.total());
    p.offset = cursor;
    ring_.copy(cursor, max_bytes, data);
    if (data.empty() && exit_code_) p.exit_code = exit_code_;
    return p;
}

}  // namespace tarnlex::pty::host

#include "ssh/remote_pty.h"

#include <random>

#include "core/log.h"
#include "core/say.h"
#include "pty/pty_backend.h"

namespace tarnlex::ssh::remote_pty {

namespace {

constexpr std::string_view kRemotePtyLog = "tarnlex_lib::ssh::remote_pty";

// Wakes the channel task when either of its sources has something.
struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t count = 0;
    void notify() {
        std::lock_guard l(mu);
        ++count;
        cv.notify_all();
    }
};

}  // namespace

void run_channel(SessionChannel channel, std::shared_ptr<BoundedQueue<Command>> commands,
                 std::shared_ptr<BoundedQueue<Output>> output, std::shared_ptr<pty::OutputBroadcast> subscribers,
                 std::shared_ptr<pty::ScreenModel> screen, std::string name) {
    auto signal = std::make_shared<Signal>();
    commands->set_push_hook([signal] { signal->notify(); });
    channel.set_arrival_hook([signal] { signal->notify(); });
    std::mt19937 coin{std::random_device{}()};

    std::string exit = "无退出状态";  // what the host said of the program's end
    std::optional<int> status;
    auto note_exit = [&](const ChannelMessage& m) {
        if (m.kind == ChannelMessage::Kind::ExitStatus) {
            exit = fmt::format("退出状态 {}", m.exit_status);
            status = m.exit_status;
        } else if (m.kind == ChannelMessage::Kind::ExitSignal)
            exit = "信号 SIG" + m.bytes;
    };
    auto end_with = [&](std::string text, std::string_view why) {
        core::log::info(kRemotePtyLog, "[remote-pty] {} 远程终端结束: {}（{}）", name, why, exit);
        // Writes fail from here on, before any reader can see the end.
        commands->close_receiver();
        output->send(Output{true, std::move(text), 0, status});
        output->close_sender();
    };
    // A channel that ended as its connection was cut (a dropped network, a host whose server
    // went away) tells nothing of the program, even when the host reported its end just before:
    // only a host that still answers afterwards makes it the program's own end.
    auto end_as_host_said = [&](std::string_view why) {
        if (channel.host_answers(Clock::now() + kHostAnswerWait)) end_with(std::string(kEof), why);
        else {
            status.reset();  // the program's status is only the host's when it ended by itself
            end_with(std::string(kConnectionLost), "连接已断开");
        }
    };
    // One command; false when the terminal ended.
    auto apply = [&](Command& c) -> bool {
        switch (c.kind) {
        case Command::Kind::Write:
            if (auto w = channel.write(c.bytes); !w) {
                end_with("远程 PTY 写入失败: " + w.error(), "写入失败");
                return false;
            }
            return true;
        case Command::Kind::Resize:
            if (auto r = channel.window_change(c.cols, c.rows); !r)
                core::log::warn(kRemotePtyLog, "[remote-pty] resize 失败: {}", r.error());
            else
                screen->resize(c.cols, c.rows);
            return true;
        case Command::Kind::Close:
            channel.close();
            end_with(std::string(kEof), "按请求关闭");
            return false;
        }
        return true;
    };
    // One channel message; false when the terminal ended.
    auto deliver = [&](ChannelMessage& m) -> bool {
        switch (m.kind) {
        case ChannelMessage::Kind::Data:
        case ChannelMessage::Kind::ExtendedData: {
            const auto* data = reinterpret_cast<const std::uint8_t*>(m.bytes.data());
            if (subscribers->has_receivers()) subscribers->send(data, m.bytes.size());
            // The page's own terminal answers the program's requests: the model's are dropped.
            std::string answered;
            const auto end = screen->feed(data, m.bytes.size(), answered) + m.bytes.size();
            if (!output->send(Output{false, std::move(m.bytes), end})) {
                core::log::info(kRemotePtyLog, "[remote-pty] {} 远程终端结束: 无人读取", name);
                commands->close_receiver();
                return false;
            }
            return true;
        }
        case ChannelMessage::Kind::ExitStatus:
        case ChannelMessage::Kind::ExitSignal:
            note_exit(m);
            return true;
        case ChannelMessage::Kind::Eof:
            // The host's word on how the program ended follows its EOF, and the channel's close
            // after it; both are awaited before the end is judged.
            for (auto until = Clock::now() + kExitStatusWait;;) {
                auto after = channel.next(until);
                if (!after || after->kind == ChannelMessage::Kind::Close) break;
                note_exit(*after);
            }
            end_as_host_said("主机发来 EOF");
            return false;
        case ChannelMessage::Kind::Close:
            end_as_host_said("通道已关闭");
            return false;
        }
        return true;
    };

    bool running = true;
    while (running) {
        std::uint64_t seen;
        {
            std::lock_guard l(signal->mu);
            seen = signal->count;
        }
        bool did = false;
        bool commands_first = coin() & 1;
        for (int turn = 0; turn < 2 && running; ++turn) {
            if ((turn == 0) == commands_first) {
                if (auto c = commands->try_receive()) {
                    did = true;
                    running = apply(*c);
                }
            } else if (auto m = channel.next(Clock::now())) {
                did = true;
                running = deliver(*m);
            }
        }
        if (!running || did) continue;
        std::unique_lock l(signal->mu);
        signal->cv.wait(l, [&] { return signal->count != seen; });
    }
    commands->close_receiver();
    commands->set_push_hook({});
    channel.set_arrival_hook({});
    subscribers->close();
}

RemotePtyManager::~RemotePtyManager() {
    std::map<std::uint32_t, std::shared_ptr<RemotePtyHandle>> all;
    {
        std::lock_guard l(mu_);
        all.swap(ptys_);
    }
    std::vector<Task> tasks;
    {
        std::lock_guard l(tasks_mu_);
        tasks.swap(tasks_);
    }
    // A task waiting on a full output queue nobody reads ends once the queue is gone.
    for (auto& t : tasks) t.output->close_receiver();
    for (auto& [id, h] : all) h->write_tx->send(Command{Command::Kind::Close, {}, 0, 0});
    for (auto& t : tasks) t.thread.join();
}

Fallible<std::uint32_t> RemotePtyManager::spawn(SshConnectionPool& pool, const SpawnRequest& r) {
    auto channel = TRY(pool.open_session_channel(r.host_id));
    if (auto p = channel.request_pty("xterm-256color", r.cols, r.rows); !p)
        return std::unexpected(core::say("ssh.pty_failed", "request_pty 失败: {reason}", {p.error()}));
    auto started = r.command.empty() ? channel.request_shell() : channel.exec(r.command);
    if (!started) return std::unexpected(core::say("ssh.exec_failed", "exec 失败: {reason}", {started.error()}));

    auto handle = std::make_shared<RemotePtyHandle>();
    handle->host_id = r.host_id;
    handle->session_id = r.session_id;
    handle->tmux_session = r.tmux_session;
    handle->write_tx = std::make_shared<BoundedQueue<Command>>(kCommandQueueCapacity);
    handle->output = std::make_shared<BoundedQueue<Output>>(kOutputQueueCapacity);
    handle->subscribers = std::make_shared<pty::OutputBroadcast>(kBroadcastCapacity);
    handle->screen = std::make_shared<pty::ScreenModel>(r.cols, r.rows);
    auto id = next_id_.fetch_add(1);
    {
        std::lock_guard l(mu_);
        ptys_[id] = handle;
    }
    std::lock_guard l(tasks_mu_);
    std::erase_if(tasks_, [](Task& t) {
        if (!*t.done) return false;
        t.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([channel = std::move(channel), commands = handle->write_tx, output = handle->output,
                        subscribers = handle->subscribers, screen = handle->screen, done,
                        name = fmt::format("{} id={}", r.host_id, id)]() mutable {
        run_channel(std::move(channel), std::move(commands), std::move(output), std::move(subscribers), std::move(screen),
                    std::move(name));
        *done = true;
    });
    tasks_.push_back(Task{std::move(thread), done, handle->output});
    core::log::info(kRemotePtyLog, "[remote-pty] {} 远程终端已启动 id={}", r.host_id, id);
    return id;
}

Fallible<std::shared_ptr<RemotePtyHandle>> RemotePtyManager::get_handle(std::uint32_t id) const {
    std::lock_guard l(mu_);
    auto it = ptys_.find(id);
    if (it == ptys_.end()) return std::unexpected(std::string(kUnknownId));
    return it->second;
}

Fallible<void> RemotePtyManager::write(std::uint32_t id, std::string bytes) {
    auto h = TRY(get_handle(id));
    if (!h->write_tx->send(Command{Command::Kind::Write, std::move(bytes), 0, 0}))
        return std::unexpected(std::string(kWriteClosed));
    return {};
}

Fallible<void> RemotePtyManager::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
    auto h = TRY(get_handle(id));
    if (!h->write_tx->send(Command{Command::Kind::Resize, {}, cols, rows}))
        return std::unexpected(std::string(kResizeClosed));
    return {};
}

namespace {

// What of a chunk a screen drawn up to `resume_at` does not hold yet.
std::string unseen(Output& chunk, std::uint64_t resume_at) {
    if (resume_at == 0) return std::move(chunk.bytes);
    if (chunk.end_offset <= resume_at) return {};
    const auto fresh = chunk.end_offset - resume_at;
    if (fresh < chunk.bytes.size()) chunk.bytes.erase(0, chunk.bytes.size() - fresh);
    return std::move(chunk.bytes);
}

}  // namespace

Fallible<std::string> RemotePtyManager::read(std::uint32_t id, std::chrono::milliseconds wait,
                                             std::optional<std::uint64_t> from) {
    auto h = TRY(get_handle(id));
    const auto mine = h->turn.load();
    std::lock_guard reader(h->read_mu);
    if (from) h->resume_at = std::max(h->resume_at, *from);
    if (h->end) return std::unexpected(*h->end);
    const auto until = Clock::now() + wait;
    std::string out;
    // Chunks a drawn snapshot holds are passed over; the wait is for one it does not.
    while (out.empty()) {
        Output item;
        if (h->held) {
            item = std::move(*h->held);
            h->held.reset();
        } else {
            const auto got = h->output->receive(item, until);
            if (h->turn != mine) {
                if (got == BoundedQueue<Output>::Status::Item) h->held = std::move(item);
                return std::string();
            }
            if (got == BoundedQueue<Output>::Status::Timeout) {
                if (Clock::now() < until) continue;  // an interrupt meant for a reader before this one
                return std::unexpected(std::string(kReadTimeout));
            }
            if (got == BoundedQueue<Output>::Status::Closed) return std::unexpected(std::string(kEof));
        }
        if (item.end) {
            h->end = item.bytes;  // every later read answers the same end
            h->exit_status = item.exit_status;
            return std::unexpected(std::move(item.bytes));
        }
        out = unseen(item, h->resume_at);
    }
    // Everything already waiting, up to about 64 KiB; an end found here is the next read's
    // answer, with its text (a write failure is not a plain "EOF").
    while (out.size() <= kReadBatchBytes) {
        auto more = h->output->try_receive();
        if (!more) break;
        if (more->end) {
            h->end = std::move(more->bytes);
            h->exit_status = more->exit_status;
            break;
        }
        out += unseen(*more, h->resume_at);
    }
    return out;
}

Fallible<std::optional<int>> RemotePtyManager::exit_status(std::uint32_t id) {
    auto h = TRY(get_handle(id));
    std::lock_guard reader(h->read_mu);
    return h->exit_status;
}

Fallible<pty::PtySnapshot> RemotePtyManager::snapshot(std::uint32_t id, bool include_history) {
    auto h = TRY(get_handle(id));
    ++h->turn;
    h->output->interrupt();
    return h->screen->snapshot(include_history);
}

void RemotePtyManager::close(std::uint32_t id) {
    std::shared_ptr<RemotePtyHandle> removed;
    {
        std::lock_guard l(mu_);
        if (auto it = ptys_.find(id); it != ptys_.end()) {
            removed = std::move(it->second);
            ptys_.erase(it);
        }
    }
    if (removed) removed->write_tx->send(Command{Command::Kind::Close, {}, 0, 0});
}

std::size_t RemotePtyManager::count() const {
    std::lock_guard l(mu_);
    return ptys_.size();
}

std::vector<std::pair<std::uint32_t, std::shared_ptr<RemotePtyHandle>>> RemotePtyManager::list() const {
    std::lock_guard l(mu_);
    return {ptys_.begin(), ptys_.end()};
}

Fallible<std::shared_ptr<pty::OutputSubscription>> lookup_for_remote_server(pty::PtyBackend& local,
                                                                                    RemotePtyManager& remote,
                                                                                    std::uint32_t phone_id) {
    if (phone_id < kPhoneIdOffset) return local.subscribe_output(phone_id);
    auto h = TRY(remote.get_handle(phone_id - kPhoneIdOffset));
    return h->subscribers->subscribe();
}

}  // namespace tarnlex::ssh::remote_pty

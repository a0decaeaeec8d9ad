/*
 * Runs the Codex app-server as a child process and exchanges messages with it over its stdin and
 * stdout, one per line. Outgoing frames go through a channel to a writer thread; a reader thread
 * turns stdout lines into events or into answers for callers blocked in send_request. Two more
 * threads collect stderr and refuse the child's requests that stay unanswered too long, and a last
 * one waits for the child's exit. The reader, writer, stderr and deadline threads are detached and
 * share one Inner, which therefore outlives the client object. When stdout ends, the reader fails
 * the calls still waiting and queues the Exited event.
 */
#include "headless/codex/client.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <map>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <variant>

#include "core/child_process.h"
#include "core/log.h"
#include "core/say.h"
#include "headless/limits.h"
#include "headless/stream_process.h"

namespace tarnlex::headless::codex {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kClientLog = "codex_appserver::client";
constexpr std::string_view kDispatchLog = "codex_appserver::dispatch";
// A pipe's whole default capacity per read: fewer wake-ups, and longer runs of deltas joined.
constexpr std::size_t kReadPiece = 65536;
constexpr std::size_t kStderrTailLines = 200;

using Reply = std::variant<json, RpcError>;

// A call of ours that awaits its answer. The method is kept for the error text used when the child
// exits first.
struct PendingRequest {
    std::string method;
    std::shared_ptr<std::promise<Reply>> reply;
};

// A request of the child that awaits our answer. The entry is the right to answer: whoever erases
// it under dispatch_mu, be it respond or the deadline thread, sends the reply.
struct ServerRequest {
    std::string method;
    Clock::time_point deadline;
    // Its deadline runs only once its event is on the queue, so a time-out never overtakes it.
    bool announced = false;
};

// Linux keeps 15 bytes of a thread's name.
void name_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

// Whole seconds are shown as seconds, the rest as milliseconds: 5000 ms gives "5s" and 1500 ms
// gives "1500ms".
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

ClientError error(ClientError::Kind kind, std::string text) { return ClientError{kind, std::nullopt, std::move(text)}; }

// A refusal's message in one sentence for a person: its first line, without the list of what the
// server would have taken, cut short at a character's start. The whole message goes to the log.
std::string shown_refusal(std::string_view message) {
    // Without a line break find gives npos, and substr then takes the whole message.
    std::string_view shown = message.substr(0, message.find('\n'));
    if (auto list = shown.find(", expected one of"); list != std::string_view::npos) shown = shown.substr(0, list);
    if (shown.size() <= limits::kRpcMessageShownBytes) return std::string(shown);
    // In UTF-8 the bytes after a character's first have the form 10xxxxxx. If the limit falls on
    // the third byte of a three-byte character, the cut moves back two bytes and the whole
    // character is left out. Reading shown[cut] is in range because the text is longer than the
    // limit.
    std::size_t cut = limits::kRpcMessageShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    return std::string(shown.substr(0, cut)) + "…";
}

}  // namespace

// The separator is added only once something has been written, so "a" and "b" joined with " | "
// give "a | b", and an empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& lines, std::string_view sep) {
    std::string out;
    for (const auto& l : lines) {
        if (!out.empty()) out += sep;
        out += l;
    }
    return out;
}

// Joins a delta to the previous event only if that one is the last in the list, is a delta of the
// same method, and join_delta accepts it. Looking no further back keeps the events in the order in
// which they arrived.
void add_delta(std::vector<ClientEvent>& events, const DeltaMethod& method, const DeltaFields& fields) {
    if (!events.empty()) {
        ClientEvent& last = events.back();
        if (last.kind == ClientEvent::Kind::Notification && last.delta && last.method == method.method && join_delta(*last.delta, fields))
            return;
    }
    // A delta event carries its fields in delta; params is left unset.
    ClientEvent e;
    e.kind = ClientEvent::Kind::Notification;
    e.method = method.method;
    e.delta = fields;
    events.push_back(std::move(e));
}

std::string optional_code(std::optional<int> code) { return code ? fmt::format("Some({})", *code) : "None"; }

// The stderr part is left out entirely when no lines were kept.
std::string exited_text(std::optional<int> code, const std::vector<std::string>& tail) {
    std::string suffix = tail.empty() ? "" : "；最近 stderr:\n" + join_lines(tail, "\n");
    return fmt::format("codex app-server 已退出（exit code: {}）{}", optional_code(code), suffix);
}

// The state shared by the client object and its threads. dispatch_mu guards closed, pending and
// server_requests; writer_mu guards the frames pointer; tail_mu guards tail and stderr_done.
// send_request builds its exit error while holding dispatch_mu, which takes watch->mu and tail_mu,
// so neither of those may be held while taking dispatch_mu.
struct AppServerClient::Inner {
    ClientConfig config;
    std::shared_ptr<ChildWatch> watch = std::make_shared<ChildWatch>();
    // Senders: the stdout reader, the stderr reader and the deadline thread.
    std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>(3);
    // Atomic because several threads may send requests at once. An id is not used twice on one
    // connection, so a late answer cannot reach the wrong caller.
    std::atomic<std::int64_t> next_id{1};

    std::mutex dispatch_mu;
    std::condition_variable deadline_cv;
    // Set by the reader once stdout has ended, under the same lock that guards pending, so no
    // request can be added after the last ones were failed.
    bool closed = false;
    std::map<std::int64_t, PendingRequest> pending;
    std::map<RequestId, ServerRequest> server_requests;

    std::mutex writer_mu;
    // Null once close_writer has run. The writer thread holds its own reference, so it can still
    // empty the queue.
    std::shared_ptr<Channel<std::string>> frames = std::make_shared<Channel<std::string>>();

    mutable std::mutex tail_mu;
    std::condition_variable tail_cv;
    std::deque<std::string> tail;
    bool stderr_done = false;

    std::vector<std::string> tail_copy() const {
        std::lock_guard lock(tail_mu);
        return {tail.begin(), tail.end()};
    }
    // The tail once stderr has reached its end, or as far as it got within wait.
    std::vector<std::string> final_tail(std::chrono::milliseconds wait) {
        // stderr has its own pipe and thread, so its last lines may arrive after the exit is
        // known. The wait is bounded, because a descendant that still holds the pipe could keep it
        // open.
        std::unique_lock lock(tail_mu);
        tail_cv.wait_for(lock, wait, [&] { return stderr_done; });
        return {tail.begin(), tail.end()};
    }
    std::optional<int> exit_code_now() const {
        std::lock_guard lock(watch->mu);
        return watch->code;
    }
    ClientError exited_error() const {
        return error(ClientError::Kind::Exited, exited_text(exit_code_now(), tail_copy()));
    }

    // An empty result means that the frame was queued, not that it was written.
    std::optional<ClientError> queue(std::string frame) {
        std::lock_guard lock(writer_mu);
        if (!frames) return error(ClientError::Kind::Closed, "连接已关闭");
        if (!frames->send(std::move(frame))) return error(ClientError::Kind::Write, "向 app-server 写入失败: 写线程已结束");
        return std::nullopt;
    }
    // For replies that no caller waits for: a failure has nobody to go to and is only logged.
    void queue_quietly(std::vector<std::string>& out) {
        for (auto& f : out)
            if (queue(std::move(f))) core::log::debug(kDispatchLog, "出站帧丢弃：写线程已结束");
        out.clear();
    }
    // The pointer is taken under the lock, so later frames are refused as closed. A closed channel
    // still hands out what it holds, so frames queued earlier are written before stdin closes. A
    // second call finds null and does nothing.
    void close_writer() {
        std::shared_ptr<Channel<std::string>> taken;
        {
            std::lock_guard lock(writer_mu);
            taken = std::move(frames);
        }
        if (taken) taken->close();
    }
    // A negative pid addresses the process group, whose number is the child's pid because it was
    // started in a new session. The exited check comes first because the number could later belong
    // to another group.
    void kill_group() {
        std::lock_guard lock(watch->mu);
        if (!watch->exited) ::kill(-watch->pid, SIGKILL);
    }

    // Events of one read, sent together, and the child's requests among them.
    std::vector<ClientEvent> batch;
    // The stdout reader alone touches the batch, these ids, the replies and the scratch fields, so
    // they need no lock.
    std::vector<RequestId> unannounced;
    // Not the vector of the same name in deadline_loop, which is a local there and hides this one.
    std::vector<std::string> replies;
    DeltaFields delta_scratch;
    void handle_line(std::string_view line);
    // Hands on what the lines read so far produced: the events, then the replies they need.
    void flush_read();
    void writer_loop(int fd, std::shared_ptr<Channel<std::string>> queue);
    void reader_loop(int fd);
    void stderr_loop(int fd);
    void deadline_loop();
};

void AppServerClient::Inner::flush_read() {
    // send_all empties the batch, so it can be filled again right away.
    events->send_all(batch);
    if (!unannounced.empty()) {
        std::lock_guard lock(dispatch_mu);
        // An entry may already be missing: a consumer can take the event and answer it before this
        // lock is taken.
        for (const auto& id : unannounced)
            if (auto it = server_requests.find(id); it != server_requests.end()) it->second.announced = true;
        unannounced.clear();
        // Wakes the deadline thread, which may be asleep past the deadlines that have just begun
        // to count.
        deadline_cv.notify_all();
    }
    // Last, so that the child cannot see a reply before the events of the same read are queued.
    queue_quietly(replies);
}

void AppServerClient::Inner::handle_line(std::string_view line) {
    // Deltas are tried first with a scan that skips the full parse in classify; anything the scan
    // does not take falls through to it.
    if (const DeltaMethod* method = scan_delta_notification(line, delta_scratch)) return add_delta(batch, *method, delta_scratch);
    Incoming in = classify(line);
    switch (in.kind) {
    case Incoming::Kind::Response: {
        // Our own requests carry integer ids only, so an answer with a string id belongs to none
        // of them.
        if (!in.id.is_integer()) {
            core::log::warn(kDispatchLog, "收到字符串 id 的响应，无法配对: {}", in.id.display());
            return;
        }
        std::shared_ptr<std::promise<Reply>> reply;
        {
            std::lock_guard lock(dispatch_mu);
            if (auto it = pending.find(in.id.integer()); it != pending.end()) {
                // Taking the promise out of the map under the lock makes this thread the only one
                // that can fulfil it; the exit path finds no entry left.
                reply = std::move(it->second.reply);
                pending.erase(it);
            }
        }
        // The caller has timed out and erased its entry, or the id was already answered or never
        // sent.
        if (!reply) {
            core::log::warn(kDispatchLog, "收到无人认领的响应 id={}（可能已本地超时）", in.id.display());
            return;
        }
        // What came before the answer is out before its waiter wakes.
        flush_read();
        // Done without dispatch_mu, so the woken caller does not run into a lock held here.
        if (in.error) reply->set_value(Reply(std::move(*in.error)));
        else reply->set_value(Reply(std::move(*in.result)));
        return;
    }
    case Incoming::Kind::ServerRequest: {
        {
            std::lock_guard lock(dispatch_mu);
            const auto deadline = Clock::now() + config.server_request_timeout;
            // try_emplace leaves an existing entry as it is, so the old method is still there for
            // the messages below.
            auto [it, inserted] = server_requests.try_emplace(in.id, ServerRequest{in.method, deadline});
            if (!inserted) {
                core::log::warn(kDispatchLog, "codex app-server 反向请求 id {} 被复用（旧 method={}，新 method={}）", in.id.display(),
                                it->second.method, in.method);
                replies.push_back(encode_error_response(
                    in.id, RpcError{-32603, fmt::format("request id reused before the previous `{}` was answered", it->second.method),
                                    std::nullopt}));
                // The new request takes over the entry with a fresh deadline, and announced is
                // false again until its event is queued.
                it->second = ServerRequest{in.method, deadline};
            }
        }
        // Copied here, before the id is moved into the event.
        unannounced.push_back(in.id);
        ClientEvent e;
        e.kind = ClientEvent::Kind::ServerRequest;
        e.id = std::move(in.id);
        e.method = std::move(in.method);
        e.params = std::move(in.params);
        batch.push_back(std::move(e));
        return;
    }
    case Incoming::Kind::Notification: {
        ClientEvent e;
        e.kind = ClientEvent::Kind::Notification;
        e.method = std::move(in.method);
        e.params = std::move(in.params);
        batch.push_back(std::move(e));
        return;
    }
    case Incoming::Kind::Unrecognized: {
        ClientEvent e;
        e.kind = ClientEvent::Kind::Unrecognized;
        // The raw text is passed on, so a line that could not be classified still reaches the
        // receiver.
        e.text = std::move(in.raw);
        batch.push_back(std::move(e));
        return;
    }
    }
}

// Runs until the channel is closed and drained, or until a write fails. The parameter hides the
// member function queue within this body.
void AppServerClient::Inner::writer_loop(int fd, std::shared_ptr<Channel<std::string>> queue) {
    name_thread(fmt::format("codex-appserver-writer-{}", watch->pid));
    std::string frame;
    while (queue->receive(frame) == Channel<std::string>::Pop::Item) {
        if (auto e = providers::codex::write_all(fd, frame); !e.empty()) {
            core::log::warn(kClientLog, "写 codex app-server stdin 失败（pid={}）: {}", watch->pid, e);
            break;
        }
    }
    // From here on queue() reports a write error instead of storing frames that nobody will take.
    // Closing the descriptor then gives the child end of file on its stdin.
    queue->receiver_done();
    ::close(fd);
    core::log::debug(kClientLog, "codex-appserver writer 线程退出（pid={}）", watch->pid);
}

void AppServerClient::Inner::reader_loop(int fd) {
    name_thread(fmt::format("codex-appserver-reader-{}", watch->pid));
    LineAssembler lines;
    char piece[kReadPiece];
    for (;;) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        // A signal interrupted the read before any data came, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            core::log::warn(kClientLog, "读 codex app-server stdout 失败（pid={}）: {}", watch->pid, std::strerror(errno));
            break;
        }
        if (n == 0) break;
        // A read may end in the middle of a line; the assembler keeps the rest for the next piece.
        // The events of the whole piece are sent together afterwards.
        lines.feed(piece, static_cast<std::size_t>(n), [&](std::string_view line) { handle_line(line); });
        flush_read();
    }
    ::close(fd);
    if (auto rest = lines.finish(); !rest.empty())
        core::log::warn(kClientLog, "codex app-server (pid={}) stdout 以不完整的一行结束: {}", watch->pid, rest);
    // End of stdout can come before the exit is known, so the code is waited for, but only for a
    // limited time.
    const auto code = watch->wait_reaped(config.exit_code_wait);
    // The last words on stderr belong in the answers below.
    const auto tail_lines = final_tail(config.exit_code_wait);
    std::map<std::int64_t, PendingRequest> orphans;
    {
        // Closing and taking the waiting calls happen in one step. A concurrent send_request is
        // then either among the orphans or sees closed; otherwise it could sit in pending until
        // its timeout.
        std::lock_guard lock(dispatch_mu);
        closed = true;
        orphans.swap(pending);
        server_requests.clear();
        deadline_cv.notify_all();
    }
    const std::string suffix = tail_lines.empty() ? "" : "；最近 stderr: " + join_lines(tail_lines, " | ");
    // Each waiting call gets an error instead of running into its timeout. The entries were
    // swapped out, so the lock is not needed here.
    for (auto& [id, entry] : orphans)
        entry.reply->set_value(Reply(RpcError{
            -32099, fmt::format("codex app-server 在 `{}` 完成前退出（exit code: {}）{}", entry.method, optional_code(code), suffix),
            std::nullopt}));
    ClientEvent e;
    e.kind = ClientEvent::Kind::Exited;
    e.code = code;
    // Sent after the orphans are answered, as this thread's last event. The stderr and deadline
    // threads may still add theirs after it.
    events->send(std::move(e));
    // The queue was built for three senders and closes for the receiver once all three have said
    // they are done.
    events->sender_done();
}

// Each whole stderr line goes both into the bounded tail and out as an event.
void AppServerClient::Inner::stderr_loop(int fd) {
    name_thread(fmt::format("codex-appserver-stderr-{}", watch->pid));
    LineAssembler lines;
    char piece[kReadPiece];
    auto send = [&](std::string&& line) {
        ClientEvent e;
        e.kind = ClientEvent::Kind::Stderr;
        e.text = std::move(line);
        events->send(std::move(e));
    };
    for (;;) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            core::log::debug(kClientLog, "读 codex app-server stderr 结束（pid={}）: {}", watch->pid, std::strerror(errno));
            break;
        }
        if (n == 0) break;
        lines.feed(piece, static_cast<std::size_t>(n), [&](std::string_view line) {
            {
                std::lock_guard lock(tail_mu);
                if (tail.size() >= kStderrTailLines) tail.pop_front();
                tail.emplace_back(line);
            }
            send(std::string(line));
        });
    }
    if (auto rest = lines.finish(); !rest.empty()) send(std::move(rest));
    ::close(fd);
    {
        std::lock_guard lock(tail_mu);
        // Set after a read error as well, since no more lines will come either way, and it
        // releases those waiting in final_tail.
        stderr_done = true;
    }
    tail_cv.notify_all();
    events->sender_done();
}

void AppServerClient::Inner::deadline_loop() {
    // The longest sleep is a quarter of the timeout, held between 50 ms and 5 s: a timeout of 10 s
    // gives 2.5 s, 100 ms gives 50 ms, and 300 s gives 5 s.
    const auto idle = std::clamp(config.server_request_timeout / 4, std::chrono::milliseconds(50),
                                 std::chrono::milliseconds(5'000));
    std::unique_lock lock(dispatch_mu);
    while (!closed) {
        const auto now = Clock::now();
        std::vector<std::string> replies;
        std::vector<ClientEvent> timed_out;
        for (auto it = server_requests.begin(); it != server_requests.end();) {
            // An entry is left alone until its event has been queued and its deadline has passed.
            if (!it->second.announced || it->second.deadline > now) {
                ++it;
                continue;
            }
            const auto& [id, entry] = *it;
            core::log::warn(kDispatchLog, "codex app-server 反向请求 {} (method={}) 超时未应答，自动拒绝", id.display(), entry.method);
            // A configured auto_answer is sent as an ordinary result; without one the child gets
            // an error.
            if (config.auto_answer) replies.push_back(encode_response(id, *config.auto_answer));
            else
                replies.push_back(encode_error_response(
                    id, RpcError{-32000,
                                 fmt::format("client did not answer `{}` within {}; auto-rejected", entry.method,
                                             duration_text(config.server_request_timeout)),
                                 std::nullopt}));
            ClientEvent e;
            e.kind = ClientEvent::Kind::ReverseTimedOut;
            // id and entry refer into the map, so both are copied into the event before the erase
            // below.
            e.id = id;
            e.method = entry.method;
            timed_out.push_back(std::move(e));
            it = server_requests.erase(it);
        }
        if (!replies.empty() || !timed_out.empty()) {
            // The lock is released so that respond and the reader are not held up by the sends.
            // The map may change meanwhile, so the loop starts over and checks closed and the time
            // again.
            lock.unlock();
            // The event first: whoever sees the child get its answer sees the event queued too.
            for (auto& e : timed_out) events->send(std::move(e));
            queue_quietly(replies);
            lock.lock();
            continue;
        }
        // Sleeps until the nearest deadline, but at least 10 ms and at most the idle time. With 3
        // s left and an idle time of 5 s it wakes after 3 s; with 2 ms left, after 10 ms.
        auto wake = now + idle;
        for (const auto& [id, entry] : server_requests)
            if (entry.announced) wake = std::min(wake, std::max(entry.deadline, now + std::chrono::milliseconds(10)));
        // Gives up dispatch_mu while asleep. A wake-up without cause does no harm, because the
        // loop works everything out again.
        deadline_cv.wait_until(lock, wake);
    }
    lock.unlock();
    events->sender_done();
}

ClientResult<std::shared_ptr<AppServerClient>> AppServerClient::start(const ClientConfig& config) {
    // Without this, writing to the stdin of a child that has exited would end this process with
    // SIGPIPE instead of returning an error.
    core::ignore_sigpipe_once();
    int in[2], out[2], err[2];
    auto fail = [&](const std::string& what) {
        return std::unexpected(error(ClientError::Kind::Process, core::say("headless.app_server_unstarted", "启动 codex app-server 失败: {reason}", {what})));
    };
    // In each pair [0] is the end to read from and [1] the end to write to. O_CLOEXEC keeps them
    // out of other programs started from here; an inherited write end would hold back the end of
    // file.
    if (::pipe2(in, O_CLOEXEC) != 0) return fail("拿不到子进程 stdin");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return fail("拿不到子进程 stdout");
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return fail("拿不到子进程 stderr");
    }
    core::Command cmd = core::hidden_command(config.program);
    cmd.args = config.args;
    // Entries given in the config replace those of the same name already in the command.
    for (const auto& [k, v] : config.env) cmd.env[k] = v;
    if (config.cwd) cmd.cwd = *config.cwd;
    // Its own session and process group: the group is killed as one, descendants included.
    auto pid = core::spawn_child(cmd, core::SpawnStdio{in[0], out[1], err[1]}, /*new_session=*/true);
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    // The child's ends are closed by now whether or not the start worked: if this process kept a
    // write end of stdout or stderr, reading would never reach end of file. Only our own ends
    // remain to be closed.
    if (!pid) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        std::string args;
        for (const auto& a : config.args) args += (args.empty() ? "" : ", ") + fmt::format("\"{}\"", a);
        return fail(fmt::format("{} [{}]（cwd={}）: {}", config.program, args,
                                config.cwd ? fmt::format("Some(\"{}\")", *config.cwd) : "None", pid.error()));
    }
    auto inner = std::make_shared<Inner>();
    inner->config = config;
    // Set before any thread starts, since they use the pid for their names and for waiting.
    inner->watch->pid = *pid;
    // Holds only the watch, so waiting for the child does not keep the rest of Inner alive.
    std::thread([watch = inner->watch] { wait_child(*watch); }).detach();
    // From here each thread owns the descriptor it is given and closes it when its loop ends.
    std::thread([inner, fd = in[1], q = inner->frames] { inner->writer_loop(fd, q); }).detach();
    std::thread([inner, fd = out[0]] { inner->reader_loop(fd); }).detach();
    std::thread([inner, fd = err[0]] { inner->stderr_loop(fd); }).detach();
    std::thread([inner] { inner->deadline_loop(); }).detach();
    return std::make_shared<AppServerClient>(std::move(inner));
}

// Does not wait for anything. Once the group is killed the pipes reach their end, the threads
// finish, and the last one frees Inner.
AppServerClient::~AppServerClient() {
    inner_->close_writer();
    inner_->kill_group();
}

// The queue is shared, so a receiver can still drain it after the client object is gone.
std::shared_ptr<EventQueue> AppServerClient::events() const { return inner_->events; }

// Blocks the calling thread until the answer, the timeout or the child's exit.
ClientResult<json> AppServerClient::send_request(const std::string& method, const json& params, std::chrono::milliseconds timeout) {
    const std::int64_t id = inner_->next_id.fetch_add(1);
    auto reply = std::make_shared<std::promise<Reply>>();
    // The future is taken now because the promise moves into the table below.
    auto answer = reply->get_future();
    {
        std::lock_guard lock(inner_->dispatch_mu);
        if (inner_->closed) return std::unexpected(inner_->exited_error());
        // Registered before the frame is queued, since the answer could otherwise arrive with no
        // entry to match it.
        inner_->pending.emplace(id, PendingRequest{method, std::move(reply)});
    }
    // Harmless if the reader has already taken the entry: erasing a missing id does nothing.
    auto forget = [&] {
        std::lock_guard lock(inner_->dispatch_mu);
        inner_->pending.erase(id);
    };
    if (auto e = inner_->queue(encode_request(id, method, params))) {
        forget();
        return std::unexpected(std::move(*e));
    }
    if (answer.wait_for(timeout) != std::future_status::ready) {
        // An answer that comes after this is logged as unclaimed and dropped.
        forget();
        return std::unexpected(error(ClientError::Kind::Timeout, core::say("headless.request_timeout", "请求 {method} 超时（{ms} ms）", {method, std::to_string(timeout.count())})));
    }
    Reply r;
    try {
        r = answer.get();
    } catch (const std::future_error&) {
        return std::unexpected(inner_->exited_error());
    }
    if (auto* rpc = std::get_if<RpcError>(&r)) {
        core::log::info(kClientLog, "codex app-server 拒绝了 {}: [{}] {}", method, rpc->code, rpc->message);
        ClientError e = error(ClientError::Kind::Rpc, core::say("headless.codex_refused", "Codex 拒绝了请求 {method}（{code}）：{reason}",
                                                                {method, std::to_string(rpc->code), shown_refusal(rpc->message)}));
        // Moved only now, because the text above was built from its code and message.
        e.rpc = std::move(*rpc);
        return std::unexpected(std::move(e));
    }
    return std::get<json>(std::move(r));
}

ClientResult<json> AppServerClient::request(const std::string& method, const json& params) {
    return send_request(method, params, inner_->config.request_timeout);
}

// Success means only that the frame was queued; a notification has no answer.
ClientResult<void> AppServerClient::notify(const std::string& method, const std::optional<json>& params) {
    if (auto e = inner_->queue(encode_notification(method, params))) return std::unexpected(std::move(*e));
    return {};
}

namespace {

template <class Encode>
ClientResult<void> answer(AppServerClient::Inner& inner, const RequestId& id, Encode encode) {
    {
        std::lock_guard lock(inner.dispatch_mu);
        // The erase settles the race with the deadline thread and with a second answer: only one
        // of them finds the entry, and the others get UnknownServerRequest.
        if (inner.server_requests.erase(id) == 0)
            return std::unexpected(error(ClientError::Kind::UnknownServerRequest, core::say("headless.request_unknown", "反向请求 {id} 不存在或已被应答", {id.display()})));
    }
    // The body is encoded only once the id has been claimed, and outside dispatch_mu.
    if (auto e = inner.queue(encode())) return std::unexpected(std::move(*e));
    return {};
}

}  // namespace

ClientResult<void> AppServerClient::respond(const RequestId& id, const json& result) {
    return answer(*inner_, id, [&] { return encode_response(id, result); });
}

ClientResult<void> AppServerClient::respond_error(const RequestId& id, const RpcError& rpc) {
    return answer(*inner_, id, [&] { return encode_error_response(id, rpc); });
}

bool AppServerClient::is_alive() const {
    std::lock_guard lock(inner_->watch->mu);
    return !inner_->watch->exited;
}

std::uint32_t AppServerClient::pid() const { return static_cast<std::uint32_t>(inner_->watch->pid); }

std::vector<std::string> AppServerClient::stderr_tail() const { return inner_->tail_copy(); }

std::vector<std::string> AppServerClient::final_stderr_tail() const { return inner_->final_tail(inner_->config.exit_code_wait); }

// Closing stdin is the request to quit, after the frames already queued have been written. If the
// child is still running after the grace period, its whole group is killed.
ClientResult<std::optional<int>> AppServerClient::shutdown(std::chrono::milliseconds grace) {
    inner_->close_writer();
    if (!inner_->watch->wait_exited(grace)) {
        core::log::warn(kClientLog, "codex app-server (pid={}) 在 {} 内没有自行退出，强制结束", pid(), duration_text(grace));
        inner_->kill_group();
    }
    // Also bounded, so shutdown returns even if the exit is not collected in time.
    return inner_->watch->wait_reaped(inner_->config.kill_wait);
}

// Returns without waiting; the end is reported by the Exited event once the reader has seen stdout
// close.
ClientResult<void> AppServerClient::kill() {
    inner_->kill_group();
    return {};
}

}  // namespace tarnlex::headless::codex

/*
 * Asks a freshly spawned `codex app-server` for one thing and turns the answer into rate limits or
 * a reset-credit outcome. start_app_server builds the command and the pipes and hands the parent's
 * ends to an Exchange; run_exchange then sends `initialize` as id 1 and, only after its answer,
 * the real request as id 2. A rate-limit read consults the process-wide cache first, stores what
 * the server gave, failures included, and scans the rollout files when the outcome is a failure.
 * Spending a credit skips the cache and empties it afterwards.
 */
#include "providers/codex/app_server_probe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <poll.h>
#include <unistd.h>

#include "core/child_process.h"
#include "core/file_logs.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/long_lived_child.h"
#include "core/say.h"
#include "core/uuid.h"
#include "providers/codex/app_server_wire.h"
#include "providers/limits.h"
#include "workspace/remote_path.h"
#include "workspace/tool_paths.h"

namespace tarnlex::providers::codex {
namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kProbeLogTarget = "tarnlex_lib::services::codex_config";

// Sole owner of one descriptor, -1 meaning none. Copying is deleted because two owners would close
// the same number twice, and by the second close it may already belong to another open file.
struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f = -1) : fd(f) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }
    // Usable before destruction to close early; the -1 left behind turns every later reset into a
    // no-op.
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The child's two pipes and the deadline of the whole exchange.
class Exchange {
public:
    // Takes ownership of both descriptors, so the caller must have given them up.
    Exchange(int in, int out, SteadyClock::time_point deadline) : in_(in), out_(out), deadline_(deadline) {}

    // Empty on success, else the system's text.
    std::string write_line(const json& message) { return write_all(in_.fd, frame_line(message)); }

    enum class Read { Line, End, TimedOut, Failed };
    // Serves complete lines from the buffer before it touches the pipe, so several messages that
    // arrive in one read come out one per call. The deadline is checked only when more bytes are
    // needed.
    Read read_line(std::string& line, std::string& error) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                buffer_.erase(0, nl + 1);
                return Read::Line;
            }
            // An unterminated rest at end of stream still counts as a line; the following call
            // finds the buffer empty and reports End.
            if (eof_) {
                if (buffer_.empty()) return Read::End;
                line = std::move(buffer_);
                // A moved-from string has an unspecified value, and leftovers here would be
                // delivered as another line.
                buffer_.clear();
                return Read::Line;
            }
            // Recomputed on each pass, so interrupted or empty polls never extend the deadline.
            // Less than a millisecond left rounds down to 0 and times out.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
            if (left <= 0) return Read::TimedOut;
            pollfd p{out_.fd, POLLIN, 0};
            // The 60 s cap keeps the value within poll's int. A poll that returns 0 merely loops,
            // and the check above decides whether time is really up.
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
            if (ready < 0) {
                if (errno == EINTR) continue;
                error = std::strerror(errno);
                return Read::Failed;
            }
            if (ready == 0) continue;
            char chunk[8192];
            // poll also wakes on a hang-up; read then returns 0, which marks the end of the
            // stream.
            const ssize_t n = ::read(out_.fd, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                error = std::strerror(errno);
                return Read::Failed;
            }
            if (n == 0) eof_ = true;
            else buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void close_input() { in_.reset(); }

private:
    OwnedFd in_;
    OwnedFd out_;
    SteadyClock::time_point deadline_;
    std::string buffer_;
    bool eof_ = false;
};

// None for text that is not JSON, for notifications (they carry no id) and for other ids. The id
// must be a JSON integer: the string "1" does not match 1.
std::optional<json> answer_with_id(const std::string& line, int id) {
    const json v = core::parse_json(line);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto it = v.find("id");
    if (it == v.end() || !it->is_number_integer() || it->get<std::int64_t>() != id) return std::nullopt;
    return v;
}

// Cannot fail: with nothing found the bare name is returned, and the attempt to start it decides.
std::string program_path(const AppServerOptions& options) {
    if (options.program) return *options.program;
    if (auto found = find_codex()) return found->string();
    return "codex";
}

// Reads until the answer with `id`; the message of why none came otherwise.
Result<json> await_answer(Exchange& ex, int id, const std::string& ended_message, const std::string& timeout_message) {
    // Lines that are not the wanted answer are dropped. Since the deadline lives in the Exchange,
    // a child that keeps sending notifications does not gain extra time.
    std::string line, error;
    for (;;) {
        switch (ex.read_line(line, error)) {
            case Exchange::Read::Line:
                if (auto answer = answer_with_id(line, id)) return *answer;
                continue;
            case Exchange::Read::End: return std::unexpected(AppError::custom(ended_message));
            case Exchange::Read::Failed: return std::unexpected(AppError::custom(core::say("providers.app_server_unread", "读 app-server 输出失败: {reason}", {error})));
            // Leaves only the switch, to reach the timeout return below it.
            case Exchange::Read::TimedOut: break;
        }
        return std::unexpected(AppError::custom(timeout_message));
    }
}

// `deadline` only words the timeout message here, in whole seconds: 20'000 ms reads "20s", 1'500
// ms reads "1s". The limit that is enforced is the one inside `ex`.
Result<json> run_exchange(Exchange& ex, const std::string& method, const json& params, std::chrono::milliseconds deadline) {
    const auto timeout_text =
        core::say("providers.app_server_timed_out", "app-server {method} 请求超时（{seconds}s）",
                  {method, std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count())});
    ClientIdentity who;
    who.version = std::string(core::kVersion);
    json hello = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", initialize_params(who)}};
    if (auto e = ex.write_line(hello); !e.empty()) return std::unexpected(AppError::custom(core::say("providers.app_server_hello_unwritten", "写 initialize 失败: {reason}", {e})));
    // Only the arrival of the answer matters, its content is not used; TRY returns at once when
    // none came, so the request is never written.
    TRY(await_answer(ex, 1, core::say("providers.app_server_no_hello", "app-server 未完成 initialize 握手"), timeout_text));
    json request = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", method}, {"params", params}};
    if (auto e = ex.write_line(request); !e.empty()) return std::unexpected(AppError::custom(core::say("providers.app_server_request_unwritten", "写 {method} 请求失败: {reason}", {method, e})));
    const json answer = TRY(await_answer(ex, 2, core::say("providers.app_server_no_answer", "app-server 未返回 {method} 响应", {method}), timeout_text));
    // A refusal keeps the server's own message when that is a string, else the generic text stands
    // in.
    if (answer.contains("error")) {
        const json& error = answer["error"];
        std::string message = core::say("providers.unknown_error", "未知错误");
        if (error.is_object() && error.contains("message") && error["message"].is_string()) message = error["message"].get<std::string>();
        return std::unexpected(AppError::custom(core::say("providers.app_server_refused", "app-server 拒绝 {method} 请求: {reason}", {method, message})));
    }
    // Only the key's presence is required: a `result` of null is a valid answer and is returned as
    // JSON null.
    if (!answer.contains("result")) return std::unexpected(AppError::custom(core::say("providers.app_server_no_result", "app-server 的 {method} 响应缺 result", {method})));
    return answer["result"];
}

// Seconds since 1970, held at 0 if the system clock is set earlier.
std::int64_t unix_now() {
    return std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

Result<json> start_app_server(const std::string& method, const json& params, const EnvVars& extra_env,
                                const AppServerOptions& options) {
    // Writing to a child that has already exited raises SIGPIPE, which by default would end this
    // whole process. With it ignored, write fails with EPIPE and write_line returns the text.
    core::ignore_sigpipe_once();
    core::Command cmd = core::hidden_command(program_path(options));
    cmd.arg("app-server");
    // An unresolved home is not an error here; the child then starts without this variable being
    // set.
    if (auto home = workspace::codex_home()) cmd.set_env("CODEX_HOME", home->string());
    for (const auto& [k, v] : extra_env) cmd.set_env(k, v);

    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC sets the flag atomically, so a child started by another thread meanwhile cannot
    // inherit these ends and hold the pipe open.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(AppError::custom(core::say("providers.app_server_no_stdin", "无法获取 app-server stdin")));
    // Owned immediately, so that each early return below closes them.
    OwnedFd in_read(in_pipe[0]), in_write(in_pipe[1]);
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(AppError::custom(core::say("providers.app_server_no_stdout", "无法获取 app-server stdout")));
    OwnedFd out_read(out_pipe[0]), out_write(out_pipe[1]);

    // The child's stderr goes to the null device, as nobody would drain a pipe for it.
    auto pid = core::spawn_child(cmd, {in_read.fd, out_write.fd, core::kStdioDevNull}, true);
    if (!pid) return std::unexpected(AppError::custom(core::say("providers.app_server_unstarted", "启动 codex app-server 失败: {reason}", {pid.error()})));
    // The child has its own copies now. Were out_write kept open here, read would never see the
    // end of the stream, and a child that died early would show up only as a timeout.
    in_read.reset();
    out_write.reset();

    // std::exchange leaves -1 in the old owners, otherwise both they and the Exchange would close
    // the same descriptors. The clock starts after the spawn and covers handshake and request
    // together.
    Exchange ex(std::exchange(in_write.fd, -1), std::exchange(out_read.fd, -1), SteadyClock::now() + options.deadline);
    // Held in a variable instead of being unwrapped with TRY: an early return would skip stopping
    // the child.
    auto outcome = run_exchange(ex, method, params, options.deadline);
    // Whatever happened: no answer is awaited any longer; the child and everything it started go.
    ex.close_input();
    core::stop_child(*pid, std::chrono::milliseconds(0));
    return outcome;
}

// None means nothing usable is stored; a returned Outcome may itself be a remembered failure, so
// callers must test both levels.
std::optional<RateLimitCache::Outcome> RateLimitCache::fresh() {
    std::lock_guard lock(mutex_);
    if (!slot_) return std::nullopt;
    const auto age = now_() - slot_->first;
    const auto limit = slot_->second ? std::chrono::duration_cast<Clock::duration>(limits::kCodexRateLimitFresh)
                                     : std::chrono::duration_cast<Clock::duration>(limits::kCodexRateLimitFailureFresh);
    // Ages are compared in whole seconds: with a limit of 10 s, an age of 9.9 s counts as 9 and is
    // still fresh, 10.0 s is not.
    if (std::chrono::duration_cast<std::chrono::seconds>(age) >= std::chrono::duration_cast<std::chrono::seconds>(limit))
        return std::nullopt;
    return slot_->second;
}

void RateLimitCache::store(Outcome outcome) {
    std::lock_guard lock(mutex_);
    // Replaces whatever was there; the age counts from this moment, not from when the request
    // began.
    slot_.emplace(now_(), std::move(outcome));
}

void RateLimitCache::clear() {
    std::lock_guard lock(mutex_);
    slot_.reset();
}

// The clock runs while the mutex is held, so it must not call back into the cache.
void RateLimitCache::set_clock(std::function<Clock::time_point()> now) {
    std::lock_guard lock(mutex_);
    now_ = std::move(now);
}

RateLimitCache& rate_limit_cache() {
    static RateLimitCache cache;
    return cache;
}

std::optional<CodexRateLimits> rate_limits_from_rollout_files(const std::filesystem::path& sessions, std::int64_t now) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(sessions, ec)) return std::nullopt;
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    fs::recursive_directory_iterator it(sessions, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // An entry at depth d sits in the folder d levels down; a folder among them would be d + 1.
        if (it.depth() + 1 >= limits::kCodexMaxWalkDepth) it.disable_recursion_pending();
        const std::string name = it->path().filename().string();
        if (!it->is_regular_file(ec) || !name.starts_with("rollout-") || !name.ends_with(".jsonl")) continue;
        files.emplace_back(it->last_write_time(ec), it->path());
    }
    // Newest modification time first, so that cutting the list drops the oldest files.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (files.size() > limits::kCodexRateLimitRolloutFiles) files.resize(limits::kCodexRateLimitRolloutFiles);
    std::vector<std::string> lines;
    for (const auto& [time, path] : files) {
        std::ifstream in(path);
        if (!in) continue;
        // A cheap text test keeps unrelated lines out of memory. Their order hardly matters,
        // because the reader chooses by event timestamp.
        for (std::string line; std::getline(in, line);)
            if (line.find("rate_limits") != std::string::npos) lines.push_back(std::move(line));
    }
    return read_rate_limits_rollout(lines, now);
}

Result<std::optional<CodexRateLimits>> read_rate_limits_app_server(const EnvVars& proxy_env, const AppServerOptions& options) {
    // A fresh failure is also a hit: it goes straight to the rollout files without starting
    // another child.
    auto outcome = rate_limit_cache().fresh();
    if (!outcome) {
        auto result = start_app_server("account/rateLimits/read", nullptr, proxy_env, options);
        // Failed calls and answers without usable windows are both stored as failures.
        outcome = result ? rate_limits_from_app_server(*result) : RateLimitCache::Outcome(std::unexpected(result.error()));
        rate_limit_cache().store(*outcome);
    }
    // The first star opens the optional, and the condition then tests the Result inside it.
    if (*outcome) return std::optional<CodexRateLimits>(**outcome);
    core::log::debug(kProbeLogTarget, "[Codex] app-server 读额度失败，回退扫 rollout: {}", outcome->error().display());
    auto home = TRY(core::as_result(workspace::codex_home()));
    return rate_limits_from_rollout_files(home / "sessions", unix_now());
}

Result<std::string> consume_codex_reset_credit(const std::optional<std::string>& workspace_id,
                                                 const std::optional<std::string>& credit_id, const EnvVars& proxy_env,
                                                 const AppServerOptions& options) {
    // The child runs on this machine with its login, so a remote workspace is refused before
    // anything is spent.
    if (workspace_id && workspace::remote_host_id(*workspace_id))
        return std::unexpected(AppError::custom(core::say("providers.reset_credit_remote", "远程主机暂不支持使用额度重置券，请在该主机本机的 Codex 里操作")));
    // Each call makes its own key, so calling again presents a new request, not a repeat of the
    // last one.
    const std::string key = TRY(core::new_uuid_v4());
    json params = {{"idempotencyKey", key}};
    if (credit_id) params["creditId"] = *credit_id;
    const json result = TRY(start_app_server("account/rateLimitResetCredit/consume", params, proxy_env, options));
    std::string outcome = "unknown";
    if (result.is_object() && result.contains("outcome") && result["outcome"].is_string()) outcome = result["outcome"].get<std::string>();
    // The cached record predates the credit and would otherwise be served until it expired. A
    // failed call has already returned above and leaves the cache as it was.
    rate_limit_cache().clear();
    return outcome;
}

}  // namespace tarnlex::providers::codex

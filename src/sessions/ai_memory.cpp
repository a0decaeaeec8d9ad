/*
 * Runs an agent's command line tool as a child process over a copy of a session transcript and
 * turns its standard output into summary text. generate_ai_memory checks the id and the tool,
 * copies the transcript, builds the command and hands it to run_agent. There read_lines passes
 * each output line to a SummaryAccumulator while a separate collector takes standard error. One
 * deadline covers both the reading and the wait for exit, and a child without an exit status by
 * then is stopped. The transcript copy is removed on every return once it has been made.
 */
#include "sessions/ai_memory.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/agent_tools.h"
#include "core/cancel_signal.h"
#include "core/files.h"
#include "core/home_dir.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/long_lived_child.h"
#include "core/private_temp.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/grok/grok_provider.h"
#include "providers/kimi_code/kimi_code_provider.h"
#include "sessions/limits.h"
#include "sessions/safe_id.h"
#include "sessions/transcript_lookup.h"
#include "transcripts/stderr_capture.h"

namespace tarnlex::sessions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAiMemoryTarget = "tarnlex_lib::commands::memory";

// Owns a descriptor; closes it once.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    // The source is left holding -1, so only the new owner closes the descriptor.
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // May be called early and again later: after the first call the field is -1, and both another
    // reset and the destructor do nothing.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Removes the transcript copy however the run ends.
struct CopyRemover {
    fs::path path;
    // The error_code overload keeps a failed removal from throwing out of the destructor; a file
    // that is already gone is no error either.
    ~CopyRemover() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// The first descriptor is the read end, the second the write end. O_CLOEXEC is set in the same
// call that makes them, so another thread starting a program in between cannot leak them into it;
// a leaked write end would keep the reader from seeing the end of output.
Fallible<std::pair<Fd, Fd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

// Reads standard output line by line until its end or the deadline, feeding each line.
// False at the deadline or once the cancel signal is set.
bool read_lines(int fd, std::chrono::steady_clock::time_point deadline, const core::CancelSignal* cancel,
                const std::function<void(std::string_view)>& line) {
    std::string pending;
    char buffer[8192];
    for (;;) {
        // Recomputed on each pass, so a tool that keeps printing cannot stretch the limit. The
        // cast truncates: with 0.4 ms left the count is 0 and the function returns false, dropping
        // an unfinished line still in pending.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (cancel && cancel->cancelled())) return false;
        // Without a descriptor for the signal, it is looked at once a second.
        const bool cancel_fd = cancel && cancel->fd() >= 0;
        // The longest single wait in milliseconds. With 90 s left and a pollable signal, the first
        // wait lasts at most 60 s and the next about 30 s; without a descriptor for the signal
        // each is cut to 1 s.
        const std::int64_t cap = cancel && !cancel_fd ? 1'000 : 60'000;
        pollfd p[2] = {{fd, POLLIN, 0}, {cancel_fd ? cancel->fd() : -1, POLLIN, 0}};
        int ready = ::poll(p, cancel_fd ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), cap)));
        if (ready < 0 && errno == EINTR) continue;
        // A timeout, or a wake-up from the signal alone, goes back to the top, where deadline and
        // signal are tested. POLLHUP counts as readable because a closed pipe may still hold data;
        // read returns that first and 0 afterwards.
        if (ready <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero is the end of output. A read error other than EINTR or EAGAIN ends the loop in the
        // same way, and what arrived before it is kept.
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // One read may hold several lines or part of one. Chunks "ab\ncd" and "e\n" yield "ab"
        // after the first read and "cde" after the second.
        std::size_t start = 0;
        for (auto nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
            // Points into pending, so the callback must not keep the view: the erase below
            // invalidates it.
            std::string_view one(pending.data() + start, nl - start);
            if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
            line(one);
            start = nl + 1;
        }
        // Erased once per read rather than once per line, which avoids shifting the remaining
        // bytes for every line in the buffer.
        pending.erase(0, start);
    }
    // Output may end without a newline; the remainder still counts as a line.
    if (!pending.empty()) line(pending);
    return true;
}

}  // namespace

std::string ai_memory_prompt(const std::string& copy_path) {
    return fmt::format(
        "请用 Read 工具阅读会话记录文件 {} ，用简洁的中文总结：\n1. 这次会话做了什么（关键决策、实现/修复了什么）\n2. "
        "对未来开发有价值的经验教训\n3. 重要的架构决策或技术选型\n\n只输出摘要内容，不要解释过程，不要客套话。控制在 500 字以内。",
        copy_path);
}

// Whether a value comes back depends on the provider id alone, not on the prompt.
// generate_ai_memory relies on this: it probes with an empty prompt first and later dereferences
// the second result unchecked. An id that matches no test, "claude" included, gets the claude
// command line.
std::optional<AgentRun> ai_memory_command(const std::string& provider_id, const std::string& prompt) {
    // The transcript is outside input: the agent may read, never write, run or approve anything.
    auto run = [](std::string program, std::initializer_list<std::string> args, AgentOutput output) {
        AgentRun r{core::hidden_command(std::move(program)), output};
        for (const auto& a : args) r.command.arg(a);
        return std::optional<AgentRun>(std::move(r));
    };
    if (provider_id == core::kCodex)
        return run("codex", {"exec", "--skip-git-repo-check", "--sandbox", "read-only", prompt}, AgentOutput::Plain);
    if (provider_id == core::kGemini) return run("gemini", {"--approval-mode", "plan", "-p", prompt}, AgentOutput::Plain);
    if (provider_id == core::kKimiCode)
        return run(providers::kimi_code::resolve_executable(), {"--plan", "-p", prompt}, AgentOutput::Events);
    if (provider_id == core::kPi) return run("pi", {"--tools", "read,grep,find,ls", "-p", prompt}, AgentOutput::Events);
    // Must stay ahead of the final return, which would otherwise start claude for these two ids.
    if (provider_id == core::kGrok || provider_id == core::kCodeBuddy) return std::nullopt;
    // "--allowedTools" takes a list, so it comes before the options that end it.
    return run("claude",
               {"--permission-mode", "plan", "--allowedTools", "Read", "-p", "--verbose", "--output-format", "stream-json",
                prompt},
               AgentOutput::Events);
}

bool SummaryAccumulator::feed(std::string_view raw) {
    if (core::trim(raw).empty()) return false;
    // Lines are joined by a single newline with none in front: "a", a blank line and "b" give
    // "a\nb". Invalid UTF-8 passes through lossy_utf8 before it joins the text.
    if (output_ == AgentOutput::Plain) {
        if (!text_.empty()) text_ += '\n';
        text_ += core::lossy_utf8(raw);
        return true;
    }
    auto event = core::parse_json(raw);
    // Output that is not a JSON object is taken without changing the text, so stray messages
    // between events do no harm to the answer.
    if (event.is_discarded() || !event.is_object()) return true;
    // Read as a JSON value, not as a string: a missing type becomes null and one of another kind
    // stays as it is, so neither throws and neither matches below.
    auto type = event.value("type", nlohmann::json());
    if (type == "result") {
        // The final result replaces everything gathered so far. In Append mode, assistant texts
        // "A" and "B" make "AB"; a result of "B" then leaves just "B". Without a string result the
        // gathered text stands.
        if (auto it = event.find("result"); it != event.end() && it->is_string()) text_ = it->get<std::string>();
    } else if (type == "assistant") {
        auto message = event.find("message");
        if (message != event.end() && message->is_object()) {
            auto content = message->find("content");
            // Cleared once per event, before its blocks are added, so several text blocks of one
            // message still join in Replace mode.
            if (content != message->end() && content->is_array() && assistant_ == AssistantText::Replace) text_.clear();
            if (content != message->end() && content->is_array())
                for (const auto& block : *content)
                    if (block.is_object() && block.value("type", nlohmann::json()) == "text" && block.contains("text") &&
                        block["text"].is_string())
                        text_ += block["text"].get<std::string>();
        }
    } else if (type == "content_block_delta") {
        auto delta = event.find("delta");
        if (delta != event.end() && delta->is_object() && delta->contains("text") && (*delta)["text"].is_string())
            text_ += (*delta)["text"].get<std::string>();
    }
    return true;
}

// The child's output reaches the text only through feed, on the calling thread, and on_chunk runs
// there too, so a slow callback delays reading and uses up the limit. A non-zero exit is not an
// error at this level: it comes back in status for the caller to judge.
std::expected<AgentRunOutcome, AgentRunError> run_agent(const AgentRun& run, AssistantText assistant,
                                                        std::chrono::milliseconds limit,
                                                        const std::function<void(const std::string&)>& on_chunk) {
    const core::CancelSignal* cancel = run.command.cancel.get();
    if (cancel && cancel->cancelled()) return AgentRunOutcome{std::nullopt, true, {}, {}};
    auto out_pipe = make_pipe();
    auto err_pipe = make_pipe();
    if (!out_pipe || !err_pipe) return std::unexpected(AgentRunError{false, out_pipe ? err_pipe.error() : out_pipe.error()});
    auto pid = core::spawn_child(run.command,
                                 core::SpawnStdio{core::kStdioDevNull, out_pipe->second.get(), err_pipe->second.get()},
                                 /*new_session=*/true);
    // The parent's write ends must go before reading starts. While one stays open here, the pipes
    // never report their end, even after the child has exited.
    out_pipe->second.reset();
    err_pipe->second.reset();
    if (!pid) return std::unexpected(AgentRunError{true, pid.error()});

    // release hands the descriptor over, so err_pipe no longer closes it. Standard error is
    // drained alongside standard output; otherwise a child filling that pipe would block and its
    // output would stall.
    auto stderr_text = transcripts::memory::spawn_stderr_collector(err_pipe->first.release());
    SummaryAccumulator summary(run.output, assistant);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = read_lines(out_pipe->first.get(), deadline, cancel, [&](std::string_view line) {
        if (summary.feed(line) && !summary.text().empty() && on_chunk) on_chunk(summary.text());
    });
    out_pipe->first.reset();
    AgentRunOutcome outcome;
    if (ended) {
        // A tool may close its output and keep running, so only the rest of the same limit is
        // spent waiting. If the output ends 10 s before the deadline, the exit gets 10 s; a
        // negative rest becomes 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        outcome.status = core::wait_for_exit(*pid, std::max(left, std::chrono::milliseconds(0)));
    }
    if (!outcome.status) core::stop_child(*pid, std::chrono::seconds(2));
    // A signal that arrives after the output has ended does not count as a stop.
    outcome.stopped = !ended && cancel && cancel->cancelled();
    // Collected only after the child has exited or been stopped, since the collector reads until
    // its pipe closes.
    outcome.stderr_text = stderr_text.get();
    outcome.text = summary.text();
    return outcome;
}

Result<std::string> generate_ai_memory(const AiMemoryContext& ctx, const AiMemoryRequest& req) {
    const std::string provider = req.provider_id.value_or(std::string(core::kClaudeCode));
    core::log::info(kAiMemoryTarget, "[AI记忆] provider={}, session_id={}", provider, req.claude_session_id);
    // The id names the copy; an id that could name another path finds no transcript either.
    TRY(require_file_safe_id("claudeSessionId", req.claude_session_id));
    // Tested before the transcript is looked up or copied, so a tool without a read-only mode
    // leaves no copy behind.
    if (!ai_memory_command(provider, ""))
        return std::unexpected(AppError::custom(core::say("sessions.memory_no_read_only", "{tool} 没有只读模式，不能用它生成 AI 记忆", {provider})));
    auto transcript = resolve_session_jsonl_path(provider, ctx.claude_config_dir, req.claude_session_id);
    if (!transcript)
        return std::unexpected(AppError::custom(
            core::say("sessions.memory_no_transcript", "未找到会话记录文件: provider={tool}, session_id={id}",
                      {provider, req.claude_session_id})));
    core::log::info(kAiMemoryTarget, "[AI记忆] 找到会话文件: {}", transcript->string());

    auto dir = core::private_temp_subdir("tarnlex-memory");
    if (!dir) return std::unexpected(AppError::custom(core::say("sessions.temp_dir_uncreated", "创建临时目录失败: {reason}", {dir.error()})));
    auto bytes = core::read_file(*transcript, core::limits::kTranscriptReadMaxBytes);
    if (!bytes) return std::unexpected(AppError::custom(core::say("sessions.transcript_uncopied", "复制会话记录失败: {reason}", {bytes.error().message()})));
    // A fresh exclusive 0600 file per run: two runs for one session never share or delete a copy.
    auto copy = core::write_private_temp_file(*dir, req.claude_session_id + "-", ".jsonl", *bytes);
    if (!copy) return std::unexpected(AppError::custom(core::say("sessions.transcript_uncopied", "复制会话记录失败: {reason}", {copy.error()})));
    // Declared before the run, so the copy outlives the child's use of it and is removed on
    // success, failure and timeout alike.
    CopyRemover remover{*copy};

    const std::string prompt = ai_memory_prompt(copy->string());
    core::log::info(kAiMemoryTarget, "[AI记忆] 临时文件: {}", copy->string());
    core::log::info(kAiMemoryTarget, "[AI记忆] 工作目录: {}", req.project_path);

    auto run = *ai_memory_command(provider, prompt);
    run.command.cwd = req.project_path;
    // "claude" is accepted as another spelling of the Claude Code id here and in the proxy lookup,
    // which is asked with the canonical id.
    if (provider == core::kClaudeCode || provider == "claude")
        run.command.set_env("CLAUDE_CONFIG_DIR", ctx.claude_config_dir.string());
    if (ctx.proxy_env)
        for (auto& [k, v] : ctx.proxy_env(provider == "claude" ? std::string(core::kClaudeCode) : provider)) run.command.env[k] = v;

    // Append shows progress as the messages arrive; a closing result event then replaces the
    // joined drafts.
    auto outcome = run_agent(run, AssistantText::Append, limits::kAiMemoryRunLimit, ctx.on_chunk);
    if (!outcome && outcome.error().spawn_failed)
        return std::unexpected(AppError::custom(core::say("sessions.memory_unstarted", "启动 Claude CLI 失败: {reason}", {outcome.error().reason})));
    if (!outcome) return std::unexpected(AppError::custom(core::say("sessions.memory_no_output", "无法获取 CLI 输出流")));
    if (!outcome->status) {
        core::log::error(kAiMemoryTarget, "[AI记忆] CLI 超时，已结束");
        return std::unexpected(AppError::custom(core::say("sessions.memory_timed_out", "AI 记忆生成超时（超过 {minutes} 分钟）", {std::to_string(limits::kAiMemoryRunLimit.count())})));
    }
    const auto& status = outcome->status;
    const std::string errors = core::trim(outcome->stderr_text);
    // The first non-empty source becomes the message: trimmed standard error, then the answer
    // text, then a general sentence. With exit code 1, blank standard error and the text "quota",
    // the error reads "quota".
    if (status->code != 0) {
        std::string message = !errors.empty()            ? errors
                              : !outcome->text.empty() ? outcome->text
                                                        : core::say("sessions.memory_cli_failed", "Claude CLI 执行失败（未知原因）");
        core::log::error(kAiMemoryTarget, "[AI记忆] CLI 失败: {}", message);
        return std::unexpected(AppError::custom(message));
    }
    auto text = core::trim(outcome->text);
    // A zero exit code with nothing but white space is still a failure, so the caller never
    // receives an empty memory.
    if (text.empty()) return std::unexpected(AppError::custom(core::say("sessions.memory_empty", "AI 未生成任何内容")));
    return text;
}

}  // namespace tarnlex::sessions

/*
 * Runs shell commands on a host over SSH channels and builds reading, writing and testing of files
 * on top of them. Every run ends in channel_run, which uses one channel for one command; a RunSpec
 * tells it how to sort the streams, what to send and when to stop. The exec functions check the
 * line length and pass the outcome through exec_result, which turns time-outs and overflow into
 * errors. The file functions call channel_run themselves, judge the RunOutcome on their own and
 * carry file contents as Base64.
 */
#include "ssh/file_io.h"

#include <algorithm>
#include <charconv>

#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "ssh/quote.h"

namespace tarnlex::ssh {

namespace {

// Where error output goes: Split keeps it in err, Merged appends it to out in order of arrival,
// StdoutOnly drops it. Dropped bytes do not count towards max_output.
enum class Sort { Split, Merged, StdoutOnly };

struct RunOutcome {
    std::string out;
    std::string err;
    // Unset when the run ended before an exit status came, which the file functions treat
    // differently from a non-zero code.
    std::optional<int> exit_code;
    bool overflow = false;
    bool timed_out = false;
};

// A caller that sets payload must also pass payload_error to channel_run, which writes through
// that pointer without a check when sending fails.
struct RunSpec {
    Sort sort = Sort::Split;
    bool stop_at_eof = false;            // stop at end-of-file without awaiting the exit status
    std::optional<std::string> payload;  // sent as channel data in pieces, then end-of-file
    std::size_t max_output = limits::kMaxExecOutputBytes;
    std::optional<std::chrono::milliseconds> timeout;
    std::function<void(std::string_view)> on_output;  // every piece of output as it arrives
};

// Errors of sending the payload, told apart from the channel's own.
struct PayloadError {
    std::string text;
};

// One command on one channel: open, exec, optional payload, read until done, close.
std::expected<RunOutcome, std::string> channel_run(SshConnectionPool& pool, const std::string& host_id,
                                                   std::string_view command, const RunSpec& spec,
                                                   std::optional<PayloadError>* payload_error = nullptr) {
    auto channel = TRY(pool.open_session_channel(host_id));
    if (auto sent = channel.exec(command); !sent) return std::unexpected(core::say("ssh.exec_failed", "exec 失败: {reason}", {sent.error()}));
    bool payload_failed = false;
    if (spec.payload) {
        const std::string& data = *spec.payload;
        // substr shortens the last piece by itself. After a failed write no more pieces are sent,
        // but the function goes on to read the output instead of returning.
        for (std::size_t at = 0; at < data.size() && !payload_failed; at += limits::kUploadPieceChars) {
            auto piece = std::string_view(data).substr(at, limits::kUploadPieceChars);
            if (auto w = channel.write(piece); !w) {
                *payload_error = PayloadError{core::say("ssh.payload_failed", "写入远程文件内容失败: {reason}", {w.error()})};
                payload_failed = true;
            }
        }
        if (!payload_failed) {
            // End-of-file is what lets a remote reader of standard input, such as base64 -d,
            // finish; without it both sides would wait for each other.
            if (auto e = channel.send_eof(); !e) {
                *payload_error = PayloadError{core::say("ssh.payload_eof_failed", "关闭远程写入流失败: {reason}", {e.error()})};
                payload_failed = true;
            }
        }
    }
    std::optional<Clock::time_point> deadline;
    // The clock starts after the payload has been sent, so upload time does not count towards the
    // time-out.
    if (spec.timeout) deadline = Clock::now() + *spec.timeout;
    // A program that stopped reading its input may have said why before it ended.
    if (payload_failed)
        deadline = std::min(deadline.value_or(Clock::time_point::max()), Clock::now() + limits::kOutputAfterFailedWrite);
    RunOutcome r;
    bool eof = false;
    while (true) {
        auto m = channel.next(deadline);
        // No message means the wait ended without one. The output read so far stays in r, but
        // exec_result discards it for an error.
        if (!m) {
            r.timed_out = true;
            break;
        }
        using K = ChannelMessage::Kind;
        if (m->kind == K::Close) break;
        if (m->kind == K::Data) {
            r.out += m->bytes;
            if (spec.on_output) spec.on_output(m->bytes);
        } else if (m->kind == K::ExtendedData) {
            if (spec.sort == Sort::Split) r.err += m->bytes;
            if (spec.sort == Sort::Merged) r.out += m->bytes;
            // Error output reaches the callback only when merged, so what a listener sees matches
            // what is collected in out.
            if (spec.on_output && spec.sort == Sort::Merged) spec.on_output(m->bytes);
        } else if (m->kind == K::ExitStatus) {
            r.exit_code = m->exit_status;
            // The exit status and end-of-file can come in either order. Whichever is second ends
            // the loop, so output that follows the status is still read.
            if (eof) break;
        } else if (m->kind == K::Eof) {
            eof = true;
            // With stop_at_eof the exit code may be left unset, so such a caller must judge by the
            // output alone.
            if (spec.stop_at_eof || r.exit_code) break;
        }
        // Checked after appending, so out can exceed the limit by part of one message, and the
        // callback has already seen that message. Exactly max_output bytes are still allowed.
        if (r.out.size() + r.err.size() > spec.max_output) {
            r.overflow = true;
            break;
        }
    }
    // Every way out of the loop leads here, including those that leave the remote command still
    // running.
    channel.close();
    return r;
}

// Keeps error messages short. With n = 3, "a\nb\nc\nd" gives "a\nb\nc"; a text with fewer lines
// comes back whole, its final line break included.
std::string first_lines(const std::string& text, int n) {
    std::string out;
    std::size_t at = 0;
    for (int i = 0; i < n && at <= text.size(); ++i) {
        auto nl = text.find('\n', at);
        if (i) out += "\n";
        out += text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

// Length with padding: every started group of 3 bytes takes 4 characters, so 1 and 3 bytes give 4,
// and 4 bytes give 8.
std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Needs at < text.size(). len is set to the bytes to step over, and stays 1 when there is no
// match, so the caller copies other characters byte by byte.
bool is_white_space(std::string_view text, std::size_t at, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    len = 1;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
    // The non-ASCII White_Space characters a Base64 text might carry after lossy decoding.
    for (std::string_view ws : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                "\xE2\x81\x9F", "\xE3\x80\x80"}) {
        if (text.substr(at).starts_with(ws)) {
            len = ws.size();
            return true;
        }
    }
    // U+2000 to U+200A share the first two bytes E2 80 and differ only in the third, 80 to 8A. The
    // size check comes before that third byte is read.
    if (text.substr(at, 2) == "\xE2\x80" && at + 2 < text.size()) {
        unsigned char d = static_cast<unsigned char>(text[at + 2]);
        if (d >= 0x80 && d <= 0x8A) {
            len = 3;
            return true;
        }
    }
    return false;
}

// Used on the Base64 text before decoding, so line breaks added by the remote tool do not reach
// the decoder.
std::string strip_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        if (!is_white_space(text, i, len)) out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

// size is that of the complete line, after any cd or PATH prefix was added, so it can exceed the
// length of the command the caller passed.
std::string command_too_long(std::size_t size) {
    return core::say("ssh.command_too_long",
                     "命令行过长 ({size} bytes > {limit} KB)：SSH 命令行有 execve/传输层硬上限，超过会让服务端判定连接损坏并断开整条连接。"
                     "大内容请改用 write_remote_file（走通道数据流）。",
                     {std::to_string(size), std::to_string(limits::kMaxCommandBytes / 1024)});
}

// The run's streams as they came, or the time-out and overflow texts.
Fallible<ExecBytes> exec_result(RunOutcome r, const ExecLimits& limits) {
    if (r.timed_out) {
        // timeout is read without a check. The runs that come here carry no payload, so
        // channel_run had a deadline only if timeout was set.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(*limits.timeout).count();
        return std::unexpected(core::say("ssh.exec_timed_out", "远程命令超时（{seconds}s），已中止", {std::to_string(secs)}));
    }
    if (r.overflow) {
        return std::unexpected(
            core::say("ssh.output_too_large", "远程命令输出过大（超过 {limit} bytes），已中止读取", {std::to_string(limits.max_output_bytes)}));
    }
    // -1 stands for a channel that ended without an exit status.
    return ExecBytes{std::move(r.out), std::move(r.err), r.exit_code.value_or(-1)};
}

ExecOutput as_text(ExecBytes bytes) {
    return ExecOutput{core::lossy_utf8(bytes.stdout_bytes), core::lossy_utf8(bytes.stderr_bytes), bytes.exit_code};
}

// Because of &&, a simple command does not run when the folder cannot be entered.
std::string in_dir(std::string_view dir, std::string_view command) {
    return fmt::format("cd {} && {}", quote_remote_path(dir), command);
}

// The length of a UTF-8 sequence cut off at the end of bytes (0 when the end is whole), so a
// streamed piece never splits a character.
std::size_t incomplete_tail(std::string_view bytes) {
    // Looks back at most three bytes, since a sequence has at most four and a lead byte with three
    // followers is whole. For "a" E4 BD it skips BD, finds E4 needing 3 bytes with 2 present, and
    // returns 2; once A0 follows, all 3 are there and the result is 0.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        // Continuation bytes were skipped above, so a byte below 0xC0 here is plain ASCII and
        // needs one.
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

std::string with_path_prefix(SshConnectionPool& pool, const std::string& host_id, std::string_view command) {
    // Without a cached environment, or with an empty PATH in it, the command runs as given and
    // sees whatever PATH the server sets.
    if (auto env = pool.cached_env(host_id); env && !env->resolved_path.empty())
        return fmt::format("export PATH={}; {}", shell_quote(env->resolved_path), command);
    return std::string(command);
}

}  // namespace

Fallible<ExecBytes> exec_capture_bytes(SshConnectionPool& pool, const std::string& host_id, std::string_view command,
                                       const ExecLimits& limits) {
    // Checked before a channel is opened, so an overlong line is never sent.
    if (command.size() > limits::kMaxCommandBytes) return std::unexpected(command_too_long(command.size()));
    RunSpec spec;
    spec.timeout = limits.timeout;
    spec.max_output = limits.max_output_bytes;
    return exec_result(TRY(channel_run(pool, host_id, command, spec)), limits);
}

Fallible<ExecOutput> exec_capture(SshConnectionPool& pool, const std::string& host_id, std::string_view command,
                                  const ExecLimits& limits) {
    return as_text(TRY(exec_capture_bytes(pool, host_id, command, limits)));
}

Fallible<ExecOutput> exec_streaming(SshConnectionPool& pool, const std::string& host_id, std::string_view command,
                                    bool with_path, const OutputSink& sink, const ExecLimits& limits) {
    const auto line = with_path ? with_path_prefix(pool, host_id, command) : std::string(command);
    // Measured after the PATH prefix is added, because the limit applies to the line that is sent.
    if (line.size() > limits::kMaxCommandBytes) return std::unexpected(command_too_long(line.size()));
    RunSpec spec;
    // Both streams go to the sink as they arrive, so the returned stderr_text is empty and
    // stdout_text holds everything.
    spec.sort = Sort::Merged;
    spec.timeout = limits.timeout;
    spec.max_output = limits.max_output_bytes;
    std::string pending;
    // A character may be split between two messages. Its first bytes wait in pending: after E4 BD
    // nothing is passed on, and when A0 21 follows, the whole character and the "!" go out
    // together. Capturing by reference works because the callback runs only inside the channel_run
    // call below.
    spec.on_output = [&](std::string_view bytes) {
        pending += bytes;
        const auto keep = incomplete_tail(pending);
        if (pending.size() == keep) return;
        sink(core::lossy_utf8(std::string_view(pending).substr(0, pending.size() - keep)));
        pending.erase(0, pending.size() - keep);
    };
    auto r = TRY(channel_run(pool, host_id, line, spec));
    // Output that ends in the middle of a character is still delivered, with the broken part
    // replaced. This comes before exec_result, so the sink gets it even if the run timed out or
    // overflowed.
    if (!pending.empty()) sink(core::lossy_utf8(pending));
    return as_text(TRY(exec_result(std::move(r), limits)));
}

Fallible<ExecOutput> exec_in_dir(SshConnectionPool& pool, const std::string& host_id, std::string_view dir,
                                 std::string_view command, const ExecLimits& limits) {
    // A blank folder means no cd at all, so the command runs where the server starts it.
    if (core::trim(dir).empty()) return exec_capture(pool, host_id, command, limits);
    return exec_capture(pool, host_id, in_dir(dir, command), limits);
}

Fallible<ExecBytes> exec_bytes_in_dir(SshConnectionPool& pool, const std::string& host_id, std::string_view dir,
                                      std::string_view command, const ExecLimits& limits) {
    if (core::trim(dir).empty()) return exec_capture_bytes(pool, host_id, command, limits);
    return exec_capture_bytes(pool, host_id, in_dir(dir, command), limits);
}

Fallible<ExecOutput> exec_with_path(SshConnectionPool& pool, const std::string& host_id, std::string_view command,
                                    const ExecLimits& limits) {
    // The length check happens further down in exec_capture_bytes and therefore includes the
    // prefix.
    return exec_capture(pool, host_id, with_path_prefix(pool, host_id, command), limits);
}

Fallible<std::vector<std::uint8_t>> read_remote_file(SshConnectionPool& pool, const std::string& host_id,
                                                     std::string_view path) {
    auto q = quote_remote_path(path);
    // The doubled braces are fmt's escape for single ones, and {0} puts the same quoted path in
    // several places. If base64 does not accept -w, its plain form is used and tr removes the line
    // breaks; openssl serves hosts without base64.
    auto command = fmt::format(
        "[ -f {0} ] || {{ echo __NOTFOUND__; exit 2; }}; if base64 --version >/dev/null 2>&1; then base64 -w 0 < {0} "
        "2>/dev/null || base64 < {0} | tr -d '\\n'; else openssl base64 -A < {0}; fi",
        q);
    RunSpec spec;
    // Merging puts the remote tool's error text into r.out, where the failure message below takes
    // its reason from.
    spec.sort = Sort::Merged;
    // The Base64 of the largest file, plus room for a line end and a few lines of errors.
    spec.max_output = base64_length(limits::kMaxFileBytes) + 4096;
    auto r = TRY(channel_run(pool, host_id, command, spec));
    if (r.overflow) {
        // Stopped early; ask for the real size so the message tells it.
        std::size_t size = r.out.size() / 4 * 3;
        // size starts as an estimate from the characters read, 3 bytes for every 4. The count from
        // wc replaces it only if it parses and exceeds the limit, so a failed second command still
        // leaves a usable message.
        if (auto wc = exec_capture(pool, host_id, fmt::format("wc -c < {}", q)); wc && wc->exit_code == 0) {
            auto t = core::trim(wc->stdout_text);
            std::size_t parsed = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
            if (ec == std::errc() && parsed > limits::kMaxFileBytes) size = parsed;
        }
        return std::unexpected(core::say("ssh.file_too_large", "远程文件过大 ({size} bytes > {limit} MB)", {std::to_string(size), std::to_string(limits::kMaxFileBytes >> 20)}));
    }
    auto text = core::lossy_utf8(r.out);
    // The underscore is not in the standard Base64 alphabet, so file content cannot produce this
    // marker. The script tests with -f, so a folder is reported as missing too.
    if (text.find("__NOTFOUND__") != std::string::npos) return std::unexpected(core::say("ssh.file_missing", "远程文件不存在: {path}", {path}));
    // Must come before the code is dereferenced below. Without a status, the text may be only the
    // beginning of the file, even if it would decode.
    if (!r.exit_code) {
        return std::unexpected(
            core::say("ssh.read_cut", "远程读取 {path} 未收到退出码：SSH 连接在传输过程中断开，内容不完整", {path}));
    }
    if (*r.exit_code == 2) return std::unexpected(core::say("ssh.file_missing", "远程文件不存在: {path}", {path}));
    if (*r.exit_code != 0) {
        return std::unexpected(core::say("ssh.read_failed", "远程读取失败 (exit={code})：{reason}", {std::to_string(*r.exit_code), first_lines(text, 3)}));
    }
    auto bytes = core::base64::decode(strip_white_space(text));
    if (!bytes) return std::unexpected(core::say("ssh.base64_failed", "base64 解码失败: {reason}", {bytes.error()}));
    // Still needed after the overflow check: the 4,096 spare characters there hold 3,072 bytes, so
    // a file slightly over the limit can arrive whole.
    if (bytes->size() > limits::kMaxFileBytes) {
        return std::unexpected(core::say("ssh.file_too_large", "远程文件过大 ({size} bytes > {limit} MB)", {std::to_string(bytes->size()), std::to_string(limits::kMaxFileBytes >> 20)}));
    }
    return std::move(*bytes);
}

Fallible<std::string> read_remote_text(SshConnectionPool& pool, const std::string& host_id, std::string_view path) {
    auto bytes = TRY(read_remote_file(pool, host_id, path));
    std::string text(bytes.begin(), bytes.end());
    // Invalid bytes are refused and not replaced, so the text returned has exactly the bytes of
    // the file. The offset points to the first bad one.
    if (auto bad = core::first_invalid_utf8(text)) {
        return std::unexpected(core::say("ssh.not_utf8", "文件不是有效 UTF-8: invalid utf-8 sequence at byte {offset}", {std::to_string(*bad)}));
    }
    return text;
}

Fallible<void> write_remote_file(SshConnectionPool& pool, const std::string& host_id, std::string_view path,
                                 std::span<const std::uint8_t> content) {
    // Refused before a channel is opened, so the remote file is not touched.
    if (content.size() > limits::kMaxFileBytes) {
        return std::unexpected(core::say("ssh.content_too_large", "内容过大 ({size} bytes > {limit} MB)", {std::to_string(content.size()), std::to_string(limits::kMaxFileBytes >> 20)}));
    }
    // The temporary file is made by mktemp (owner-only, a name nobody can guess or plant a link
    // under) and takes the old file's mode before the rename, so credential files never become
    // readable to others; a failed run leaves no temporary file. A relative path gets "./" so no
    // operand looks like an option. A folder in the target's place is refused: mv would drop the
    // file inside it and succeed.
    auto command = fmt::format(
        "set -e; path={}; case $path in /*) ;; *) path=./$path;; esac; "
        "[ ! -d \"$path\" ] || {{ echo \"目标是目录，未写入: $path\"; exit 1; }}; "
        "dir=$(dirname \"$path\"); mkdir -p \"$dir\"; umask 077; tmp=; trap 'rm -f \"$tmp\"' EXIT; "
        "tmp=$(mktemp \"$dir/.tarnlex-write.XXXXXX\"); "
        "if command -v base64 >/dev/null 2>&1; then base64 -d > \"$tmp\"; else openssl base64 -d -A > "
        "\"$tmp\"; fi; if [ -e \"$path\" ]; then mode=$(stat -c %a \"$path\" 2>/dev/null || stat -f %Lp \"$path\" "
        "2>/dev/null || true); [ -z \"$mode\" ] || chmod \"$mode\" \"$tmp\"; fi; mv \"$tmp\" \"$path\"",
        quote_remote_path(path));
    RunSpec spec;
    // The script prints its refusal on standard output and tools print theirs on standard error;
    // merged, both end up in the write_failed message.
    spec.sort = Sort::Merged;
    spec.payload = core::base64::encode(content);
    std::optional<PayloadError> payload_error;
    auto r = TRY(channel_run(pool, host_id, command, spec, &payload_error));
    // A script that refused the write (and so stopped reading) says why; that is the error then.
    if (payload_error && !(r.exit_code && *r.exit_code != 0)) return std::unexpected(payload_error->text);
    if (!r.exit_code) {
        return std::unexpected(core::say("ssh.write_cut", "远程写入 {path} 未收到退出码：SSH 连接在写入过程中断开，文件未写入", {path}));
    }
    if (*r.exit_code != 0) {
        return std::unexpected(core::say("ssh.write_failed", "远程写入失败 (exit={code})：{reason}", {std::to_string(*r.exit_code), core::lossy_utf8(r.out)}));
    }
    return {};
}

// True only for a regular file or a link to one; a folder gives false. Failing to run the command
// is an error, not false.
Fallible<bool> remote_path_exists(SshConnectionPool& pool, const std::string& host_id, std::string_view path) {
    RunSpec spec;
    spec.sort = Sort::StdoutOnly;
    // The echoed word is the whole answer, so there is no need to wait for an exit status, which
    // would be 0 in both cases.
    spec.stop_at_eof = true;
    auto r = TRY(channel_run(pool, host_id, fmt::format("[ -f {} ] && echo YES || echo NO", quote_remote_path(path)),
                             spec));
    // Searching for the word, not comparing the whole output, allows for the line break and for
    // other text a login script may print. Empty output counts as false.
    return core::lossy_utf8(r.out).find("YES") != std::string::npos;
}

}  // namespace tarnlex::ssh

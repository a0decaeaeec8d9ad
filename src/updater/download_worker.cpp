/*
 * Runs one download on its own thread, trying each source in turn until one succeeds, a stop is
 * asked for or the list ends. Each attempt streams into the part file through the head and body
 * handlers, which leave their findings in a Transfer; result_of then turns that into success, a
 * stop, a retry in place or a move to the next source. Changes to the record pass the generation
 * check under the state's lock, so a replaced worker falls silent. The part file survives a failed
 * source in most cases, and the next source continues from it.
 */
#include "updater/download_worker.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <unistd.h>

#include "core/log.h"
#include "core/say.h"
#include "updater/limits.h"

namespace tarnlex::updater {
namespace {

constexpr std::string_view kWorkerLogTarget = "tarnlex_lib::commands::updater_download";

enum class Outcome { None, Paused, Cancelled, Superseded };

struct AttemptResult {
    bool success = false;
    Outcome outcome = Outcome::None;
    std::string error;
    bool progress = false;
};

// kRun and any unlisted value mean that the worker carries on.
Outcome outcome_of(std::uint8_t control) {
    switch (control) {
        case kPause: return Outcome::Paused;
        case kCancel: return Outcome::Cancelled;
        case kSuperseded: return Outcome::Superseded;
        default: return Outcome::None;
    }
}

// A missing or unreadable file counts as empty, which makes the attempt ask for the whole package.
std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

std::optional<std::uint64_t> content_length(const http::Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (name != "content-length") continue;
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The whole value must be one number that fits: "1024" is taken, while "1024, 1024" gives
        // no length and the total stays unknown.
        if (ec == std::errc() && end == value.data() + value.size()) return n;
        return std::nullopt;
    }
    return std::nullopt;
}

// One transfer's file and counters.
struct Transfer {
    int fd = -1;
    bool started = false;  // a 2xx head opened the file
    // Bytes that were in the file before this transfer; downloaded starts here, so the difference
    // is what this transfer added.
    std::uint64_t start_offset = 0;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    // The time and byte count at the last progress report, from which the next speed is worked
    // out.
    std::chrono::steady_clock::time_point ref_time;
    std::uint64_t ref_bytes = 0;
    std::string error;  // a handler's own failure
    Outcome outcome = Outcome::None;
    long status = 0;
    std::string error_body;
    ~Transfer() {
        if (fd >= 0) ::close(fd);
    }
    bool close_file() {
        // The descriptor is given up before closing, so the destructor cannot close it a second
        // time. A file that was never opened counts as closed well.
        int f = std::exchange(fd, -1);
        return f < 0 || ::close(f) == 0;
    }
};

std::string too_large(std::uint64_t bytes) {
    return core::say("updater.too_large", "更新包过大（{size} 字节，上限 {limit} 字节），不是本应用的安装包", {std::to_string(bytes), std::to_string(limits::kMaxPackageBytes)});
}

class Worker {
public:
    // Keeps references into the inputs, which must outlive the worker.
    explicit Worker(const WorkerInputs& in) : in_(in), state_(*in.state) {}

    void run() {
        std::vector<std::string> errors;
        // Counts the retries on the current source and returns to 0 when the walk moves on.
        std::uint32_t in_place = 0;
        std::size_t i = in_.start_index;
        AttemptResult result;
        bool finished = false;
        while (i < in_.sources.size() && !finished) {
            const auto& source = in_.sources[i];
            // A refused update means another worker owns the record, so this one leaves without
            // reporting a result.
            if (!update([&](DlSnapshot& s) {
                    s.source_index = source.index, s.source_label = source.label, s.url = source.url, s.speed = 0;
                }, true))
                return;
            result = attempt(source);
            if (result.success || result.outcome != Outcome::None) {
                finished = true;
                break;
            }
            // Only a transfer that broke after adding bytes is tried again on the same source; one
            // that gained nothing would probably fail the same way.
            if (result.progress && in_place < limits::kMaxInPlaceResumes) {
                ++in_place;
                core::log::warn(kWorkerLogTarget, "[updater] 源 {} 中途断流，第 {}/{} 次原地续传：{}", source.label, in_place,
                                limits::kMaxInPlaceResumes, result.error);
                // wake_seen_ dates from before the transfer, so a stop asked for during it ends
                // this wait at once instead of after the full delay.
                state_.clock.wait(*in_.wake, wake_seen_, std::chrono::duration_cast<std::chrono::milliseconds>(limits::kResumeWait));
                if (auto o = check_control(); o != Outcome::None) {
                    result = AttemptResult{false, o, {}, false};
                    finished = true;
                }
                // The index stays put, so the same source is asked again, now from the longer part
                // file.
                continue;
            }
            core::log::warn(kWorkerLogTarget, "[updater] 源 {} 下载失败：{}", source.label, result.error);
            errors.push_back(fmt::format("{}：{}", source.label, result.error));
            ++i;
            in_place = 0;
        }
        // When the list runs out, the empty result stands for failure, and finish builds the
        // message from the collected errors.
        finish(finished ? result : AttemptResult{}, errors);
    }

private:
    // Takes the record for an update; false (nothing changed) once another worker is current.
    template <class F>
    bool update(F change, bool send) {
        // The check, the change and the sending share one lock, so a new generation cannot slip in
        // between them.
        std::lock_guard lock(state_.mu);
        if (state_.record.generation != in_.generation) return false;
        change(state_.record.snapshot);
        if (send) emit_progress(state_.record.snapshot);
        return true;
    }

    // Reads the flag; a cancel deletes the part file.
    Outcome check_control() {
        // Used between transfers, when no file is open. During a transfer asked_to_stop reads the
        // flag and result_of does the deleting.
        auto o = outcome_of(in_.control->load());
        if (o == Outcome::Cancelled) remove_quietly(in_.part_path);
        return o;
    }

    AttemptResult attempt(const UpdateSource& source);
    // The transfer's handlers: false ends the transfer.
    bool take_head(Transfer& t, std::uint64_t existing, long status, const http::Headers& headers);
    bool take_body(Transfer& t, std::string_view bytes);
    // A pause, cancel or supersession asked for meanwhile ends the transfer with it.
    bool asked_to_stop(Transfer& t);
    AttemptResult result_of(Transfer& t, const std::expected<long, http::Error>& sent);
    void finish(const AttemptResult& result, const std::vector<std::string>& errors);

    const WorkerInputs& in_;
    UpdaterDownloadState& state_;
    std::uint64_t wake_seen_ = 0;
};

AttemptResult Worker::attempt(const UpdateSource& source) {
    // Measured anew for each attempt, because the previous one may have added to the file or
    // deleted it.
    const std::uint64_t existing = file_size_or_zero(in_.part_path);
    // Noted before the request goes out, so that notifications during the transfer count as new in
    // the later wait.
    wake_seen_ = in_.wake->seen();
    http::Request request;
    request.url = source.url;
    // With 1000 bytes on disk this asks for "bytes=1000-", that is, from the first missing byte
    // on.
    if (existing > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", existing));
    request.connect_timeout = limits::kDownloadConnectTimeout;
    request.low_speed_time = limits::kDownloadReadTimeout;
    request.follow_redirects = true;
    request.require_https = true;

    Transfer t;
    // The handlers borrow t, which stays alive until result_of has read it.
    http::StreamHandlers handlers;
    handlers.on_head = [&](long status, const http::Headers& headers) { return take_head(t, existing, status, headers); };
    handlers.on_body = [&](std::string_view bytes) { return take_body(t, bytes); };
    http::StreamControl control;
    // Lets a pause or cancel interrupt a transfer that is waiting for the network and has no chunk
    // to deliver.
    control.waker = &in_.wake->transfer();
    control.on_wake = [&] { return !asked_to_stop(t); };
    return result_of(t, http::stream(request, control, handlers));
}

bool Worker::take_head(Transfer& t, std::uint64_t existing, long status, const http::Headers& headers) {
    t.status = status;
    // The source cannot serve the range asked for. Without its part file, the next attempt starts
    // from byte zero.
    if (status == 416) {
        remove_quietly(in_.part_path);
        t.error = core::say("updater.cache_mismatch", "本地缓存与下载源不匹配，已清理，请重新下载");
        return false;
    }
    if (status < 200 || status > 299) return true;  // the body is read for its first line
    // A source may ignore the range and answer 200 with the whole package; appending that to the
    // old bytes would corrupt the file, so only a 206 resumes.
    const bool resume = status == 206 && existing > 0;
    t.start_offset = resume ? existing : 0;
    // Content-Length covers just the part being sent: with 400 bytes on disk and a 206 of 600, the
    // total is 1000.
    if (auto length = content_length(headers)) t.total = *length + t.start_offset;
    // Refused before the file is opened, so an oversized answer does not truncate what is already
    // there.
    if (t.total && *t.total > limits::kMaxPackageBytes) {
        t.error = too_large(*t.total);
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(in_.part_path.parent_path(), ec);
    if (ec) {
        t.error = core::say("updater.cache_dir_failed", "创建更新缓存目录失败：{reason}", {ec.message()});
        return false;
    }
    // A resume appends to the old bytes and a fresh answer empties the file first. O_NOFOLLOW
    // makes the open fail if the path's last component is a symbolic link.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (resume ? O_APPEND : O_TRUNC);
    t.fd = ::open(in_.part_path.c_str(), flags, 0600);
    if (t.fd < 0) {
        t.error = resume ? core::say("updater.resume_unopened", "打开续传文件失败：{reason}", {std::strerror(errno)})
                         : core::say("updater.file_uncreated", "创建下载文件失败：{reason}", {std::strerror(errno)});
        return false;
    }
    // From here the body goes to the file; until then take_body collects it as error text.
    t.started = true;
    t.downloaded = t.start_offset;
    if (!update([&](DlSnapshot& s) { s.downloaded = t.start_offset, s.total = t.total, s.speed = 0; }, true)) {
        t.outcome = Outcome::Superseded;
        return false;
    }
    // Speed is measured from the first body bytes, leaving out the connection time and the resumed
    // bytes.
    t.ref_time = state_.clock.now();
    t.ref_bytes = t.start_offset;
    return true;
}

bool Worker::take_body(Transfer& t, std::string_view bytes) {
    if (!t.started) {
        // Takes only what still fits: with room for 10 bytes, a chunk of 50 adds 10, and the full
        // buffer then ends the transfer.
        t.error_body.append(bytes.substr(0, limits::kMaxErrorBodyBytes - std::min(t.error_body.size(), limits::kMaxErrorBodyBytes)));
        return t.error_body.size() < limits::kMaxErrorBodyBytes;
    }
    // A chunk that comes with a pause, cancel or supersession is dropped.
    if (asked_to_stop(t)) return false;
    // The running count is checked before writing, since a source that sends no length gets past
    // the check in take_head.
    if (t.downloaded + bytes.size() > limits::kMaxPackageBytes) {
        t.error = too_large(t.downloaded + bytes.size());
        t.close_file();
        remove_quietly(in_.part_path);  // never resumed from
        return false;
    }
    // One write may take only part of the chunk, so the loop continues from what was accepted; an
    // interrupted call is simply repeated.
    for (std::size_t off = 0; off < bytes.size();) {
        ssize_t put = ::write(t.fd, bytes.data() + off, bytes.size() - off);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            t.error = core::say("updater.file_unwritten", "写入更新文件失败：{reason}", {std::strerror(errno)});
            return false;
        }
        off += static_cast<std::size_t>(put);
    }
    t.downloaded += bytes.size();
    const auto now = state_.clock.now();
    // Reports are spaced out by the interval. For example, 3,000,000 bytes in 1.5 seconds give a
    // speed of 2,000,000 bytes per second.
    if (now - t.ref_time >= limits::kProgressInterval) {
        const double seconds = std::chrono::duration<double>(now - t.ref_time).count();
        const double rate = seconds > 0 ? static_cast<double>(t.downloaded - t.ref_bytes) / seconds : 0;
        // Converting a double beyond the integer's range is undefined, so such a rate becomes the
        // largest value.
        const std::uint64_t speed = rate >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                   : static_cast<std::uint64_t>(rate);
        t.ref_time = now, t.ref_bytes = t.downloaded;
        if (!update([&](DlSnapshot& s) { s.downloaded = t.downloaded, s.total = t.total, s.speed = speed; }, true)) {
            t.outcome = Outcome::Superseded;
            return false;
        }
    }
    return true;
}

// Notes the reason in the transfer and leaves the part file alone, as it is still open here;
// result_of closes it and deletes it after a cancel.
bool Worker::asked_to_stop(Transfer& t) {
    auto o = outcome_of(in_.control->load());
    if (o == Outcome::None) return false;
    t.outcome = o;
    return true;
}

AttemptResult Worker::result_of(Transfer& t, const std::expected<long, http::Error>& sent) {
    // A stop is looked at first, because ending the transfer from a handler may also leave an
    // error in sent, which must not be reported as a failed source.
    if (t.outcome != Outcome::None) {
        t.close_file();
        if (t.outcome == Outcome::Cancelled) remove_quietly(in_.part_path);
        return {false, t.outcome, {}, false};
    }
    // The handler's own message says more than the transfer's error. Progress is false, so the
    // walk moves to the next source.
    if (!t.error.empty()) return {false, Outcome::None, t.error, false};
    // Status 0 means that no response head was seen.
    if (t.status == 0) return {false, Outcome::None, core::say("updater.source_unreachable", "连接下载源失败：{reason}", {error_chain_text(sent.error())}), false};
    // A hop's redirect is not the source's answer: the client gave up following them.
    if (!t.started && !sent && t.status >= 300 && t.status < 400)
        return {false, Outcome::None, core::say("updater.source_unreachable", "连接下载源失败：{reason}", {error_chain_text(sent.error())}), false};
    if (!t.started) {
        // A body stopped at the size cap still gives a usable excerpt, whereas one that broke off
        // earlier is left out of the message.
        const bool body_failed = !sent && t.error_body.size() < limits::kMaxErrorBodyBytes;
        return {false, Outcome::None, status_reason(t.status, body_failed ? std::string() : body_excerpt(t.error_body)), false};
    }
    if (!sent) {
        t.close_file();
        // Starting at 400 and breaking at 700 counts as progress and allows a retry in place;
        // breaking at 400 does not.
        return {false, Outcome::None, core::say("updater.interrupted", "下载中断：{reason}", {error_chain_text(sent.error())}), t.downloaded > t.start_offset};
    }
    // Closing can report a write error that the earlier writes did not show, so success waits for
    // it.
    if (!t.close_file()) return {false, Outcome::None, core::say("updater.file_unflushed", "刷写更新文件失败：{reason}", {std::strerror(errno)}), false};
    // A clean end may still fall short. With a total of 1000, stopping at 700 after starting at
    // 400 can be resumed, but 1200 cannot, as the file is already too long.
    if (t.total && t.downloaded != *t.total)
        return {false, Outcome::None,
                core::say("updater.incomplete", "下载不完整（{done}/{total} 字节），源可能中途断流，可换用备用源重试", {std::to_string(t.downloaded), std::to_string(*t.total)}),
                t.downloaded > t.start_offset && t.downloaded < *t.total};
    // Nothing is sent here, because finish sends these numbers together with Done. Without a
    // stated length, the bytes received become the total.
    if (!update([&](DlSnapshot& s) { s.downloaded = t.downloaded, s.total = t.total.value_or(t.downloaded); }, false))
        return {false, Outcome::Superseded, {}, false};
    return {true, Outcome::None, {}, false};
}

void Worker::finish(const AttemptResult& result, const std::vector<std::string>& errors) {
    // cancel_download writes the idle snapshot itself, and after a supersession the record belongs
    // to the next worker.
    if (result.outcome == Outcome::Cancelled || result.outcome == Outcome::Superseded) return;
    std::string message;
    if (!result.success && result.outcome == Outcome::None) {
        std::string joined;
        for (const auto& e : errors) joined += (joined.empty() ? "" : "；") + e;
        // No collected errors at this point means that the loop had no source to try.
        message = errors.empty() ? core::say("updater.no_sources", "没有可用的下载源") : core::say("updater.all_failed", "所有下载源都失败了（{reasons}）", {joined});
    }
    {
        std::lock_guard lock(state_.mu);
        if (state_.record.generation != in_.generation) return;
        auto& s = state_.record.snapshot;
        s.speed = 0;
        if (result.success) {
            s.status = DlStatus::Done;
            s.error.reset();
        } else if (result.outcome == Outcome::Paused) {
            // The status is the one pause_download has already set; the part file stays for the
            // resume.
            s.status = DlStatus::Paused;
        } else {
            core::log::warn(kWorkerLogTarget, "[updater] {}", message);
            s.status = DlStatus::Failed;
            s.error = message;
            // Points the snapshot back to the source the run began with, so a later resume walks
            // the list from there and not from the last fallback.
            if (in_.start_index < in_.sources.size()) {
                const auto& start = in_.sources[in_.start_index];
                s.source_index = start.index, s.source_label = start.label, s.url = start.url;
            }
        }
        emit_progress(s);
    }
}

}  // namespace

void download_worker(const WorkerInputs& inputs) { Worker(inputs).run(); }

}  // namespace tarnlex::updater

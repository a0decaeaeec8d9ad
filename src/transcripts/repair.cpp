/*
 * Repairs a local transcript in two independent ways. Realigning reads the message tree, picks the
 * newest message and appends one pointer line to the existing file. Cleaning builds a second file
 * without thinking blocks, catches up with whatever was appended meanwhile, and renames it over
 * the transcript. Both work on raw descriptors, since they depend on append mode, positioned reads
 * and sync. In the cleaning the order matters: backup first, then the new content, then the check
 * for changes, then the rename.
 */
#include "transcripts/repair.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_json.h"
#include "core/say.h"
#include "core/text.h"
#include "transcripts/chain_index.h"
#include "transcripts/limits.h"
#include "transcripts/line_text.h"
#include "transcripts/transcript_reader.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::transcripts::claude_sessions {
namespace {

// The line Claude Code itself appends to name a session's latest prompt, keys in its (ascending) order.
struct LastPromptLine {
    std::string last_prompt;
    std::string leaf_uuid;
    std::string session_id;
    std::string type;
};
constexpr auto fields_of(const LastPromptLine*) {
    using L = LastPromptLine;
    return std::tuple{core::field("lastPrompt", &L::last_prompt), core::field("leafUuid", &L::leaf_uuid),
                      core::field("sessionId", &L::session_id), core::field("type", &L::type)};
}

// The default argument is evaluated at each call, so it reads errno as it is then; call it before
// anything else can change errno.
std::string os_text(int err = errno) { return std::strerror(err); }

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, and a negative value from a failed open is never closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// A write may take only part of the bytes, so the rest is sent again until none is left, and an
// interrupted call is repeated. On an error, some of the bytes may already be in the file.
Fallible<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_text());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads the bytes from `from` up to but not including `to`, which must not be smaller than `from`.
// pread leaves the descriptor's offset alone. If the file ends early the result is shorter than
// asked for, so callers go by its length.
Fallible<std::string> read_range(int fd, off_t from, off_t to) {
    std::string out;
    out.resize(static_cast<std::size_t>(to - from));
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, from + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_text());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

// Size and modification time, down to nanoseconds, serve as a cheap test for whether the file
// changed between two looks.
struct Stamp {
    off_t size = 0;
    timespec mtime{};
    bool operator==(const Stamp& o) const {
        return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// Looks at the path, not at an open descriptor, so it reports whatever file has that name now.
Fallible<Stamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_text());
    return Stamp{st.st_size, st.st_mtim};
}

// The line with its thinking blocks removed, or none when it keeps them all.
std::optional<std::string> cleaned_line(std::string_view line, std::size_t& removed) {
    if (core::trim(line).empty()) return std::nullopt;
    json value = core::parse_json(line);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string() || *type != "assistant") return std::nullopt;
    auto message = value.find("message");
    if (message == value.end() || !message->is_object()) return std::nullopt;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return std::nullopt;
    // The counter runs on across lines, so its value on entry is kept to tell whether this line
    // lost a block.
    std::size_t before = removed;
    json kept = json::array();
    for (auto& block : *content)
        if (thinking_block_kind(block, removed) == BlockFate::Keep) kept.push_back(std::move(block));
    // Returning none lets the caller keep the original bytes; a line without thinking blocks is
    // never rewritten through the JSON writer.
    if (removed == before) return std::nullopt;
    *content = std::move(kept);
    return core::dump_json(value);
}

}  // namespace

// Reads the chain index, finds the newest message, and appends a pointer to it unless the present
// pointer is already on an active branch. Existing bytes are not changed. The early returns with
// none all come before the file is opened for writing.
Fallible<std::optional<std::string>> realign_session_leaf(const fs::path& transcript, std::string_view claude_session_id) {
    std::ifstream in(transcript, std::ios::binary);
    if (!in) return std::unexpected(os_text());
    ChainIndex index = read_chain_index(in, true);
    in.close();
    ActiveSet active = active_branch_uuids(index);
    if (!active) return std::optional<std::string>();

    const std::string* newest = nullptr;
    for (const auto& uuid : index.order) {
        const auto& node = index.nodes.at(uuid);
        if (!node.is_message) continue;
        // With >= the later one in index.order wins a tie: for A at 10:00, B at 10:05 and C at
        // 10:05 the result is C. The pointer refers to a string inside the index, which must
        // outlive it.
        if (!newest || node.timestamp >= index.nodes.at(*newest).timestamp) newest = &uuid;
    }
    if (!newest) return std::optional<std::string>();
    if (index.leaf_uuid && active->contains(*index.leaf_uuid)) return std::optional<std::string>();

    std::string last_prompt;
    // Takes the first prompt text met along the new leaf's path; if no node there has one, the
    // record is written with an empty prompt.
    for (const auto& uuid : branch_path(index, *newest)) {
        auto it = index.nodes.find(uuid);
        if (it != index.nodes.end() && it->second.prompt_text) {
            last_prompt = *it->second.prompt_text;
            break;
        }
    }
    // Counted for the log message only; it doesn't influence what is written.
    std::size_t off_branch = 0;
    for (const auto& uuid : index.order)
        if (index.nodes.at(uuid).is_message && !active->contains(uuid)) ++off_branch;

    // The session id found in the transcript takes precedence, and the argument is used only when
    // the file names none.
    const LastPromptLine record{last_prompt, *newest, index.session_id.value_or(std::string(claude_session_id)), "last-prompt"};
    std::string line = core::dump_json(core::record_json(record)) + "\n";

    // O_APPEND puts the line at the current end even if the file grew since the index was read;
    // read access is needed for the look at the last byte.
    Fd fd(::open(transcript.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(os_text());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_text());
    if (st.st_size > 0) {
        char last = 0;
        if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) return std::unexpected(os_text());
        // An unfinished last line gets its line end first; otherwise the new record would be
        // joined to it and neither would parse. An empty file needs none.
        if (last != '\n') line.insert(line.begin(), '\n');
    }
    // One write, so the line lands whole even if the CLI appends at the same moment.
    TRY(write_all(fd.get(), line));
    core::log::info(kLogTarget, "[realign_session_leaf] 会话 {} 有 {} 条对话消息落在活跃链之外，恢复指针对齐到 {}",
              claude_session_id, off_branch, *newest);
    return std::optional<std::string>(*newest);
}

Fallible<std::uint32_t> clean_thinking_blocks(const fs::path& transcript, std::string_view claude_session_id,
                                              const std::function<void()>& before_check) {
    Fd src(::open(transcript.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src.ok()) return std::unexpected(os_text());
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return std::unexpected(os_text());
    Stamp seen{st.st_size, st.st_mtim};
    std::string original = TRY(read_range(src.get(), 0, st.st_size));
    // The size is set to the bytes really read. After a short read the loop below then sees the
    // remainder as growth and fetches it.
    seen.size = static_cast<off_t>(original.size());
    if (core::first_invalid_utf8(original)) return std::unexpected(std::string("stream did not contain valid UTF-8"));

    // Complete lines are cleaned now; a last line without its line end may still be growing.
    const std::size_t complete_end = original.rfind('\n') == std::string::npos ? 0 : original.rfind('\n') + 1;
    // Counts blocks of complete lines only. For "a\nb\nc" the complete part ends after "b\n", and
    // "c" is handled separately below.
    std::size_t removed = 0;
    std::string head;
    head.reserve(original.size());
    for (auto line : split_lines(std::string_view(original).substr(0, complete_end))) {
        auto cleaned = cleaned_line(line, removed);
        head += cleaned ? std::string_view(*cleaned) : line;
        head += '\n';
    }
    const std::string_view partial = std::string_view(original).substr(complete_end);
    // A second count that includes the unfinished line, because its cleaned form may have to be
    // dropped later. With 2 blocks in complete lines and 1 in the last, removed is 2 and
    // partial_removed is 3.
    std::size_t partial_removed = removed;
    auto cleaned_partial = partial.empty() ? std::nullopt : cleaned_line(split_lines(partial).front(), partial_removed);
    // Leaves before a backup or temporary file is created.
    if (partial_removed == 0) return 0u;

    const fs::path backup = fs::path(transcript.string() + ".thinking-backup");
    const fs::path temp = fs::path(transcript.string() + ".tmp");
    const mode_t mode = st.st_mode & 07777;
    {
        // The backup is written in full and closed before the new file is begun. O_NOFOLLOW makes
        // the open fail if the name is a symbolic link, so nothing is written through one.
        Fd out(::open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!out.ok()) return std::unexpected(os_text());
        TRY(write_all(out.get(), original));
    }
    Fd tmp(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!tmp.ok()) return std::unexpected(os_text());
    ::fchmod(tmp.get(), mode);
    // Every failure from here up to the rename goes through this, so the temporary file doesn't
    // stay behind. The message is built before unlink runs, which could change errno.
    auto fail = [&](std::string why) -> Fallible<std::uint32_t> {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(why));
    };
    if (auto w = write_all(tmp.get(), head); !w) return fail(w.error());
    if (before_check) before_check();

    // Whatever the CLI appends before the rename is copied over as it is, then checked again.
    std::string tail;
    // Repeats until two looks agree. With 100 bytes read and 20 appended, the first round sees
    // 120, copies bytes 100 to 119 into tail and records 120; if nothing more arrives, the next
    // round matches and ends the loop.
    for (int round = 0;; ++round) {
        auto now = stamp_of(transcript);
        if (!now) return fail(now.error());
        if (*now == seen) break;
        // A shorter file can't be the result of appending, and a file that keeps changing would
        // hold the loop forever, so both give up.
        if (round >= limits::kCleanTailRounds || now->size < seen.size)
            return fail(core::say("transcripts.rewritten_meanwhile", "会话文件在清理期间被改写，已放弃清理（原文件未改动）"));
        if (now->size == seen.size) {
            // Same length, new time: only go on when the bytes are still what was read.
            auto whole = read_range(src.get(), 0, now->size);
            if (!whole || *whole != original + tail) return fail(core::say("transcripts.rewritten_meanwhile", "会话文件在清理期间被改写，已放弃清理（原文件未改动）"));
        } else {
            auto grown = read_range(src.get(), seen.size, now->size);
            if (!grown) return fail(grown.error());
            tail += *grown;
        }
        // Uses the bytes actually held, not the reported size, so a short read shows up as a
        // difference in the next round.
        seen = Stamp{static_cast<off_t>(original.size() + tail.size()), now->mtime};
    }
    // Without growth the last line is cleaned and ended like the others; with growth it is
    // carried over raw together with the appended bytes.
    std::string rest;
    std::size_t total = removed;
    if (tail.empty()) {
        total = partial_removed;
        if (!partial.empty()) {
            rest = cleaned_partial ? *cleaned_partial : std::string(split_lines(partial).front());
            rest += '\n';
        }
    } else {
        rest = std::string(partial) + tail;
        // The appended bytes go into the backup too, so that it matches the transcript as last
        // read. This is best effort: a failure here doesn't stop the cleaning.
        int bfd = ::open(backup.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (bfd >= 0) {
            (void)write_all(bfd, tail);
            ::close(bfd);
        }
    }
    // Happens when the only thinking blocks were in the unfinished line and the file then grew:
    // removed is 0, the line is carried over raw, and there is nothing left to replace.
    if (total == 0) {
        ::unlink(temp.c_str());
        return 0u;
    }
    if (auto w = write_all(tmp.get(), rest); !w) return fail(w.error());
    // The content must reach the disk before the rename; otherwise a crash could leave the
    // transcript's name on an incomplete file. The temporary file is in the same folder, so the
    // rename replaces the old one in a single step.
    if (::fsync(tmp.get()) != 0) return fail(os_text());
    if (::rename(temp.c_str(), transcript.c_str()) != 0) return fail(os_text());
    core::log::info(kLogTarget, "[clean_thinking_blocks] 清理 {} 个 thinking block: session={}, file={}", total,
              claude_session_id, transcript.string());
    return static_cast<std::uint32_t>(total);
}

}  // namespace tarnlex::transcripts::claude_sessions

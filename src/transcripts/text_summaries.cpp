#include "transcripts/text_summaries.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/file_logs.h"
#include "core/text.h"
#include "secrets/private_files.h"
#include "transcripts/limits.h"
#include "transcripts/searched_text.h"
#include "transcripts/text_trigrams.h"

namespace tarnlex::transcripts {

namespace fs = std::filesystem;

namespace {

struct Stamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t inode = 0;
    bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_INO, &stx) != 0 || !S_ISREG(stx.stx_mode))
        return std::nullopt;
    return Stamp{stx.stx_size, static_cast<std::int64_t>(stx.stx_mtime.tv_sec) * 1'000'000'000 + stx.stx_mtime.tv_nsec, stx.stx_ino};
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// FNV-1a: names the files and checks the covered bytes' ends; a cache needs no stronger hash.
std::uint64_t hash_of(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// Up to `size` bytes at `offset`; fewer only where the file ends.
std::string read_at(int fd, std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

constexpr std::array<char, 8> kMagic = {'T', 'L', 'X', 'S', 'U', 'M', '1', '\0'};

// The fixed part of a summary file; the transcript's path and the bits follow it.
struct Header {
    std::array<char, 8> magic = kMagic;
    Stamp stamp;                   // the transcript's when the summary was made
    std::int64_t made_ns = 0;      // when its reading began
    std::uint64_t covered = 0;     // the bytes of whole lines it stands for...
    std::uint64_t lines = 0;       // ...and the line breaks in them
    std::uint64_t head_hash = 0;   // of the first and the last kSummaryCheckBytes of them
    std::uint64_t tail_hash = 0;
    std::uint32_t log2_bits = 0;
    std::uint32_t path_bytes = 0;
};

}  // namespace

struct TextSummaries::Summary {
    Header header;
    TextTrigrams trigrams;
};

namespace {

using Summary = TextSummaries::Summary;

std::pair<std::uint64_t, std::uint64_t> end_hashes(int fd, std::uint64_t covered) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(covered, limits::kSummaryCheckBytes));
    return {hash_of(read_at(fd, 0, n)), hash_of(read_at(fd, covered - n, n))};
}

// Whether the transcript open as fd still begins with the bytes the summary covers, as far as
// their two ends tell.
bool still_begins_as(int fd, const Stamp& now, const Header& h) {
    if (now.inode != h.stamp.inode || now.size < h.covered) return false;
    return end_hashes(fd, h.covered) == std::pair{h.head_hash, h.tail_hash};
}

bool fresh(const Header& h, const Stamp& now) {
    return h.stamp == now && h.stamp.modified_ns + limits::kSummaryRacyMarginNs < h.made_ns;
}

std::string hex_name(std::string_view text) { return fmt::format("{:016x}", hash_of(text)); }

// Transcripts lie at <projects>/<project>/<id>.jsonl; a folder of summaries for each projects folder.
fs::path folder_for(const fs::path& root, const fs::path& projects_dir) { return root / hex_name(projects_dir.native()); }
fs::path summary_path(const fs::path& root, const fs::path& transcript) {
    return folder_for(root, transcript.parent_path().parent_path()) / hex_name(transcript.native());
}

// The summary of that transcript as stored; none when it is missing, cut, of another version or
// of another file that happens to share its name.
std::optional<Summary> load(const fs::path& file, const fs::path& transcript) {
    const secrets::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::nullopt;
    Header h;
    const std::string head = read_at(in.get(), 0, sizeof h);
    if (head.size() != sizeof h) return std::nullopt;
    std::memcpy(&h, head.data(), sizeof h);
    if (h.magic != kMagic || h.path_bytes != transcript.native().size() || h.log2_bits > limits::kTrigramMaxLog2Bits ||
        (h.log2_bits != 0 && h.log2_bits < limits::kTrigramMinLog2Bits))
        return std::nullopt;
    const std::size_t words = h.log2_bits == 0 ? 0 : (std::size_t{1} << h.log2_bits) / 64;
    const std::string rest = read_at(in.get(), sizeof h, h.path_bytes + words * 8 + 1);
    if (rest.size() != h.path_bytes + words * 8 || std::string_view(rest).substr(0, h.path_bytes) != transcript.native())
        return std::nullopt;
    std::vector<std::uint64_t> bits(words);
    std::memcpy(bits.data(), rest.data() + h.path_bytes, words * 8);
    return Summary{h, TextTrigrams(h.log2_bits, std::move(bits))};
}

bool store(const fs::path& file, const fs::path& transcript, const Summary& s) {
    if (!secrets::create_private_dirs(file.parent_path())) return false;
    std::string bytes(sizeof(Header), '\0');
    std::memcpy(bytes.data(), &s.header, sizeof(Header));
    bytes += transcript.native();
    const auto words = s.trigrams.words();
    bytes.append(reinterpret_cast<const char*>(words.data()), words.size() * 8);
    const fs::path temp = secrets::temp_sibling(file);
    auto out = secrets::create_private_file(temp);
    if (!out) return false;
    const bool written = secrets::write_all(out->get(), bytes).has_value() && out->close().has_value();
    std::error_code ec;
    if (written) fs::rename(temp, file, ec);
    if (!written || ec) fs::remove(temp, ec);
    return written && !ec;
}

// Reads the transcript from `from` to `to` (a stamp's size), adding each line's text to the
// summary: whole lines are covered, a last line without a break only counted in (it may grow).
template <class Add>
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_lines(int fd, std::uint64_t from, std::uint64_t to, Add add,
                                                                   const std::stop_token& stop) {
    std::string pending;
    std::vector<char> block(limits::kSearchReadBlock);
    std::uint64_t at = from, lines = 0;
    auto each_line = [&](std::string_view line) {
        if (auto searched = searched_text(line)) add(core::unicode_lower(searched->text));
    };
    while (at < to) {
        if (stop.stop_requested()) return std::nullopt;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), to - at));
        const ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;  // shorter than it said: changed under the read
        at += static_cast<std::uint64_t>(got);
        std::string_view bytes(block.data(), static_cast<std::size_t>(got));
        for (std::size_t nl; (nl = bytes.find('\n')) != std::string_view::npos;) {
            if (pending.empty()) each_line(bytes.substr(0, nl));
            else {
                pending.append(bytes.substr(0, nl));
                each_line(pending);
                pending.clear();
            }
            ++lines;
            bytes.remove_prefix(nl + 1);
        }
        pending.append(bytes);
    }
    const std::uint64_t covered = at - pending.size();
    if (!pending.empty()) each_line(pending);
    return std::pair{covered, lines};
}

// The lowest priorities the system has, for processor and disk: summaries wait for everything else.
void yield_to_everything() {
    sched_param param{};
    ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
    constexpr int kWhoThread = 1, kClassIdle = 3, kClassShift = 13;
    ::syscall(SYS_ioprio_set, kWhoThread, 0, kClassIdle << kClassShift);
}

}  // namespace

TextSummaries::TextSummaries(fs::path folder, Yield yield)
    : folder_(std::move(folder)), worker_([this, yield](std::stop_token stop) { work(stop, yield); }) {}

TextSummaries::~TextSummaries() {
    worker_.request_stop();
    worker_.join();
}

std::shared_ptr<const TextSummaries::Summary> TextSummaries::summary_of(const fs::path& transcript) const {
    {
        std::lock_guard lock(held_mu_);
        if (const auto it = held_.find(transcript.native()); it != held_.end()) return it->second;
    }
    auto loaded = load(summary_path(folder_, transcript), transcript);
    if (!loaded) return nullptr;
    auto summary = std::make_shared<const Summary>(std::move(*loaded));
    hold(transcript, summary);
    return summary;
}

void TextSummaries::hold(const fs::path& transcript, std::shared_ptr<const Summary> summary) const {
    std::lock_guard lock(held_mu_);
    const auto it = held_.find(transcript.native());
    if (it != held_.end()) {
        held_bytes_ -= it->second->trigrams.words().size_bytes();
        held_.erase(it);
    }
    if (!summary || held_bytes_ + summary->trigrams.words().size_bytes() > limits::kSummaryBytesHeld) return;
    held_bytes_ += summary->trigrams.words().size_bytes();
    held_.emplace(transcript.native(), std::move(summary));
}

TextSummaries::Unread TextSummaries::unread(const fs::path& path, int fd, std::string_view lower_query) const {
    const auto summary = summary_of(path);
    const auto now = summary ? stamp_of(fd) : std::nullopt;
    if (!now) return {};
    const Header& h = summary->header;
    if (fresh(h, *now)) return {.whole = !summary->trigrams.may_hold(lower_query), .current = true};
    if (summary->trigrams.may_hold(lower_query) || !still_begins_as(fd, *now, h)) return {};
    return {.bytes = h.covered, .lines = h.lines};
}

bool TextSummaries::hold_any(const fs::path& projects_dir) const {
    std::error_code ec;
    return fs::is_directory(folder_for(folder_, projects_dir), ec);
}

void TextSummaries::refresh(const fs::path& projects_dir, std::vector<fs::path> stale, std::vector<fs::path> listed, Held held) {
    {
        std::lock_guard lock(mu_);
        // A newer search's listing stands for an older one of the same folder still waiting.
        std::erase_if(jobs_, [&](const Job& job) { return job.projects_dir == projects_dir; });
        jobs_.push_back({projects_dir, std::move(stale), std::move(listed), held});
    }
    changed_.notify_all();
}

void TextSummaries::wait_idle() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

void TextSummaries::work(std::stop_token stop, Yield yield) {
    if (yield == Yield::to_everything) yield_to_everything();
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mu_);
            busy_ = false;
            changed_.notify_all();
            if (!changed_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
            job = std::move(jobs_.front());
            jobs_.erase(jobs_.begin());
            busy_ = true;
        }
        run(job, stop);
    }
}

void TextSummaries::run(const Job& job, std::stop_token stop) {
    TextTrigrams::Builder builder;
    for (const auto& path : job.stale) {
        if (stop.stop_requested()) return;
        const secrets::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const auto before = in ? stamp_of(in.get()) : std::nullopt;
        if (!before) continue;
        const fs::path file = summary_path(folder_, path);
        auto kept = load(file, path);
        if (kept && fresh(kept->header, *before)) {
            if (job.held == Held::in_memory) hold(path, std::make_shared<const Summary>(std::move(*kept)));
            continue;
        }
        const std::int64_t made_ns = now_ns();
        std::optional<Summary> made;
        // Extended by what the transcript grew by while it still begins as summed up; else made
        // again, as is one whose bits an extension crowded.
        if (kept && still_begins_as(in.get(), *before, kept->header)) {
            Summary s = std::move(*kept);
            if (const auto read = read_lines(in.get(), s.header.covered, before->size,
                                             [&](std::string_view lower) { s.trigrams.add(lower); }, stop)) {
                s.header.lines += read->second;
                s.header.covered = read->first;
                if (!s.trigrams.crowded()) made = std::move(s);
            }
        }
        if (!made) {
            if (const auto read = read_lines(in.get(), 0, before->size, [&](std::string_view lower) { builder.add(lower); }, stop)) {
                auto trigrams = builder.take();
                made = Summary{Header{.covered = read->first, .lines = read->second, .log2_bits = trigrams.log2_bits()},
                               std::move(trigrams)};
            } else {
                builder.take();
            }
        }
        // A transcript written while it was read is left for the next search: a write that is no
        // append could have changed bytes already read, which the ends' hashes would not show.
        if (!made || stamp_of(in.get()) != before) continue;
        Header& h = made->header;
        h.stamp = *before;
        h.made_ns = made_ns;
        h.path_bytes = static_cast<std::uint32_t>(path.native().size());
        std::tie(h.head_hash, h.tail_hash) = end_hashes(in.get(), h.covered);
        // One made but not to be held still replaces an older one held, which no longer stands
        // for the transcript.
        if (store(file, path, *made))
            hold(path, job.held == Held::in_memory ? std::make_shared<const Summary>(std::move(*made)) : nullptr);
    }
    // Summaries of transcripts no longer listed go.
    std::set<std::string> wanted;
    for (const auto& path : job.listed) wanted.insert(summary_path(folder_, path).filename().string());
    {
        std::lock_guard lock(held_mu_);
        std::erase_if(held_, [&](const auto& entry) {
            const fs::path transcript = entry.first;
            const bool gone = transcript.parent_path().parent_path() == job.projects_dir &&
                              !wanted.contains(summary_path(folder_, transcript).filename().string());
            if (gone) held_bytes_ -= entry.second->trigrams.words().size_bytes();
            return gone;
        });
    }
    std::error_code ec;
    for (fs::directory_iterator it(folder_for(folder_, job.projects_dir), ec), end; !ec && it != end; it.increment(ec))
        if (!wanted.contains(it->path().filename().string())) fs::remove(it->path(), ec);
}

TextSummaries* app_text_summaries() {
    static const auto summaries = [] {
        const auto cache = core::app_cache_dir();
        return cache ? std::make_unique<TextSummaries>(*cache / "search-text") : nullptr;
    }();
    return summaries.get();
}

}  // namespace tarnlex::transcripts

#include "transcripts/content_search.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sched.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "core/record_type_of.h"
#include "core/text.h"
#include "secrets/private_files.h"
#include "transcripts/limits.h"
#include "transcripts/line_text.h"
#include "transcripts/location.h"
#include "transcripts/raw_prefilter.h"
#include "transcripts/searched_text.h"
#include "transcripts/text_members.h"
#include "transcripts/text_summaries.h"

namespace tarnlex::transcripts::claude_session_analysis {

namespace fs = std::filesystem;

namespace {

namespace cs = claude_sessions;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t back_to_boundary(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && is_continuation(static_cast<unsigned char>(text[at]))) --at;
    return at;
}

std::size_t forward_to_boundary(std::string_view text, std::size_t at) {
    while (at < text.size() && is_continuation(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

// Where the first match of `lower_query` (not empty) begins and ends in the text, found in the
// text lower-cased one character at a time; none without one. Lower-casing can change lengths,
// so each folded byte keeps the start of its character. Folding stops at the match: a hit's
// text may run to megabytes, its match near the start.
std::optional<std::pair<std::size_t, std::size_t>> folded_match(std::string_view text, std::string_view lower_query) {
    std::string folded;
    std::vector<std::size_t> origin;  // per folded byte, the start of its character in the text
    std::size_t searched = 0;         // no match not yet found begins before this folded offset
    for (std::size_t i = 0; i < text.size();) {
        for (const std::size_t stretch = std::min(text.size(), i + limits::kSnippetFoldStretch); i < stretch;) {
            std::size_t len = 1;
            while (i + len < text.size() && is_continuation(static_cast<unsigned char>(text[i + len]))) ++len;
            if (len == 1 && static_cast<unsigned char>(text[i]) < 0x80) {
                folded += text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
                origin.push_back(i);
            } else {
                const auto lower = core::unicode_lower(text.substr(i, len));
                folded += lower;
                origin.insert(origin.end(), lower.size(), i);
            }
            i += len;
        }
        if (const auto p = folded.find(lower_query, searched); p != std::string::npos)
            return std::pair{origin[p], forward_to_boundary(text, origin[p + lower_query.size() - 1] + 1)};
        searched = folded.size() < lower_query.size() ? 0 : folded.size() - lower_query.size() + 1;
    }
    return std::nullopt;
}

// The first match of an ASCII query found on the text as written (npos for none), when no
// character of the text folds to ASCII, so that folding could not find another; none otherwise.
std::optional<std::size_t> ascii_match(std::string_view text, std::string_view lower_query) {
    if (lower_query.empty() || !std::all_of(lower_query.begin(), lower_query.end(),
                                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::nullopt;
    for (const auto& ch : chars_folding_to_ascii())
        if (text.find(ch) != std::string_view::npos) return std::nullopt;
    const auto at = std::search(text.begin(), text.end(), lower_query.begin(), lower_query.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
    return at == text.end() ? std::string_view::npos : static_cast<std::size_t>(at - text.begin());
}

struct TranscriptFile {
    std::string project;
    std::string session_id;
    fs::path path;
};

// The "*.jsonl" files of every project folder, in listing order.
Fallible<std::vector<TranscriptFile>> list_transcripts(const fs::path& projects_dir) {
    std::vector<TranscriptFile> files;
    std::error_code ec;
    fs::directory_iterator projects(projects_dir, ec), end;
    if (ec) return std::unexpected(ec.message());
    for (; projects != end; projects.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!projects->is_directory(type_ec)) continue;
        const std::string project = core::lossy_utf8(projects->path().filename().string());
        std::error_code list_ec;
        fs::directory_iterator entries(projects->path(), list_ec);
        if (list_ec) continue;
        for (; entries != end; entries.increment(list_ec)) {
            if (list_ec) break;
            const std::string name = entries->path().filename().string();
            if (!name.ends_with(".jsonl")) continue;
            files.push_back({project, name.substr(0, name.size() - 6), entries->path()});
        }
    }
    return files;
}

struct TranscriptScan {
    std::string needle;
    RawPrefilter filter;
    std::size_t cap;  // hits wanted in all (at least one)
    std::uint64_t skip_lines = 0;  // lines of the first file already searched
    const TextSummaries* summaries = nullptr;
};

// A place found in a line counts only where it may lie in a message's text: one held only by the
// line's other members (a key's value on every line, a branch, a model) leaves the line unparsed,
// and no place up to the end of that member's value counts either. Each line is walked once
// however many of its members hold the query.
class InMessageText final : public RawPrefilter::PlaceTest {
public:
    RawPrefilter::PlaceAnswer at(std::string_view line, std::size_t at) override {
        if (!members_ || line.data() != line_) {
            members_.emplace(line);
            line_ = line.data();
        }
        const auto member = members_->at(at);
        return {member.text, member.resume};
    }

private:
    const char* line_ = nullptr;
    std::optional<TextMembers> members_;
};

std::unique_ptr<RawPrefilter::PlaceTest> in_message_text() { return std::make_unique<InMessageText>(); }

// The buffers one search thread reuses from file to file: filling fresh megabytes with zeros for
// every transcript would cost more than searching it.
struct SearchScratch {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
};

// One transcript's hits, at most scan.cap of them. Lines are numbered as read (from 1, blank ones
// counted). With a prefilter, each block is searched whole for the anchors and only the lines
// holding one are looked at.
class TranscriptSearch {
public:
    // `wanted` tells how many hits of this transcript the reply may still take; it only shrinks.
    TranscriptSearch(const TranscriptScan& scan, const TranscriptFile& file, std::uint64_t skip_lines,
                     SearchScratch& scratch, std::vector<SearchResult>& hits, std::function<std::size_t()> wanted)
        : scan_(scan), file_(file), skip_lines_(skip_lines), scratch_(scratch), hits_(hits), wanted_(std::move(wanted)) {}

    // Whether the transcript's summary stood for all of it (else it is to be made again).
    bool run() {
        const secrets::UniqueFd in(::open(file_.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) return true;
        TextSummaries::Unread unread;
        if (scan_.summaries) unread = scan_.summaries->unread(file_.path, in.get(), scan_.needle);
        if (unread.whole) return true;
        // The bytes before are whole lines no text of which holds the query; the lines after
        // are numbered on from them.
        if (unread.bytes > 0 && ::lseek(in.get(), static_cast<off_t>(unread.bytes), SEEK_SET) < 0) unread = {};
        line_base_ = unread.lines;
        std::size_t kept = 0;
        bool eof = false;
        while (!eof) {
            wanted_now_ = wanted_();
            if (full()) break;
            reserve(kept + limits::kSearchReadBlock);
            const std::size_t got = read_block(in.get(), scratch_.data.get() + kept);
            const std::size_t size = kept + got;
            // A file read short has ended: asking again only costs a call.
            eof = got < limits::kSearchReadBlock;
            const std::string_view buffer(scratch_.data.get(), size);
            // Whole lines only; the cut one waits for the next block (at the end, the rest is a line).
            // What was kept holds no break: only the bytes just read are searched for the last one.
            const auto* last_break = static_cast<const char*>(::memrchr(buffer.data() + kept, '\n', size - kept));
            const std::size_t whole = eof ? size : last_break ? static_cast<std::size_t>(last_break - buffer.data()) + 1 : 0;
            scan_block(buffer.substr(0, whole));
            kept = size - whole;
            std::memmove(scratch_.data.get(), scratch_.data.get() + whole, kept);
        }
        return unread.current;
    }

private:
    bool full() const { return hits_.size() >= wanted_now_; }

    // Up to a block's bytes; fewer only at the end of the file (or on an error, which ends it too).
    static std::size_t read_block(int fd, char* into) {
        for (;;) {
            const ssize_t got = ::read(fd, into, limits::kSearchReadBlock);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) return 0;
        }
    }

    // Room for `size` bytes, keeping what is there (a line longer than a block grows it).
    void reserve(std::size_t size) {
        if (size <= scratch_.capacity) return;
        auto grown = std::make_unique_for_overwrite<char[]>(size);
        if (scratch_.data) std::memcpy(grown.get(), scratch_.data.get(), scratch_.capacity);
        scratch_.data = std::move(grown);
        scratch_.capacity = size;
    }

    void scan_block(std::string_view block) {
        if (scan_.filter.applies()) return scan_candidates(block);
        for (std::size_t start = 0; start < block.size() && !full();) {
            const std::size_t end = std::min(block.find('\n', start), block.size());
            look_at(block.substr(start, end - start), line_base_ + 1);
            ++line_base_;
            start = end + 1;
        }
        // A block ending in a line break holds no line after it.
    }

    void scan_candidates(std::string_view block) {
        RawPrefilter::Scan anchors(scan_.filter, block, in_message_text);
        const std::uint64_t before = line_base_;
        for (std::size_t from = 0; from < block.size() && !full();) {
            const std::size_t at = anchors.next(from);
            if (at == std::string_view::npos) break;
            const std::size_t line_start = anchors.line_start(), end = std::min(block.find('\n', at), block.size());
            look_at(block.substr(line_start, end - line_start), before + anchors.breaks_before(at) + 1);
            from = end + 1;
        }
        line_base_ = before + anchors.breaks_before(block.size());
        if (!block.empty() && block.back() != '\n') ++line_base_;
    }

    void look_at(std::string_view raw, std::uint64_t number) {
        if (number <= skip_lines_ || core::is_blank(raw) || !scan_.filter.may_match(raw)) return;
        const auto searched = searched_text(raw);
        if (!searched) return;
        auto snippet = match_snippet(searched->text, scan_.needle);
        if (!snippet) return;
        hits_.push_back({file_.project, file_.session_id, searched->role, std::move(*snippet), number});
        wanted_now_ = wanted_();
    }

    const TranscriptScan& scan_;
    const TranscriptFile& file_;
    const std::uint64_t skip_lines_;
    SearchScratch& scratch_;
    std::vector<SearchResult>& hits_;
    const std::function<std::size_t()> wanted_;
    std::size_t wanted_now_ = 0;
    std::uint64_t line_base_ = 0;  // lines before the current block
};

// Each file's hits, searched on a few threads. Files are taken in order, and once the files
// finished in order hold enough hits no later file is started. Files finished ahead of one still
// being read keep their hits until it ends; once those hold enough, no further file is started
// until it does, so the hits held stay within a few caps whatever their number. A file stops once
// its hits and those of the finished files before it fill the reply: no later hit of it is taken.
struct ParallelSearch {
    std::vector<std::vector<SearchResult>> per_file;
    std::vector<char> summed_up;  // per file: its summary stood for all of it
};
ParallelSearch search_in_parallel(const std::vector<TranscriptFile>& files, const TranscriptScan& scan) {
    std::vector<std::vector<SearchResult>> per_file(files.size());
    std::vector<char> summed_up(files.size());
    std::mutex mu;
    std::condition_variable progress;
    std::size_t next = 0, stop_at = files.size();
    std::vector<bool> done(files.size());
    std::size_t done_prefix = 0, prefix_hits = 0, ahead_hits = 0;
    auto work = [&] {
        SearchScratch scratch;
        for (;;) {
            std::size_t i = 0;
            {
                std::unique_lock lock(mu);
                progress.wait(lock, [&] { return ahead_hits < scan.cap || next >= stop_at; });
                if (next >= stop_at) return;
                i = next++;
            }
            auto wanted = [&, i] {
                std::lock_guard lock(mu);
                std::size_t before = prefix_hits;
                for (std::size_t j = done_prefix; j < i; ++j)
                    if (done[j]) before += per_file[j].size();
                return scan.cap - std::min(scan.cap, before);
            };
            const bool summed = TranscriptSearch(scan, files[i], i == 0 ? scan.skip_lines : 0, scratch, per_file[i], wanted).run();
            std::lock_guard lock(mu);
            summed_up[i] = summed;
            done[i] = true;
            ahead_hits += per_file[i].size();
            while (done_prefix < files.size() && done[done_prefix]) {
                ahead_hits -= per_file[done_prefix].size();
                prefix_hits += per_file[done_prefix++].size();
            }
            if (prefix_hits >= scan.cap) stop_at = std::min(stop_at, done_prefix);
            progress.notify_all();
        }
    };
    const auto threads = std::min<std::size_t>(search_threads(), files.size());
    {
        std::vector<std::jthread> pool;
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
    }
    return {std::move(per_file), std::move(summed_up)};
}

}  // namespace

unsigned search_threads() {
    cpu_set_t cores;
    const int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores)
                                                                        : static_cast<int>(std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::clamp(usable - 1, 1, static_cast<int>(limits::kSearchThreads)));
}

nlohmann::ordered_json to_json(const SearchResult& h) { return core::record_json(h); }
core::RecordType record_type(const SearchResult*) { return core::record_type_of<SearchResult>("SearchResult"); }

std::optional<std::string> match_snippet(std::string_view text, std::string_view lower_query) {
    std::size_t match_start = 0, match_end = 0;
    if (auto direct = ascii_match(text, lower_query)) {
        if (*direct == std::string_view::npos) return std::nullopt;
        match_start = *direct;
        match_end = match_start + lower_query.size();
    } else if (!lower_query.empty()) {
        const auto match = folded_match(text, lower_query);
        if (!match) return std::nullopt;
        std::tie(match_start, match_end) = *match;
    }
    const std::size_t from = back_to_boundary(
        text, match_start > limits::kSnippetContextBytes ? match_start - limits::kSnippetContextBytes : 0);
    const std::size_t to = forward_to_boundary(text, std::min(match_end + limits::kSnippetContextBytes, text.size()));
    std::string snippet;
    if (from > 0) snippet += "...";
    for (char c : text.substr(from, to - from)) {
        if (c == '\n') snippet += ' ';
        else if (c != '\r') snippet += c;
    }
    if (to < text.size()) snippet += "...";
    return snippet;
}

Fallible<std::vector<SearchResult>> search_projects(const fs::path& projects_dir, const std::string& query,
                                                    std::size_t max_results, const std::optional<SearchPosition>& after,
                                                    TextSummaries* summaries) {
    std::error_code ec;
    if (!fs::exists(projects_dir, ec)) return std::vector<SearchResult>();
    auto files = TRY(list_transcripts(projects_dir));
    std::vector<fs::path> listed;
    if (summaries)
        for (const auto& file : files) listed.push_back(file.path);
    std::uint64_t skip_lines = 0;
    if (after) {
        const auto from = std::find_if(files.begin(), files.end(), [&](const TranscriptFile& f) {
            return f.project == after->project && f.session_id == after->session_id;
        });
        if (from == files.end()) return std::vector<SearchResult>();
        files.erase(files.begin(), from);
        skip_lines = after->line_number;
    }
    const std::string needle = core::unicode_lower(query);
    const TranscriptScan scan{needle, RawPrefilter(needle, cs::kAddedTexts),
                              std::clamp<std::size_t>(max_results, 1, limits::kSearchReplyHits), skip_lines,
                              summaries && summaries->hold_any(projects_dir) ? summaries : nullptr};
    auto searched = search_in_parallel(files, scan);
    if (summaries) {
        // The summaries a later search may use are made after this one, which read without them.
        std::vector<fs::path> stale;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (!searched.summed_up[i]) stale.push_back(files[i].path);
        if (!stale.empty()) summaries->refresh(projects_dir, std::move(stale), std::move(listed));
    }
    std::vector<SearchResult> hits;
    for (auto& file_hits : searched.per_file)
        for (auto& hit : file_hits) {
            if (hits.size() == scan.cap) return hits;
            hits.push_back(std::move(hit));
        }
    return hits;
}

void sum_up_projects(const fs::path& projects_dir, TextSummaries& summaries) {
    std::error_code ec;
    if (!fs::is_directory(projects_dir, ec)) return;
    const auto files = list_transcripts(projects_dir);
    if (!files) return;
    std::vector<fs::path> paths;
    for (const auto& file : *files) paths.push_back(file.path);
    summaries.refresh(projects_dir, paths, paths, TextSummaries::Held::on_disk_only);
}

void sum_up_transcripts() {
    auto* summaries = app_text_summaries();
    const auto dir = cs::existing_claude_dir();
    if (summaries && dir) sum_up_projects(*dir / "projects", *summaries);
}

Fallible<std::vector<SearchResult>> search_transcripts(const std::string& query, std::size_t max_results,
                                                       const std::optional<SearchPosition>& after) {
    auto dir = TRY(cs::existing_claude_dir());
    return search_projects(dir / "projects", query, max_results, after, app_text_summaries());
}

}  // namespace tarnlex::transcripts::claude_session_analysis

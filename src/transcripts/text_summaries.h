#pragma once
// Summaries of transcripts for the content search, kept in a private cache folder (0700, files
// 0600): which runs of three bytes each transcript's message texts hold (text_trigrams.h), with
// the size, modification time and inode of the transcript they were made of and the bytes and
// lines they cover. A search passes over a transcript whose summary is current and rules its
// query out, and over the covered bytes of one that has only grown since; whatever else it reads
// as it always did, so its hits are the same with or without them. Summaries are made after a
// search and a while after the application starts, on one thread at the lowest priority, a grown
// transcript's by reading only what it grew by.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tarnlex::transcripts {

class TextSummaries {
public:
    // The thread that makes them runs at the lowest priority the system has (processor and disk)
    // unless `yield` is false, as in tests run beside many others.
    enum class Yield { to_everything, no };
    explicit TextSummaries(std::filesystem::path folder, Yield yield = Yield::to_everything);
    ~TextSummaries();
    TextSummaries(const TextSummaries&) = delete;
    TextSummaries& operator=(const TextSummaries&) = delete;

    // What a search for `lower_query` need not read of the transcript `path` it holds open as `fd`.
    struct Unread {
        bool whole = false;             // nothing: no text of it can hold the query
        std::uint64_t bytes = 0;        // else the bytes to start after, which hold `lines` line breaks
        std::uint64_t lines = 0;
        bool current = false;           // the summary stands for the whole transcript as it is
    };
    Unread unread(const std::filesystem::path& path, int fd, std::string_view lower_query) const;
    // Whether any transcript of `projects_dir` has a summary: the first search asks no further.
    bool hold_any(const std::filesystem::path& projects_dir) const;

    // Brings the summaries of `stale` up to date in the background, and forgets those of the
    // transcripts of `projects_dir` that are not `listed`. Those `Held::in_memory` are kept for the
    // next search too; a refresh no search asked for only stores them.
    enum class Held { in_memory, on_disk_only };
    void refresh(const std::filesystem::path& projects_dir, std::vector<std::filesystem::path> stale,
                 std::vector<std::filesystem::path> listed, Held held = Held::in_memory);
    // Waits until the background has nothing left to do.
    void wait_idle();

    // One transcript's summary as its file holds it.
    struct Summary;

private:
    // The summary stored for a transcript, from memory where it is held there.
    std::shared_ptr<const Summary> summary_of(const std::filesystem::path& transcript) const;
    void hold(const std::filesystem::path& transcript, std::shared_ptr<const Summary> summary) const;

    struct Job {
        std::filesystem::path projects_dir;
        std::vector<std::filesystem::path> stale, listed;
        Held held;
    };
    void work(std::stop_token stop, Yield yield);
    void run(const Job& job, std::stop_token stop);

    const std::filesystem::path folder_;
    // Summaries read or made, held up to limits::kSummaryBytesHeld so that a search does not read
    // them from their files each time. One held may be older than its file (another instance made
    // that): it is still true of the transcript as it was, and is checked against it as any other.
    mutable std::mutex held_mu_;
    mutable std::unordered_map<std::string, std::shared_ptr<const Summary>> held_;
    mutable std::size_t held_bytes_ = 0;
    std::mutex mu_;
    std::condition_variable_any changed_;
    std::vector<Job> jobs_;
    bool busy_ = false;
    std::jthread worker_;  // last: it stops before the rest goes
};

// The summaries under the application's cache folder; none without one.
TextSummaries* app_text_summaries();

}  // namespace tarnlex::transcripts

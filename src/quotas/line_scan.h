#pragma once
// How the whole-tree scans read: every file in blocks through a buffer its thread keeps, lines
// handed over in place with readable bytes after them (so a SIMD JSON parser may read past the
// end), files spread over a few threads, and their results merged strictly in listing order, so
// every sum, tie and cut is the one a single thread would give.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnlex::quotas {

// Bytes that stay readable after every line handed out.
inline constexpr std::size_t kLineSlack = 64;

// The buffer one scanning thread reuses from file to file; it grows to the longest line seen.
class ScanBuffer {
public:
    char* data() { return data_.get(); }
    std::size_t capacity() const { return capacity_; }
    // Room for `size` bytes plus the slack, keeping the first `keep` bytes.
    void reserve(std::size_t size, std::size_t keep);

private:
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
};

// One file's lines in order, without their "\n" (nor a "\r" before it). A read error ends the
// file as if it ended there.
class BlockLineReader {
public:
    explicit BlockLineReader(ScanBuffer& buffer) : buffer_(buffer) {}
    ~BlockLineReader();
    BlockLineReader(const BlockLineReader&) = delete;
    BlockLineReader& operator=(const BlockLineReader&) = delete;

    // False when the file cannot be opened.
    bool open(const std::filesystem::path& path);
    // The next line, valid until the next call; none at the end.
    std::optional<std::string_view> next();

private:
    bool fill();

    ScanBuffer& buffer_;
    int fd_ = -1;
    std::size_t begin_ = 0;  // first unread byte
    std::size_t end_ = 0;    // end of the bytes read
    bool eof_ = false;
};

// Whether a raw line holds a literal byte string.
inline bool holds(std::string_view line, std::string_view literal) {
    return line.find(literal) != std::string_view::npos;
}

// Runs `work(index, scratch)` for every index on up to `threads` threads, the heaviest first
// (by `weights`), each thread with a Scratch of its own, and hands every result to
// `merge(index, result)` in index order, one call at a time. A result waits only until the
// results before it are merged. The first exception stops the other threads and is rethrown once
// they are joined.
template <class Scratch, class Work, class Merge>
void run_in_order(const std::vector<std::uint64_t>& weights, unsigned threads, Work&& work, Merge&& merge) {
    using Result = decltype(work(std::size_t{}, std::declval<Scratch&>()));
    const std::size_t count = weights.size();
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });

    std::vector<std::optional<Result>> done(count);
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::size_t merged = 0;
    auto worker = [&] {
        Scratch scratch;
        for (;;) {
            const std::size_t taken = next.fetch_add(1);
            if (taken >= count) return;
            const std::size_t index = order[taken];
            Result result = work(index, scratch);
            std::lock_guard lock(mutex);
            done[index].emplace(std::move(result));
            for (; merged < count && done[merged]; ++merged) {
                merge(merged, std::move(*done[merged]));
                done[merged].reset();
            }
        }
    };
    std::exception_ptr failure;
    auto guarded = [&] {
        try {
            worker();
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::current_exception();
            next.store(count);
        }
    };
    const auto used = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, count)));
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 1; t < used; ++t) pool.emplace_back(guarded);
        guarded();
    }
    if (failure) std::rethrow_exception(failure);
}

// The thread count of a whole-tree scan on this machine.
unsigned scan_threads();

}  // namespace tarnlex::quotas

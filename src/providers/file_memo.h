#pragma once
// What a listing read of each of another tool's files, kept while the file stays as it was (same
// size, modification time and inode), so a listing of thousands of transcripts reads only the
// ones that changed since the last. A file written shortly before it was read may change again
// within its time stamp's granularity (as git's racily clean entries): it is read again.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "providers/limits.h"

namespace tarnlex::providers {

struct FileStamp {
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint64_t inode = 0;
    std::optional<std::time_t> created;  // birth time, where the file system records it
    bool operator==(const FileStamp&) const = default;
};
// One statx of a regular file (symbolic links followed); none for anything else or an error.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The same for `name` in the open folder `dir_fd`: a listing of a folder saves each file's walk
// from the root.
std::optional<FileStamp> file_stamp_at(int dir_fd, const char* name);

template <class T>
class FileMemo {
    struct Entry {
        FileStamp stamp;
        std::int64_t read_at_ns;
        T value;
    };
    using Entries = std::unordered_map<std::string, Entry>;

public:
    // One listing: what is kept of unchanged files is handed out, what it reads is kept; files it
    // did not meet are forgotten when it ends. Two listings at once each read what the other holds.
    class Pass {
    public:
        explicit Pass(FileMemo& memo) : memo_(memo), started_ns_(now_ns()) {
            {
                std::lock_guard lock(memo_.mu_);
                kept_.swap(memo_.entries_);
            }
            met_.reserve(kept_.size());
        }
        ~Pass() {
            std::lock_guard lock(memo_.mu_);
            if (memo_.entries_.empty()) memo_.entries_.swap(met_);
            else memo_.entries_.merge(met_);
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        // What is kept for `path` when the file is as it was at `stamp`, else none; valid until
        // the pass ends.
        const T* find(const std::string& path, const FileStamp& stamp) {
            auto node = kept_.extract(path);
            if (node.empty()) return nullptr;
            const Entry& e = node.mapped();
            if (e.stamp != stamp || e.stamp.modified_ns + limits::kFileMemoRacyMarginNs >= e.read_at_ns) return nullptr;
            return &met_.insert(std::move(node)).position->second.value;
        }
        // Keeps what was read of `path` at `stamp` during this pass.
        const T& keep(const std::string& path, const FileStamp& stamp, T value) {
            return met_.insert_or_assign(path, Entry{stamp, started_ns_, std::move(value)}).first->second.value;
        }

    private:
        FileMemo& memo_;
        std::int64_t started_ns_;
        Entries kept_;
        Entries met_;
    };

private:
    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    std::mutex mu_;
    Entries entries_;
};

}  // namespace tarnlex::providers

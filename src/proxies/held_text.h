#pragma once
// A long text held until it is sent again whole, without holding it in memory: its first MiB in
// memory, every later block of 256 KiB written to an unnamed private file as it fills (kept in
// memory when no such file can be made or written). Appending never moves what is held, so the
// text never stands twice in memory, and reading it back goes one slice at a time.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlex::proxies {

class HeldText {
public:
    HeldText() = default;
    ~HeldText();
    HeldText(const HeldText&) = delete;
    HeldText& operator=(const HeldText&) = delete;
    HeldText(HeldText&& other) noexcept;
    HeldText& operator=(HeldText&& other) noexcept;

    void append(std::string_view piece);
    std::size_t size() const { return size_; }
    // Hands the text to `send` in order, in slices of at most kSlice bytes, while it returns
    // true; false when `send` stopped it or the file could not be read back.
    bool for_each_slice(const std::function<bool(std::string_view)>& send) const;

    static constexpr std::size_t kBlock = 256 * 1024;
    static constexpr std::size_t kSlice = 64 * 1024;
    static constexpr std::size_t kInMemory = 1024 * 1024;

private:
    // A piece of the text, in memory or (`bytes` empty) at `offset` in the file.
    struct Segment {
        std::string bytes;
        std::size_t offset = 0, length = 0;
    };
    void flush_block();
    void keep_in_file(std::size_t length);

    std::vector<Segment> segments_;  // in the text's order
    std::string tail_;               // the block filling now
    int fd_ = -1;
    bool file_failed_ = false;  // no file could be made or written: memory holds the rest
    std::size_t in_memory_ = 0, in_file_ = 0, size_ = 0;
};

}  // namespace tarnlex::proxies

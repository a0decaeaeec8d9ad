#pragma once
// Whether output may hold a request the screen model answers (CSI ... c, n, $p, >q; a DCS),
// found without parsing it: the PTY host's screen model reads output in large pieces, and is
// woken at once for such output so the program gets its answer while it waits. A request cut
// between two reads counts in both.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnlex::pty {

class RequestSpotter {
public:
    bool spot(const std::uint8_t* p, std::size_t n) {
        bool found = open_;
        open_ = false;
        const std::uint8_t* end = p + n;
        while (const void* at = std::memchr(p, 0x1b, static_cast<std::size_t>(end - p))) {
            p = static_cast<const std::uint8_t*>(at) + 1;
            if (p == end) return open_ = true;
            if (*p == 'P') return true;
            if (*p != '[') continue;
            const std::uint8_t* f = p + 1;
            while (f < end && *f >= 0x20 && *f <= 0x3f) ++f;
            if (f == end) return open_ = true;
            if (*f == 'c' || *f == 'n' || *f == 'p' || *f == 'q') found = true;
            p = f;
        }
        return found;
    }

private:
    bool open_ = false;  // the last read ended inside an escape sequence
};

}  // namespace tarnlex::pty

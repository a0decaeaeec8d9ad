/*
 * Reads small kernel text files whole and picks single values out of their key tables. A failed
 * open or read gives an empty optional rather than partial text, and a missing key does the same.
 */
#include "memory_reclaim/proc_files.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

namespace tarnlex::memory_reclaim {

std::optional<std::string> read_proc_file(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of a program another thread may start meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before any data came, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::uint64_t> kb_field(const std::string& text, std::string_view key) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        // The length test keeps line[key.size()] in range, and the colon demands the full key:
        // "Swap" does not match "SwapTotal:".
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
        auto rest = line.substr(key.size() + 1);
        auto digits = rest.find_first_not_of(" \t");
        if (digits == std::string_view::npos) return std::nullopt;
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(rest.data() + digits, rest.data() + rest.size(), value);
        if (ec != std::errc()) return std::nullopt;
        std::string_view unit(ptr, static_cast<std::size_t>(rest.data() + rest.size() - ptr));
        // "16 kB" gives 16384; a bare "16" stays 16.
        return unit.find("kB") != std::string_view::npos ? value * 1024 : value;
    }
    return std::nullopt;
}

}  // namespace tarnlex::memory_reclaim

/*
 * Drains a descriptor into text until end of file, a read error or a line that is not UTF-8, then
 * closes it. Bytes of an unfinished line wait between reads, so a character split across two
 * blocks is checked whole.
 */
#include "transcripts/stderr_capture.h"

#include <cerrno>
#include <unistd.h>

#include "core/text.h"
#include "transcripts/limits.h"

namespace tarnlex::transcripts::memory {
namespace {

// Appends a complete line; false when it is not text (which ends the drain like a read error).
bool take_line(std::string& out, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (core::first_invalid_utf8(line)) return false;
    out.append(line);
    out += '\n';
    return true;
}

}  // namespace

std::string collect_stderr(std::optional<int> fd) {
    std::string out;
    if (!fd) return out;
    std::string pending;
    char buffer[limits::kStderrReadBlock];
    bool ok = true;
    while (ok) {
        ssize_t n = ::read(*fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // With "ab\ncd" pending, "ab" is taken, start becomes 3 and "cd" stays for the next read.
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            if (!(ok = take_line(out, std::string_view(pending).substr(start, nl - start)))) break;
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    if (ok && !pending.empty()) take_line(out, pending);
    ::close(*fd);
    return out;
}

std::future<std::string> spawn_stderr_collector(std::optional<int> fd) {
    // A future from std::async waits in its destructor, so dropping it unread still blocks until
    // the drain ends.
    return std::async(std::launch::async, [fd] { return collect_stderr(fd); });
}

}  // namespace tarnlex::transcripts::memory

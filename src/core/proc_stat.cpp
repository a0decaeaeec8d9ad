/*
 * Reads a process's stat line and picks out a few fields by position, counting blank-separated
 * tokens after the name; an unreadable or incomplete line gives none.
 */
#include "core/proc_stat.h"

#include <charconv>
#include <fmt/format.h>

#include "core/files.h"

namespace tarnlex::core {

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcStat f;
    f.comm = std::string(text.substr(open + 1, close - open - 1));
    const char* p = text.data() + close + 1;
    const char* end = text.data() + text.size();
    // The state after the name is field 3, counting from 1 as pid and comm are the first two.
    int field = 3;
    for (; field <= 22 && p < end; ++field) {
        while (p < end && *p == ' ') ++p;
        const char* token = p;
        while (p < end && *p != ' ' && *p != '\n') ++p;
        if (token == p) break;
        if (field == 3) f.state = *token;
        else if (field == 4) std::from_chars(token, p, f.ppid);
        else if (field == 9) std::from_chars(token, p, f.flags);
        else if (field == 22) std::from_chars(token, p, f.start_time);
    }
    // The counter reaches 23 only once field 22 has been read; a line ending sooner leaves it at
    // 22 or less.
    if (field <= 22) return std::nullopt;
    return f;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = read_file(fmt::format("/proc/{}/stat", pid));
    if (!text) return std::nullopt;
    return parse_proc_stat(*text);
}

}  // namespace tarnlex::core

#pragma once
// The one logging facade. Targets are module paths ("tarnlex_lib::shared::json_utils"),
// messages usually start with a bracketed tag ("[remote] ..."). Keeps spdlog out of headers.
#include <filesystem>
#include <fmt/format.h>
#include <string_view>

namespace tarnlex::core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Sends one line to the process log (standard error, and the log file once init_file ran).
void write(Level level, std::string_view target, std::string_view message);

// Adds the rotating file `tarnlex.log` in dir to the sinks. When standard error is a terminal and
// no level was asked for by name, the log's lines go to the file alone and the terminal is told
// where it is (see tell).
void init_file(const std::filesystem::path& dir);
// One line on standard error for the person who started us, in their language (LC_ALL,
// LC_MESSAGES, LANG: Chinese for a zh locale); never in the log.
void tell(std::string_view english, std::string_view chinese);
// Lines below this level are dropped (default Info; TARNLEX_LOG_LEVEL=trace|debug|info|warn|error).
void set_level(Level level);

template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace tarnlex::core::log

#include "core/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/limits.h"

namespace tarnlex::core::log {
namespace {

spdlog::level::level_enum to_spd(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

// Never destroyed: worker threads that live as long as the process still log while the
// process exits (the C library flushes the file sinks' streams at exit).
spdlog::logger& logger() {
    static auto* instance = new std::shared_ptr<spdlog::logger>([] {
        auto l = std::make_shared<spdlog::logger>("tarnlex", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        l->set_pattern("[%Y-%m-%d %H:%M:%S.%e %^%l%$ %n] %v");
        l->flush_on(spdlog::level::warn);
        const char* env = std::getenv("TARNLEX_LOG_LEVEL");
        auto level = env ? spdlog::level::from_str(env) : spdlog::level::info;
        // from_str answers "off" for any name it does not know: a typo must not silence the log.
        if (level == spdlog::level::off && std::string_view(env) != "off") level = spdlog::level::info;
        l->set_level(level);
        return l;
    }());
    return **instance;
}

// The language the desktop gives its programs, as the page's first start takes it.
bool chinese_reader() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(name); v && *v) return std::string_view(v).starts_with("zh");
    return false;
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
    auto& l = logger();
    auto lvl = to_spd(level);
    if (!l.should_log(lvl)) return;
    l.log(lvl, "{}: {}", target, message);
}

void init_file(const std::filesystem::path& dir) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // The log is the person's alone, also each file a rotation opens afresh.
        spdlog::file_event_handlers owner_only;
        owner_only.after_open = [](const spdlog::filename_t&, std::FILE* file) { ::fchmod(::fileno(file), 0600); };
        try {
            auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                (dir / "tarnlex.log").string(), limits::kProcessLogMaxBytes, limits::kProcessLogFiles, false,
                owner_only);
            logger().sinks().push_back(sink);
            // A person reading the terminal (`make run`) is told where the log goes, in their
            // language, instead of reading it scroll by; redirected, standard error keeps it all.
            if (::isatty(STDERR_FILENO)) {
                auto& sinks = logger().sinks();
                sinks.erase(sinks.begin());
                std::fputs(fmt::format(fmt::runtime(chinese_reader() ? "Tarnlex 已启动，日志写在 {}\n" : "Tarnlex is running; its log is {}\n"),
                                       (dir / "tarnlex.log").string())
                               .c_str(),
                           stderr);
            }
        } catch (const spdlog::spdlog_ex&) {
            // An unwritable log folder leaves standard error as the only sink.
        }
    });
}

void set_level(Level level) { logger().set_level(to_spd(level)); }

}  // namespace tarnlex::core::log

#include "core/log.h"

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

// The person's language as the C library would pick it for messages.
bool speaks_chinese() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return std::string_view(value).starts_with("zh");
    }
    return false;
}

// A person's terminal gets the line saying where the log is; the log's own lines are for whoever
// reads the file. A level asked for by name, and standard error that is no terminal (a service
// manager, a test), keep every line there.
void quiet_terminal(const std::filesystem::path& file) {
    const bool person = ::isatty(STDERR_FILENO) && !std::getenv("TARNLEX_LOG_LEVEL");
    if (person) logger().sinks().front()->set_level(spdlog::level::off);
    tell(fmt::format("Tarnlex writes its log to {}", file.string()), fmt::format("Tarnlex 的日志写在 {}", file.string()));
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
            quiet_terminal(dir / "tarnlex.log");
        } catch (const spdlog::spdlog_ex&) {
            // An unwritable log folder leaves standard error as the only sink.
        }
    });
}

void tell(std::string_view english, std::string_view chinese) {
    const std::string line = fmt::format("{}\n", speaks_chinese() ? chinese : english);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void set_level(Level level) { logger().set_level(to_spd(level)); }

}  // namespace tarnlex::core::log

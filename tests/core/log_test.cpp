#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_logs.h"
#include "core/limits.h"
#include "core/log.h"

TEST(LogDeathTest, UnknownLevelNameKeepsTheDefaultLevel) {
    // A fresh process, so the logger reads TARNLEX_LOG_LEVEL as at start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* level;
        const char* expected;
    } cases[] = {{"loud", "INFO-SEEN"}, {"off", "^$"}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                setenv("TARNLEX_LOG_LEVEL", c.level, 1);
                tarnlex::core::log::info("tarnlex_lib::test", "INFO-SEEN");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), c.expected)
            << c.level;
    }
}

// The log names projects, hosts and commands: a folder the application makes for it is 0700, and
// the log file, also each one a rotation opens afresh, is 0600 whatever the umask.
TEST(LogDeathTest, TheLogFolderAndEveryLogFileAreTheOwnersAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto base = std::filesystem::temp_directory_path() / ("tarnlex-log-modes-" + std::to_string(::getpid()));
    EXPECT_EXIT(
        {
            ::umask(022);
            const auto dir = base / "nested" / "logs";
            setenv("TARNLEX_LOG_DIR", dir.c_str(), 1);
            tarnlex::core::startup_log("start");
            tarnlex::core::log::init_file(tarnlex::core::log_dir());
            const std::string big(1024 * 1024, 'x');
            // Past the size limit, so the sink renames the file and opens a new one.
            const int err = ::dup(2);  // the lines would also fill standard error
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            for (std::size_t i = 0; i <= tarnlex::core::limits::kProcessLogMaxBytes / big.size() + 1; ++i)
                tarnlex::core::log::write(tarnlex::core::log::Level::Warn, "tarnlex_lib::test", big);
            ::dup2(err, 2);
            auto mode = [](const std::filesystem::path& p) {
                struct stat st {};
                return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
            };
            std::string seen;
            for (const auto& p : {base / "nested", dir, dir / "tarnlex.log", dir / "tarnlex.1.log", dir / "tarnlex-startup.log"})
                seen += fmt::format("{}={:o} ", p.filename().string(), mode(p));
            std::fprintf(stderr, "%s\n", seen.c_str());
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "nested=700 logs=700 tarnlex.log=600 tarnlex.1.log=600 tarnlex-startup.log=600");
    std::filesystem::remove_all(base);
}

// Under a terminal (`make run`) the log's lines go to the file only and the terminal is told where
// it is, in the person's language; a level asked for by name keeps them on the terminal too.
TEST(LogDeathTest, APersonsTerminalIsToldWhereTheLogIsInTheirLanguage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto base = std::filesystem::temp_directory_path() / ("tarnlex-log-terminal-" + std::to_string(::getpid()));
    const struct {
        const char* lang;
        const char* level;
        const char* terminal;  // what the terminal shows, as seen through the test's standard error
    } cases[] = {
        {"en_GB.UTF-8", nullptr, "^terminal\\[Tarnlex writes its log to [^]]*/tarnlex.log\\] file\\[.*LINE-SEEN"},
        {"zh_CN.UTF-8", nullptr, "^terminal\\[Tarnlex 的日志写在 [^]]*/tarnlex.log\\] file\\[.*LINE-SEEN"},
        {"en_GB.UTF-8", "info", "^terminal\\[.*LINE-SEEN.*\\] file\\[.*LINE-SEEN"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                setenv("LANG", c.lang, 1);
                unsetenv("LC_ALL");
                unsetenv("LC_MESSAGES");
                if (c.level) setenv("TARNLEX_LOG_LEVEL", c.level, 1);
                else unsetenv("TARNLEX_LOG_LEVEL");
                const auto dir = base / c.lang / (c.level ? c.level : "default");
                std::filesystem::create_directories(dir);
                int master = -1;
                int terminal = -1;
                if (::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) std::_Exit(3);
                const int err = ::dup(2);
                ::dup2(terminal, 2);
                tarnlex::core::log::init_file(dir);
                tarnlex::core::log::warn("tarnlex_lib::test", "LINE-SEEN");
                std::fflush(stderr);
                ::dup2(err, 2);
                ::fcntl(master, F_SETFL, O_NONBLOCK);
                std::string shown;
                char buf[4096];
                for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, std::size_t(n));
                std::erase(shown, '\r');
                std::erase(shown, '\n');
                std::ifstream in(dir / "tarnlex.log");
                const std::string file((std::istreambuf_iterator<char>(in)), {});
                std::fprintf(stderr, "terminal[%s] file[%s]\n", shown.c_str(), file.c_str());
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), c.terminal)
            << c.lang << " " << (c.level ? c.level : "");
    }
    std::filesystem::remove_all(base);
}

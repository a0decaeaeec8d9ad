#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <sys/wait.h>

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

// Under `make run` standard error is the person's terminal: it gets one line naming the log
// file, in the desktop's language, and the log lines go to the file only.
TEST(LogDeathTest, ATerminalGetsOneLineNamingTheLogFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = std::filesystem::temp_directory_path() / ("tarnlex-log-tty-" + std::to_string(::getpid()));
    for (const char* lang : {"en_GB.UTF-8", "zh_CN.UTF-8"}) {
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        const std::string slave = ::ptsname(master);
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(slave.c_str(), O_RDWR);
            ::dup2(fd, STDERR_FILENO);
            ::unsetenv("LC_ALL");
            ::unsetenv("LC_MESSAGES");
            ::setenv("LANG", lang, 1);
            tarnlex::core::log::init_file(dir);
            tarnlex::core::log::warn("tarnlex_lib::test", "zq-only-in-the-file");
            std::fflush(stderr);
            std::_Exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        std::string seen;
        char buf[4096];
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
        ::close(master);
        const std::string file = (dir / "tarnlex.log").string();
        EXPECT_EQ(seen, std::string(lang[0] == 'z' ? "Tarnlex 已启动，日志写在 " : "Tarnlex is running; its log is ") + file + "\r\n") << lang;
        std::ifstream in(file);
        const std::string logged((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(logged.find("zq-only-in-the-file"), std::string::npos) << lang;
        std::filesystem::remove_all(dir);
    }
}

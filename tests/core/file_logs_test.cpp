/*
 * Checks where the logs go and when a log file is moved aside. The folder is worked out from the
 * environment at the time of the call, so the tests set variables through ScopedEnv and nest
 * blocks to layer one setting over another. The second test points the folder at a temporary one
 * and reads back the files written there.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "core/file_logs.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tarnlex::testing;

TEST(FileLogs, LogDirRules) {
    ScopedEnv home("HOME", "/home/u");
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    {
        ScopedEnv dir("TARNLEX_LOG_DIR", "  /var/tmp/my logs  ");
        EXPECT_EQ(tarnlex::core::log_dir(), fs::path("/var/tmp/my logs"));
    }
    {
        // A value of blanks alone counts as unset, so the default under HOME applies.
        ScopedEnv dir("TARNLEX_LOG_DIR", "   ");
        EXPECT_EQ(tarnlex::core::log_dir(), fs::path("/home/u/.local/share/com.vornesk.tauri/logs"));
        EXPECT_EQ(tarnlex::core::gpu_disabled_flag_path(), fs::path("/home/u/.local/share/com.vornesk.tauri/disable_gpu.flag"));
        ScopedEnv data("XDG_DATA_HOME", "/data");
        EXPECT_EQ(tarnlex::core::log_dir(), fs::path("/data/com.vornesk.tauri/logs"));
    }
    ScopedEnv no_dir("TARNLEX_LOG_DIR", nullptr);
    ScopedEnv no_home("HOME", nullptr);
    // Without HOME the password database names the home folder; with neither, the temp folder.
    const passwd* pw = ::getpwuid(::getuid());
    if (pw && pw->pw_dir && *pw->pw_dir)
        EXPECT_EQ(tarnlex::core::log_dir(), fs::path(pw->pw_dir) / ".local/share/com.vornesk.tauri/logs");
    else
        EXPECT_EQ(tarnlex::core::log_dir(), fs::temp_directory_path());
}

TEST(FileLogs, StartupRotationAndForensicsSizeLimit) {
    TempDir dir;
    ScopedEnv env("TARNLEX_LOG_DIR", dir.path().c_str());
    tarnlex::core::rotate_startup_log();
    tarnlex::core::startup_log("first run");
    // This call moves the first run's file to the .prev name, so the next line starts a fresh one.
    tarnlex::core::rotate_startup_log();
    tarnlex::core::startup_log("second run");
    EXPECT_NE(read_file(dir / "tarnlex-startup.prev.log").find("] first run\n"), std::string::npos);
    const std::string current = read_file(dir / "tarnlex-startup.log");
    EXPECT_EQ(current.find("first run"), std::string::npos);
    // The time stamp varies but its width does not, so only the length is compared.
    ASSERT_EQ(current.size(), std::string("[2025-03-01 14:05:09.123] second run\n").size());
    EXPECT_EQ(current[0], '[');

    write_file(dir / "tarnlex-forensics.log", std::string(524288, 'x'));
    // The size is checked before writing: exactly 524288 bytes still takes this line, and the next
    // call finds the file larger and moves it aside.
    tarnlex::core::forensics_log("at the limit");
    EXPECT_FALSE(fs::exists(dir / "tarnlex-forensics.old.log"));
    tarnlex::core::forensics_log("over the limit");
    EXPECT_TRUE(fs::exists(dir / "tarnlex-forensics.old.log"));
    EXPECT_NE(read_file(dir / "tarnlex-forensics.log").find("] over the limit\n"), std::string::npos);
}

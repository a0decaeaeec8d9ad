// The web engine's site data lives in the application's own folders, only the user may enter them,
// and what an earlier version left in the engine's default folder moves in with the pages' state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/web_data_folders.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tarnlex::testing::read_file;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

// Gives only the permission bits, so 0040700 from stat becomes 0700. A path that can't be read
// gives -1, which matches no mode, so a missing folder fails the comparison too.
int mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

TEST(WebDataFolders, PrivateFoldersInsideTheApplicationsAndTheOldSiteDataMovedIn) {
    struct Case {
        const char* name;
        bool old_data;
    };
    for (const Case c : {Case{"fresh install", false}, Case{"site data of an earlier version", true}}) {
        // A new home for each case, so nothing moved in one run can be found by the next.
        TempDir home;
        const auto engine_default = home / "data/tarnlex";
        if (c.old_data) {
            write_file(engine_default / "localstorage/tarnlex_localhost_0.localstorage", "tabs");
            // Set explicitly so the start doesn't depend on the umask; the 0700 expected below
            // then shows that the wider mode doesn't survive the move.
            fs::permissions(engine_default, fs::perms(0755));
        }
        auto folders = tarnlex::platform::prepare_web_data_folders(home / "data/app", home / "cache/app", engine_default);
        // Must stop here on failure, since the lines below dereference the result.
        ASSERT_TRUE(folders) << c.name;
        EXPECT_EQ(folders->data, home / "data/app/webkit") << c.name;
        EXPECT_EQ(folders->cache, home / "cache/app/webkit") << c.name;
        for (const auto& dir : {home / "data/app", folders->data, home / "cache/app", folders->cache})
            EXPECT_EQ(mode_of(dir), 0700) << c.name << ": " << dir;
        // Holds for both cases: a fresh install must not create the folder, and a move must not
        // leave it behind.
        EXPECT_FALSE(fs::exists(engine_default)) << c.name;
        if (c.old_data) {
            EXPECT_EQ(read_file(folders->data / "localstorage/tarnlex_localhost_0.localstorage"), "tabs");
        }
    }
}

TEST(WebDataFolders, SiteDataAlreadyInPlaceIsNeverReplacedByTheOldFolder) {
    TempDir home;
    // The same relative path in both folders with different text, so the content read back tells
    // which one won.
    write_file(home / "data/app/webkit/localstorage/a.localstorage", "new");
    write_file(home / "data/tarnlex/localstorage/a.localstorage", "old");
    auto folders = tarnlex::platform::prepare_web_data_folders(home / "data/app", home / "cache/app", home / "data/tarnlex");
    ASSERT_TRUE(folders);
    EXPECT_EQ(read_file(folders->data / "localstorage/a.localstorage"), "new");
    EXPECT_EQ(mode_of(folders->data), 0700);
}

}  // namespace

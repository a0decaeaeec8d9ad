/*
 * Exercises the SFTP listing helpers on plain values first, then listing, mode changes, renames,
 * folder creation and removal against a real sshd. The server runs on the same machine, so the
 * fixture cases prepare and inspect the remote side straight through the file system and use the
 * pool only for the call under test. One connection serves the whole suite, while each case works
 * in a folder of its own. Failures are compared by message: in full where the text is fixed, by
 * prefix where a reason from the server follows.
 */
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>

#include "ssh/sftp.h"
#include "ssh_test_support.h"

namespace tarnlex::ssh::test {
namespace {

namespace fs = std::filesystem;
using namespace ssh::sftp;

TEST(SftpListingPieces, ParentModeTextPathsAndSorting) {
    struct ParentCase {
        std::string cwd;
        std::optional<std::string> parent;
    };
    // Trailing slashes have to go before the last component is cut: "/home/user//" gives "/home",
    // not "/home/user". The root, an empty path and a relative path have no parent.
    for (const auto& c : std::vector<ParentCase>{{"/", std::nullopt},
                                                 {"", std::nullopt},
                                                 {"/home", "/"},
                                                 {"/home/user", "/home"},
                                                 {"/home/user//", "/home"},
                                                 {"relative", std::nullopt}})
        EXPECT_EQ(parent_of(c.cwd), c.parent) << c.cwd;

    // The high octal digits give the type (040000 directory, 0120000 symlink, 0100000 regular
    // file) and the low nine bits the three rwx groups, so 0755 reads rwxr-xr-x.
    EXPECT_EQ(mode_text(040755), "drwxr-xr-x");
    EXPECT_EQ(mode_text(0120777), "lrwxrwxrwx");
    EXPECT_EQ(mode_text(0104640), "-rw-r-----");  // set-user-ID is not shown

    // SFTP does not expand "~", so the home prefix is turned into a path relative to the folder
    // the session starts in.
    EXPECT_EQ(normalise_list_path(""), ".");
    EXPECT_EQ(normalise_list_path("~"), ".");
    EXPECT_EQ(normalise_list_path("~/"), "");
    EXPECT_EQ(normalise_list_path("~/src"), "src");
    EXPECT_EQ(make_entry("/", "etc", {}).path, "/etc");
    EXPECT_EQ(make_entry("/srv/", "a", {}).path, "/srv/a");

    // `none` keeps its permissions unset, as when a server leaves that attribute out of a listing.
    Attributes dir, file, none;
    dir.permissions = 040755;
    file.permissions = 0100644;
    std::vector<Entry> entries = {make_entry("/x", "c.txt", file), make_entry("/x", "Alpha", file),
                                  make_entry("/x", "odd", none),   make_entry("/x", "beta", dir),
                                  make_entry("/x", "B.txt", file), make_entry("/x", "Ärger", file),
                                  make_entry("/x", "a.txt", file)};
    sort_entries(entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // Folders come first, then names without regard to ASCII case: "a.txt" precedes "Alpha"
    // because '.' sorts before 'l', and "Ärger" comes after the ASCII names.
    EXPECT_EQ(names, (std::vector<std::string>{"beta", "a.txt", "Alpha", "B.txt", "c.txt", "odd", "Ärger"}));
    // Index 5 is "odd": missing permissions stay missing instead of becoming a made-up mode, and
    // the entry counts as a non-folder.
    EXPECT_FALSE(entries[5].permissions.has_value());
    EXPECT_FALSE(entries[5].is_dir);
}

TEST(SftpListingPieces, ModeValidationQuotesTheInputAsReceived) {
    EXPECT_EQ(parse_mode("755"), 0755u);
    EXPECT_EQ(parse_mode(" 0644 "), 0644u);
    EXPECT_EQ(parse_mode("4755"), 04755u);
    // In turn: too short, digits outside octal, too long, empty, and a letter among the digits.
    for (std::string bad : {"75", "888", "12345", "", "7a5"})
        EXPECT_EQ(parse_mode(bad).error(), "权限格式不正确：" + bad + "（应为 3-4 位八进制，如 755）");
}

class SftpOperations : public ConnectedSuite {
protected:
    void SetUp() override {
        ConnectedSuite::SetUp();
        // The folder carries the running test's name and is wiped first, so leftovers or other
        // cases on the shared server cannot change a listing.
        root_ = sshd_->home() / ("sftp-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    fs::path root_;
};

TEST_F(SftpOperations, ListingOfTheHomeAndOfAFolder) {
    testing::write_file(root_ / "b.txt", "12345");
    testing::write_file(root_ / ".hidden", "");
    fs::create_directories(root_ / "zdir");
    fs::create_directory_symlink(root_ / "zdir", root_ / "alink");
    ::chmod((root_ / "b.txt").c_str(), 0640);

    // SFTP starts in the login folder of the account, whatever HOME the shell gets.
    fs::path login = fs::canonical(::getpwuid(::geteuid())->pw_dir);
    auto home = list_dir(*pool_, kHost, "~");
    ASSERT_TRUE(home) << home.error();
    // The server answers with a resolved absolute path, so the expected side went through
    // canonical() to match even where the home folder is reached over a link.
    EXPECT_EQ(home->cwd, login.string());
    EXPECT_EQ(home->parent, parent_of(login.string()));
    EXPECT_EQ(list_dir(*pool_, kHost, "")->cwd, login.string());

    // The relative path may start with ".." when the fixture's home lies outside the login folder;
    // cwd must still come back as the plain absolute path.
    auto rel = list_dir(*pool_, kHost, "~/" + fs::relative(root_, login).string());
    ASSERT_TRUE(rel) << rel.error();
    EXPECT_EQ(rel->cwd, root_.string());
    std::vector<std::string> names;
    for (const auto& e : rel->entries) names.push_back(e.name);
    // "alink" points at a folder but sorts among the files, because the listing describes the link
    // itself and does not follow it.
    EXPECT_EQ(names, (std::vector<std::string>{"zdir", ".hidden", "alink", "b.txt"}));
    const auto& link = rel->entries[2];
    EXPECT_TRUE(link.is_symlink);
    EXPECT_FALSE(link.is_dir);
    EXPECT_EQ(link.permissions->front(), 'l');
    const auto& b = rel->entries[3];
    EXPECT_EQ(b.path, (root_ / "b.txt").string());
    EXPECT_EQ(b.size, 5u);
    EXPECT_EQ(b.permissions, "-rw-r-----");
    EXPECT_TRUE(b.mtime.has_value());
    auto json = to_json(*rel);
    EXPECT_EQ(json.begin().key(), "cwd");
    EXPECT_EQ(json["entries"][0].size(), 7u);

    auto root = list_dir(*pool_, kHost, "/");
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(root->cwd, "/");
    EXPECT_FALSE(root->parent.has_value());
    // Joining onto the root must not double the slash: "etc" becomes "/etc", not "//etc".
    for (const auto& e : root->entries) EXPECT_EQ(e.path, "/" + e.name);

    auto missing = list_dir(*pool_, kHost, (root_ / "nope").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("读取远程目录失败 " + (root_ / "nope").string() + ": ")) << missing.error();
}

TEST_F(SftpOperations, ChmodKeepsTheTypeBitsAndNothingElse) {
    auto file = root_ / "f.sh";
    testing::write_file(file, "echo");
    ::chmod(file.c_str(), 0644);
    struct stat before{};
    ::stat(file.c_str(), &before);
    ASSERT_TRUE(chmod(*pool_, kHost, file.string(), "755"));
    struct stat after{};
    ::stat(file.c_str(), &after);
    // Comparing the whole st_mode covers the type bits too: S_IFREG | 0755 is 0100755.
    EXPECT_EQ(after.st_mode, static_cast<mode_t>(S_IFREG | 0755));
    // An SFTP attribute update can also carry size and times, so a request with zeroed extra
    // fields would truncate the file or reset its date.
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

    ASSERT_TRUE(chmod(*pool_, kHost, (root_).string(), " 0700 "));
    EXPECT_TRUE(fs::is_directory(root_));
    EXPECT_EQ(fs::status(root_).permissions(), fs::perms::owner_all);

    EXPECT_EQ(chmod(*pool_, kHost, file.string(), "9").error(), "权限格式不正确：9（应为 3-4 位八进制，如 755）");
    // The message is about reading attributes, not setting them: the current mode is fetched
    // first, and a missing file already fails there.
    auto gone = chmod(*pool_, kHost, (root_ / "gone").string(), "644");
    EXPECT_TRUE(gone.error().starts_with("读取远端文件属性失败 ")) << gone.error();
}

TEST_F(SftpOperations, RenameAndMakeDir) {
    fs::create_directories(root_ / "a" / "b");
    // The new name lands in the parent of the old path, and the trailing slash must not count as
    // an empty last component.
    auto renamed = rename(*pool_, kHost, (root_ / "a" / "b").string() + "/", "c");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(*renamed, (root_ / "a" / "c").string());
    EXPECT_TRUE(fs::is_directory(root_ / "a" / "c"));

    testing::write_file(root_ / "a" / "taken", "");
    // An existing file under the new name makes the rename fail, and the source folder stays where
    // it was.
    auto clash = rename(*pool_, kHost, (root_ / "a" / "c").string(), "taken");
    ASSERT_FALSE(clash);
    EXPECT_TRUE(clash.error().starts_with("远端重命名失败: ")) << clash.error();
    EXPECT_TRUE(fs::is_directory(root_ / "a" / "c"));

    // A backslash is refused as well, although Linux allows it in names. The name is judged before
    // the path matters, so "/x" need not exist.
    EXPECT_EQ(rename(*pool_, kHost, "/x", "a\\b").error(), "名称不能包含路径分隔符");
    EXPECT_EQ(make_dir(*pool_, kHost, "/x", "a/b").error(), "目录名不能包含路径分隔符");

    auto made = make_dir(*pool_, kHost, root_.string() + "/", "new");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, (root_ / "new").string());
    EXPECT_TRUE(fs::is_directory(root_ / "new"));
    // Creating a folder that already exists is an error, not a silent success.
    auto again = make_dir(*pool_, kHost, root_.string(), "new");
    EXPECT_TRUE(again.error().starts_with("远端创建目录失败 " + (root_ / "new").string() + ": ")) << again.error();

    testing::write_file(root_ / "gone.txt", "x");
    EXPECT_TRUE(remove_file(*pool_, kHost, (root_ / "gone.txt").string()));
    EXPECT_FALSE(fs::exists(root_ / "gone.txt"));
}

// Needs no sshd: the pool is empty, so the lookup by host id fails before any session is opened.
TEST(SftpSession, AHostWithoutConnectionGivesThePoolMessage) {
    SshConnectionPool pool;
    EXPECT_EQ(list_dir(pool, "other", "~").error(), "Remote host other 未连接");
}

}  // namespace
}  // namespace tarnlex::ssh::test

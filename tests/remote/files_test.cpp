/*
 * Checks the parsing of remote directory listings on fixed strings, then runs the file operations
 * against a real sshd. The parser cases need no host, so they pin down order, parents and odd
 * names byte by byte. The fixture connects a pool to a server of its own for each test, under the
 * host id "h", and the tests lay out files straight in that server's home folder. Results are then
 * checked from both sides: what the call returns over SSH and what the local filesystem holds.
 * Calls on the id "other", which is never connected, show what is answered without a connection.
 */
#include <filesystem>

#include "remote/files.h"
#include "remote_test_support.h"
#include "ssh/quote.h"
#include "ssh/ssh_test_support.h"
#include "support/sshd_fixture.h"

namespace tarnlex::remote::test {
namespace {

namespace fs = std::filesystem;

TEST(DirListing, ParsingSortingAndParents) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs, which a plain C string would end at. The text before
    // the marker line is dropped, the blank after /srv/x is trimmed, and the later "__CWD__:y" is
    // an ordinary file name because the folder is already known. Folders come before files; within
    // each group case is ignored, so "a" stays ahead of "A", where byte order would swap them.
    auto l = parse_dir_listing("motd line\n__CWD__: /srv/x \0B/\0a\0c/\0.git/\0A\0__CWD__:y\0"s);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->cwd, "/srv/x");
    EXPECT_EQ(l->parent, "/srv");
    std::vector<std::string> names;
    for (const auto& e : l->entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{".git/", "B/", "c/", "__CWD__:y", "a", "A"}));
    EXPECT_EQ(l->entries[1].path, "/srv/x/B");

    // The root is the edge case for joining and splitting: it has no parent, its child is "/etc"
    // and not "//etc", and the parent of "/home" is "/" and not an empty string.
    EXPECT_FALSE(parse_dir_listing("__CWD__:/\0etc/\0"s)->parent.has_value());
    EXPECT_EQ(parse_dir_listing("__CWD__:/\0etc/\0"s)->entries[0].path, "/etc");
    EXPECT_EQ(parse_dir_listing("__CWD__:/home\0"s)->parent, "/");
    EXPECT_EQ(parse_dir_listing("no marker\n").error().display(), "未能解析远端目录（输出未含 __CWD__）：no marker");
    // The marker counts at the start of a line; after an "x" it is plain output and the listing
    // fails.
    EXPECT_EQ(parse_dir_listing("x__CWD__:/\0"s).error().display(), "未能解析远端目录（输出未含 __CWD__）：x__CWD__:/");
}

// Names end with a NUL: a name holding line feeds stays one entry, and nothing the host prints
// makes an entry whose path is the listed folder or lies outside it.
TEST(DirListing, NamesAreNulSeparated) {
    using namespace std::string_literals;
    struct Case {
        std::string records;  // after "__CWD__:/srv/x\0"
        std::vector<std::string> names;  // with "/" for folders, in the listing's order
    };
    // A final slash marks a folder, so "evil\n/" is the folder "evil\n". The third case drops an
    // empty name, ".", ".." and a name with an inner slash. Blanks around a name are part of it,
    // and a last record without its NUL is still kept.
    const std::vector<Case> cases = {
        {"a\nb\0"s, {"a\nb"}},
        {"evil\n/\0"s, {"evil\n/"}},
        {"/\0\0./\0../\0.\0x/y\0"s, {}},
        {"-rf\0 sp \0"s, {" sp ", "-rf"}},
        {"last-without-end"s, {"last-without-end"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records);
        auto l = parse_dir_listing("__CWD__:/srv/x\0"s + c.records);
        ASSERT_TRUE(l) << l.error().display();
        std::vector<std::string> names;
        for (const auto& e : l->entries) {
            names.push_back(e.name + (e.is_dir ? "/" : ""));
            EXPECT_EQ(e.path, "/srv/x/" + e.name);
        }
        EXPECT_EQ(names, c.names);
    }

    // The home prefix becomes a double-quoted $HOME, which the remote shell expands, after blanks
    // are trimmed. A $HOME typed by the user lands in single quotes and stays literal text.
    EXPECT_EQ(ssh::quote_browsed_path("  ~ "), "\"$HOME\"");
    EXPECT_EQ(ssh::quote_browsed_path("~/"), "\"$HOME\"/''");
    EXPECT_EQ(ssh::quote_browsed_path("$HOME/src"), "'$HOME/src'");
}

// Members are destroyed in reverse order, so the pool goes before the server it is connected to.
// Keep sshd_ declared first.
class RemoteFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion here keeps the test body from running, so the tests can
        // rely on a live connection and a set home_.
        if (!sshd_.skip_reason().empty()) GTEST_SKIP() << sshd_.skip_reason();
        ASSERT_TRUE(pool_.connect_with_cancel(ssh::test::request_for(sshd_, "h")));
        home_ = sshd_.home();
    }
    testing::SshdFixture sshd_;
    ssh::SshConnectionPool pool_;
    fs::path home_;
};

TEST_F(RemoteFiles, ListingsOfHomeRootAndAQuotedPath) {
    fs::create_directories(home_ / "it's" / "Ünter");
    testing::write_file(home_ / "it's" / "b.txt", "");
    testing::write_file(home_ / "it's" / ".hidden", "");
    for (std::string p : {"", "  ", "~", "~/"}) {
        auto l = list_remote_dir(pool_, "h", p);
        ASSERT_TRUE(l) << p << ": " << l.error().display();
        EXPECT_EQ(l->cwd, home_.string()) << p;
    }
    auto q = list_remote_dir(pool_, "h", (home_ / "it's").string());
    ASSERT_TRUE(q) << q.error().display();
    ASSERT_EQ(q->entries.size(), 3u);
    // The folder leads although its first byte sorts after "." and "b".
    EXPECT_EQ(q->entries[0].name, "Ünter");
    EXPECT_TRUE(q->entries[0].is_dir);
    EXPECT_EQ(q->entries[1].name, ".hidden");
    EXPECT_EQ(list_remote_dir(pool_, "h", "~/it's")->cwd, (home_ / "it's").string());

    auto root = list_remote_dir(pool_, "h", "/");
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->parent.has_value());
    // The literal $HOME is not expanded, so this names a folder that does not exist, and the
    // shell's exit code ends up in the message.
    auto bad = list_remote_dir(pool_, "h", "$HOME/it's");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().starts_with("远程目录不可访问（exit=")) << bad.error().display();
    EXPECT_EQ(list_remote_dir(pool_, "other", "/").error().display(), "远程主机未连接");
}

TEST_F(RemoteFiles, CreateFoldersAndFiles) {
    // Blanks around the name are trimmed, inner ones stay, and the returned path is absolute even
    // though the parent was given as "~".
    auto made = create_directory(pool_, "h", "~", "  new dir  ");
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(*made, (home_ / "new dir").string());
    ASSERT_TRUE(create_directory(pool_, "h", "", "a/b"));
    EXPECT_TRUE(fs::is_directory(home_ / "a" / "b"));
    // The check looks for ".." anywhere, so the harmless "x..y" is refused too, and "." gets the
    // same message.
    for (std::string bad : {".", "..", "x..y", "../x"})
        EXPECT_EQ(create_directory(pool_, "h", "~", bad).error().display(), "目录名禁止包含 ..") << bad;
    EXPECT_EQ(create_directory(pool_, "h", "~", " ").error().display(), "目录名不能为空");
    EXPECT_EQ(create_directory(pool_, "h", "~", "/x").error().display(), "目录名不能以 / 开头（请用绝对路径模式）");

    ASSERT_TRUE(ensure_directory(pool_, "h", "~/deep/er/est"));
    EXPECT_TRUE(fs::is_directory(home_ / "deep" / "er" / "est"));
    EXPECT_EQ(ensure_directory(pool_, "h", "  ").error().display(), "路径不能为空");
    EXPECT_TRUE(directory_exists(pool_, "h", "~/deep").value());
    testing::write_file(home_ / "plain", "x");
    // A plain file is a successful answer of false, not an error.
    EXPECT_FALSE(directory_exists(pool_, "h", (home_ / "plain").string()).value());

    // A new file never truncates an existing one; "~/" names the home folder.
    auto created = create_file(pool_, "h", "~/", "note.txt");
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_TRUE(fs::exists(home_ / "note.txt"));
    auto clash = create_file(pool_, "h", home_.string(), "plain");
    EXPECT_TRUE(clash.error().display().starts_with("新建文件失败: ")) << clash.error().display();
    EXPECT_EQ(testing::read_file(home_ / "plain"), "x");
    EXPECT_EQ(create_file(pool_, "h", "~", "a/b").error().display(), "文件名不能包含路径分隔符");
}

TEST_F(RemoteFiles, RenameDeleteAndTheHomePrefix) {
    fs::create_directories(home_ / "r" / "b");
    testing::write_file(home_ / "r" / "taken", "keep");
    // The trailing slash must not count as an empty last name: r/b/ becomes r/c, beside the old
    // folder and not inside it.
    auto moved = rename_path(pool_, "h", (home_ / "r" / "b").string() + "/", "c");
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, (home_ / "r" / "c").string());
    // An existing target is refused even when it is a file and the source a folder; the source
    // stays where it was.
    EXPECT_EQ(rename_path(pool_, "h", (home_ / "r" / "c").string(), "taken").error().display(), "目标名称已存在");
    EXPECT_TRUE(fs::is_directory(home_ / "r" / "c"));
    EXPECT_EQ(rename_path(pool_, "h", "/x", "a\\b").error().display(), "名称不能包含路径分隔符");
    ASSERT_TRUE(rename_path(pool_, "h", "~/r/c", "d"));
    EXPECT_TRUE(fs::is_directory(home_ / "r" / "d"));

    // Blanks are trimmed before the check, and a trailing slash is refused even on a deeper path
    // such as "~/r/". The folder r exists during this loop, and the deletion below needs it to be
    // still there.
    for (std::string bad : {"", "/", "///", "~", "~/", "$HOME", "$HOME/", " ~ ", "~/r/", "~/r/.", "~/r/..", "/srv/x/"})
        EXPECT_EQ(delete_path(pool_, "h", bad).error().display(), "拒绝删除危险路径") << bad;
    // "~/x" is the x in the home folder, not in a folder named "~".
    fs::create_directories(home_ / "~" / "r");
    ASSERT_TRUE(delete_path(pool_, "h", "~/r"));
    EXPECT_FALSE(fs::exists(home_ / "r"));
    EXPECT_TRUE(fs::exists(home_ / "~" / "r"));
}

// A folder whose name ends in a line feed is listed as one entry, and its path deletes it, not
// the folder listed; option-like names are operands.
TEST_F(RemoteFiles, HostileNamesStayNames) {
    const auto dir = home_ / "hostile";
    fs::create_directories(dir / "evil\n");
    fs::create_directories(dir / "-x");
    testing::write_file(dir / "-rf", "");
    testing::write_file(dir / "keep", "");
    auto l = list_remote_dir(pool_, "h", dir.string());
    ASSERT_TRUE(l) << l.error().display();
    std::vector<std::string> names;
    for (const auto& e : l->entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"-x/", "evil\n/", "-rf", "keep"}));
    EXPECT_EQ(list_remote_dir(pool_, "h", (dir / "-x").string())->cwd, (dir / "-x").string());
    // Each path comes from the listing itself, so a name altered on the way would miss its target
    // or hit another; "keep" is left as the witness.
    for (const auto& e : l->entries) {
        if (e.name != "keep") {
            ASSERT_TRUE(delete_path(pool_, "h", e.path)) << e.name;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "evil\n"));
    EXPECT_FALSE(fs::exists(dir / "-rf"));
    EXPECT_FALSE(fs::exists(dir / "-x"));
    EXPECT_TRUE(fs::exists(dir / "keep"));
    ASSERT_TRUE(create_directory(pool_, "h", dir.string(), "-made"));
    EXPECT_TRUE(fs::is_directory(dir / "-made"));
    ASSERT_TRUE(rename_path(pool_, "h", (dir / "-made").string(), "-moved"));
    EXPECT_TRUE(fs::is_directory(dir / "-moved"));
}

TEST_F(RemoteFiles, TextFilesAndTheSizeBoundary) {
    // The limit is inclusive: 8 * 1024 * 1024 = 8388608 bytes are read whole, and one byte more is
    // refused.
    std::string exact(8 * 1024 * 1024, 'a');
    testing::write_file(home_ / "exact.txt", exact);
    auto read = read_text_file(pool_, "h", "~/exact.txt");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->size(), exact.size());
    testing::write_file(home_ / "over.txt", exact + "a");
    EXPECT_TRUE(read_text_file(pool_, "h", "~/over.txt").error().display().starts_with("远程文件过大"));

    // The missing parent folder "sub" is created by the write.
    ASSERT_TRUE(write_text_file(pool_, "h", "~/sub/new.txt", "héllo"));
    EXPECT_EQ(testing::read_file(home_ / "sub" / "new.txt"), "héllo");

    testing::write_file(home_ / "dot.PNG", "\x89PNG");
    // The extension is matched without regard to case. The four bytes 89 50 4E 47 encode as one
    // full group, "iVBO", and one leftover byte, "Rw==".
    EXPECT_EQ(read_file_as_data_url(pool_, "h", "~/dot.PNG").value(), "data:image/png;base64,iVBORw==");
    // The unconnected host gives the type error, not the connection error, so the extension is
    // checked first. A leading dot starts no extension, which leaves a bare "." in the message for
    // ".bashrc".
    EXPECT_EQ(read_file_as_data_url(pool_, "other", "~/a.txt").error().display(), "不支持的图片类型: .txt");
    EXPECT_EQ(read_file_as_data_url(pool_, "other", "~/.bashrc").error().display(), "不支持的图片类型: .");
}

}  // namespace
}  // namespace tarnlex::remote::test

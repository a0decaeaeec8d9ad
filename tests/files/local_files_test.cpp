// Local file commands on real folders: listing order and records, the name rules, head limits,
// writes that never destroy a file, creation and renaming that never replace one, the trash.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>

#include "core/json_utils.h"
#include "files/image_types.h"
#include "files/local_files.h"
#include "files/trash.h"
#include "support/temp_dir.h"

// GLib's own answer (GLib comes in through the platform layer; its headers stay private there).
extern "C" const char* g_get_user_data_dir(void);

namespace tarnlex::files {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::mode_of;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

std::string slurp(const fs::path& p) { return tarnlex::testing::read_file(p); }

// The entries are checked by index further down, so adding a file or folder here shifts those
// numbers.
TEST(LocalFiles, ListingPutsFoldersFirstAndDescribesEntries) {
    TempDir dir;
    fs::create_directories(dir / "Z");
    fs::create_directories(dir / "A/inner");
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / ".git");
    write_file(dir / "b", "12345");
    write_file(dir / "a.TXT", "x");
    write_file(dir / ".gitignore", "");
    fs::create_symlink(dir / "A", dir / "link");
    auto entries = list_dir_entries(dir.path().string());
    ASSERT_TRUE(entries) << entries.error();
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    // Folders and files are each sorted without regard to case: plain byte order would put Z
    // before empty. The .git folder is left out, while .gitignore is listed.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "empty", "Z", ".gitignore", "a.TXT", "b", "link"}));
    const auto& a = (*entries)[0];
    EXPECT_TRUE(a.is_dir);
    EXPECT_EQ(a.children_count, 1);
    // An empty folder counts 0, which differs from the null a file gets in the JSON below.
    EXPECT_EQ((*entries)[1].children_count, 0);
    EXPECT_EQ(a.path, (dir / "A").string());
    EXPECT_EQ((*entries)[4].extension, "txt");
    // The dot that starts a hidden name doesn't begin an extension, so .gitignore has none.
    EXPECT_EQ((*entries)[3].extension, std::nullopt);
    EXPECT_EQ((*entries)[5].size, 5u);
    EXPECT_EQ((*entries)[5].extension, std::nullopt);
    EXPECT_FALSE((*entries)[6].is_dir);  // a link counts as a file
    EXPECT_EQ(to_json((*entries)[5]).dump(),
              R"({"name":"b","path":")" + (dir / "b").string() + R"(","is_dir":false,"size":5,"extension":null,"children_count":null})");

    EXPECT_EQ(list_dir_entries((dir / "b").string()).error(), "路径不是目录: " + (dir / "b").string());
    EXPECT_EQ(list_dir_entries((dir / "none").string()).error(), "目录不存在: " + (dir / "none").string());
    // The explicit length keeps the NUL inside the string. Passed on as a C string, the path would
    // end at the NUL and list the real folder; it has to be refused as missing instead.
    EXPECT_EQ(list_dir_entries(dir.path().string() + std::string("\0x", 2)).error(),
              "目录不存在: " + dir.path().string() + std::string("\0x", 2));
}

// Names past ASCII sort by their lower-cased code points, bytes that are not UTF-8 are shown as
// U+FFFD in the name and the path alike, and names equal once lower-cased keep the folder's order.
TEST(LocalFiles, ListingNamesPastAsciiAndTies) {
    TempDir dir;
    const std::string bad_folder = (dir / "bad\xff").string();
    fs::create_directories(bad_folder);
    write_file(fs::path(bad_folder) / "x.txt", "");
    for (const char* name : {"Ärger", "äpfel", "Zoo", "zebra", "zeb", "\xff.TXT", "README", "readme", "Éa.Ç",
                             "long_shared_prefix_b", "LONG_SHARED_PREFIX_A"})
        write_file(dir / name, "");
    // README and readme both lower-case to readme, and their order on disk depends on the file
    // system, so the test reads it rather than assuming one.
    std::vector<std::string> ties;  // the folder's own order of the two that lower-case alike
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename() == "README" || e.path().filename() == "readme") ties.push_back(e.path().filename());

    // The second round adds a trailing slash to the folder, which must not show up as a double
    // slash in the entries' paths.
    for (const std::string& folder : {dir.path().string(), dir.path().string() + "/"}) {
        auto entries = list_dir_entries(folder);
        ASSERT_TRUE(entries) << entries.error();
        std::vector<std::string> names, paths;
        for (const auto& e : *entries) names.push_back(e.name), paths.push_back(e.path);
        // In lower case, zeb comes before zebra as its prefix, and äpfel before Ärger because p
        // precedes r. Both start with U+00E4, so they precede Éa.Ç at U+00E9, and the replacement
        // character U+FFFD sorts last among the files.
        EXPECT_EQ(names, (std::vector<std::string>{"bad\uFFFD", "LONG_SHARED_PREFIX_A", "long_shared_prefix_b", ties[0],
                                                   ties[1], "zeb", "zebra", "Zoo", "äpfel", "Ärger", "Éa.Ç", "\uFFFD.TXT"}));
        EXPECT_EQ(paths.front(), dir.path().string() + "/bad\uFFFD");
        EXPECT_EQ(paths.back(), dir.path().string() + "/\uFFFD.TXT");
        // Lower-casing of the extension goes past ASCII as well: Ç becomes ç.
        EXPECT_EQ((*entries)[10].extension, "ç");
        EXPECT_EQ((*entries)[11].extension, "txt");
    }
    // The folder is opened by its real bytes, while the paths it reports carry U+FFFD in place of
    // the bad one.
    auto inside = list_dir_entries(bad_folder);
    ASSERT_TRUE(inside) << inside.error();
    ASSERT_EQ(inside->size(), 1u);
    EXPECT_EQ(inside->front().path, dir.path().string() + "/bad\uFFFD/x.txt");
}

// The listing's text, written without a document, is the records' document text: for names of
// every awkward kind, folders with and without entries, and sizes past 32 bits.
TEST(LocalFiles, ListingTextIsTheRecordsDocumentText) {
    TempDir dir;
    for (const std::string name : {"plain.txt", "quote\"d", "back\\slash", "tab\there.md", "new\nline", "\x01\x1f\x7f.bin",
                                   "中文 名.md", "😀.emoji", "bad\xff.txt", ".hidden", "noext", "a.b.c"})
        write_file(dir / name, name);
    fs::create_directories(dir / "folder\"x/inner");
    fs::create_directories(dir / "empty");
    // 5,000,000,000 is above 4,294,967,295, the largest unsigned 32-bit value, so a size squeezed
    // into 32 bits would show in the text. The file is only extended, with no such amount of data
    // written.
    fs::resize_file(dir / "plain.txt", 5'000'000'000ULL);
    auto entries = list_dir_entries(dir.path().string());
    ASSERT_TRUE(entries) << entries.error();
    // Twelve files and two folders; inner lies one level down and isn't an entry of its own.
    ASSERT_EQ(entries->size(), 14u);
    nlohmann::ordered_json document = nlohmann::ordered_json::array();
    for (const auto& e : *entries) document.push_back(to_json(e));
    // entries_json builds its text on its own path, so a field added, renamed or reordered in
    // to_json has to change there as well.
    EXPECT_EQ(entries_json(*entries), core::dump_json(document));
    EXPECT_EQ(entries_json({}), "[]");
}

TEST(LocalFiles, NameRules) {
    struct Case {
        std::string name;
        std::optional<std::string> error;
    };
    // Spaces around a name are no error, but a name of spaces alone counts as empty. The NUL case
    // needs its length of 3, or the literal would shrink to the valid name "a". CON, a reserved
    // device name on Windows, is accepted.
    const std::vector<Case> cases = {
        {"   ", "名称不能为空"},     {"..", "名称非法"},          {".", "名称非法"},
        {"a/b", "名称不能包含路径分隔符"}, {"a\\b", "名称不能包含路径分隔符"}, {"a:b", "名称包含非法字符"},
        {"a|b", "名称包含非法字符"}, {std::string("a\0b", 3), "名称包含非法字符"}, {" ok.txt ", std::nullopt},
        {"CON", std::nullopt},       {"名字", std::nullopt}};
    for (const auto& c : cases) {
        auto r = validate_entry_name(c.name);
        if (c.error) EXPECT_EQ(r.error(), *c.error) << c.name;
        else EXPECT_TRUE(r) << c.name;
    }
}

TEST(LocalFiles, CreateAndRenameNeverReplace) {
    TempDir dir;
    const std::string d = dir.path().string();
    // The path returned shows that the file is created under the trimmed name.
    EXPECT_EQ(*create_file(d, " new.txt "), d + "/new.txt");
    write_file(dir / "new.txt", "kept");
    EXPECT_EQ(create_file(d, "new.txt").error(), "文件已存在: new.txt");
    EXPECT_EQ(slurp(dir / "new.txt"), "kept");
    EXPECT_EQ(create_file(d + "/none", "x").error(), "目录不存在: " + d + "/none");
    // new.txt is a file, yet it blocks a folder of that name too: whatever holds the name counts
    // as existing.
    EXPECT_EQ(create_named_dir(d, "new.txt").error(), "目录已存在: new.txt");
    EXPECT_EQ(*create_named_dir(d, "sub"), d + "/sub");

    write_file(dir / "other.txt", "other");
    // A plain POSIX rename would silently replace new.txt, so the refusal, and the content check
    // after it, guard against losing that file.
    EXPECT_EQ(rename_path(d + "/other.txt", "new.txt").error(), "目标已存在: new.txt");
    EXPECT_EQ(slurp(dir / "new.txt"), "kept");
    EXPECT_EQ(*rename_path(d + "/other.txt", "renamed.txt"), d + "/renamed.txt");
    EXPECT_EQ(rename_path(d + "/gone", "x").error(), "路径不存在: " + d + "/gone");
    EXPECT_EQ(rename_path("/", "x").error(), "无法获取父目录");
    // The new name passes the same rules as a created one, so renaming can't move a file to
    // another folder.
    EXPECT_EQ(rename_path(d + "/renamed.txt", "../escape").error(), "名称不能包含路径分隔符");

    EXPECT_EQ(create_directory("relative/x").error(), "仅允许创建绝对路径");
    EXPECT_EQ(create_directory("  ").error(), "路径不能为空");
    // Missing parents are made along the way, unlike create_file, which refuses a folder that
    // doesn't exist.
    EXPECT_TRUE(create_directory(d + "/a/b/c"));
    EXPECT_TRUE(check_directory_exists(d + "/a/b/c"));
    // Creating a folder that is already there succeeds here, where create_named_dir reports an
    // error.
    EXPECT_TRUE(create_directory(d + "/a/b/c"));
    EXPECT_FALSE(check_directory_exists(d + "/new.txt"));
}

// A file named as git or a project listing names it: a name that is not UTF-8 in its quoted form,
// always relative and inside the project.
TEST(LocalFiles, AProjectFileIsReadByItsListedName) {
    TempDir dir;
    write_file(dir / "plain.txt", "plain\n");
    write_file(dir / "a b" / "c.txt", "spaced\n");
    // The name holds the single byte 0xE9, which isn't valid UTF-8 by itself. The quoted form
    // lists it as octal 351: 3*64 + 5*8 + 1 = 233 = 0xE9.
    write_file(dir.path() / std::string("caf\xE9.txt"), "latin-1\n");
    write_file(dir / "outside.txt", "outside\n");
    struct Case {
        const char* listed;
        const char* text;  // nullptr: refused
    } cases[] = {
        {"plain.txt", "plain\n"}, {"a b/c.txt", "spaced\n"}, {"\"caf\\351.txt\"", "latin-1\n"},
        {"../outside.txt", nullptr}, {"a b/../../outside.txt", nullptr}, {"/etc/hostname", nullptr}, {"", nullptr},
    };
    const std::string project = dir.path().string();
    // The refused names cover a direct climb, a climb hidden behind a real folder (down one level,
    // then up two), an absolute path and an empty name.
    for (const auto& c : cases) {
        auto read = read_project_text_file(project, c.listed);
        if (c.text) {
            ASSERT_TRUE(read) << c.listed << ": " << read.error();
            EXPECT_EQ(*read, c.text) << c.listed;
        } else {
            EXPECT_FALSE(read) << c.listed;
        }
    }
    EXPECT_EQ(read_project_text_file(project, "../outside.txt").error(), "不是项目内的文件: ../outside.txt");
}

TEST(LocalFiles, HeadReadsAtMostItsLimitAndRefusesBinary) {
    TempDir dir;
    write_file(dir / "big.txt", std::string(2 * 1048576, 'a'));
    write_file(dir / "nul.bin", std::string("ab\0cd", 5));
    write_file(dir / "late-nul.txt", std::string("abcd") + std::string("\0", 1));
    write_file(dir / "empty.txt", "");
    write_file(dir / "cut.txt", "\xE4\xBD\xA0\xE5\xA5\xBD");  // 你好
    // The request for 5,000,000 bytes is cut to 1,048,576. total_bytes still tells the size of the
    // whole file, so a caller can show how much is missing.
    auto big = read_text_file_head((dir / "big.txt").string(), 5000000);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->content.size(), 1048576u);
    EXPECT_TRUE(big->truncated);
    EXPECT_EQ(big->total_bytes, 2u * 1048576);
    // A limit of 0 is raised to 1, and in the next check no limit means 65,536 bytes.
    EXPECT_EQ(read_text_file_head((dir / "big.txt").string(), 0)->content, "a");
    EXPECT_EQ(read_text_file_head((dir / "big.txt").string(), std::nullopt)->content.size(), 65536u);
    EXPECT_EQ(read_text_file_head((dir / "nul.bin").string(), std::nullopt).error(), "二进制文件，无法预览");
    // The NUL is the fifth byte and the limit is 4, so only the bytes within the head decide
    // whether the file counts as binary.
    EXPECT_EQ(read_text_file_head((dir / "late-nul.txt").string(), 4)->content, "abcd");
    auto empty = read_text_file_head((dir / "empty.txt").string(), std::nullopt);
    EXPECT_EQ(to_json(*empty).dump(), R"({"content":"","truncated":false,"totalBytes":0})");
    // Four bytes take all three of the first character and one of the second. That stray byte
    // becomes U+FFFD, itself three bytes long, so the content has six bytes although the limit was
    // four.
    EXPECT_EQ(read_text_file_head((dir / "cut.txt").string(), 4)->content, "\xE4\xBD\xA0\xEF\xBF\xBD");
    EXPECT_TRUE(read_text_file_head((dir / "none").string(), std::nullopt).error().starts_with("读取文件失败: "));

    write_file(dir / "utf16.txt", "\xFF\xFEh\0i\0");
    // Neither 0xFF nor 0xFE occurs in UTF-8, so the first two bytes are enough for the refusal.
    // Unlike the head, the full read replaces nothing, since an editor would save the replacement
    // characters back.
    EXPECT_EQ(read_text_file((dir / "utf16.txt").string()).error(),
              "该文件不是 UTF-8 文本（二进制文件或非 UTF-8 编码），无法在编辑器中打开");
    EXPECT_EQ(*read_text_file((dir / "cut.txt").string()), "你好");
}

TEST(LocalFiles, WriteKeepsModeAndAFailedWriteKeepsTheOldContent) {
    TempDir dir;
    const auto file = dir / "script.sh";
    write_file(file, "old");
    // Mode 0750 is unlikely to come from a freshly created file, so seeing it after the write
    // means that the old mode was carried over.
    fs::permissions(file, fs::perms(0750));
    ASSERT_TRUE(write_text_file(file.string(), "new"));
    EXPECT_EQ(slurp(file), "new");
    EXPECT_EQ(mode_of(file), 0750u);

    // Writing through a link changes the file it names and leaves the link a link.
    fs::create_symlink(file, dir / "link.sh");
    ASSERT_TRUE(write_text_file((dir / "link.sh").string(), "through"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.sh"));
    EXPECT_EQ(slurp(file), "through");

    // A write doesn't create missing folders, which the next check confirms.
    EXPECT_TRUE(write_text_file((dir / "none/x.txt").string(), "x").error().starts_with("写入文件失败: "));
    EXPECT_FALSE(fs::exists(dir / "none"));

    // A write that fails half way (the file size limit) leaves the old file whole and no
    // temporary file behind.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered; with the hard limit untouched, the process may raise it
    // again without privileges.
    rlimit small = old;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // 4096 bytes don't fit under the limit of 1024. With SIGXFSZ ignored, the system call fails
    // with an error instead of the signal ending the test process.
    auto failed = write_text_file(file.string(), std::string(4096, 'x'));
    // Restored before any check on the result, because the limit holds for every file this process
    // writes, including a test report.
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("写入文件失败: ")) << failed.error();
    EXPECT_EQ(slurp(file), "through");
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++count;
    // The two entries are script.sh and link.sh; a leftover temporary file would make three.
    EXPECT_EQ(count, 2u);
}

TEST(LocalFiles, DataUrlsOfPicturesUpToTheirLimit) {
    TempDir dir;
    write_file(dir / "p.JPG", "\xFF\xD8\xFFjpeg");
    // The type comes from the extension, whatever its case. FF D8 FF encodes to /9j/, "jpe" to
    // anBl and the last "g" to Zw==.
    EXPECT_EQ(*read_file_as_data_url((dir / "p.JPG").string()), "data:image/jpeg;base64,/9j/anBlZw==");
    write_file(dir / "a.txt", "x");
    EXPECT_EQ(read_file_as_data_url((dir / "a.txt").string()).error(), "不支持的图片类型: .txt");
    // noext was never written, yet the error is about its type: the extension is judged before the
    // file is looked for.
    EXPECT_EQ(read_file_as_data_url((dir / "noext").string()).error(), "不支持的图片类型: .");
    {
        std::ofstream big(dir / "big.png", std::ios::binary);
        // One byte written at offset 20,971,520 makes the file 20,971,521 bytes long, one over 20
        // MiB, without writing the rest. The enclosing block closes the stream, so the byte is on
        // disk before the file is read.
        big.seekp(20971521 - 1);
        big.put('\0');
    }
    EXPECT_EQ(read_file_as_data_url((dir / "big.png").string()).error(), "图片过大（20 MB），预览已跳过");
    // Exactly 20,971,520 bytes still pass, so the limit is inclusive.
    fs::resize_file(dir / "big.png", 20971520);
    EXPECT_TRUE(read_file_as_data_url((dir / "big.png").string()));
    EXPECT_EQ(mime_for_extension("PNG"), "image/png");
    EXPECT_FALSE(mime_for_extension("txt"));
}

TEST(LocalFiles, TildeExpandsToHome) {
    TempDir home;
    ScopedEnv env("HOME", home.path().string().c_str());
    EXPECT_EQ(expand_tilde("~"), home.path().string());
    EXPECT_EQ(expand_tilde("~/a"), home.path().string() + "/a");
    // Only "~" alone or before a slash is expanded. Another user's home isn't looked up, and a
    // tilde later in the path is an ordinary character.
    EXPECT_EQ(expand_tilde("~user/a"), "~user/a");
    EXPECT_EQ(expand_tilde("a/~"), "a/~");
}

TEST(Trash, MovesIntoTheTrashAndRefusesRootsAndHome) {
    TempDir dir;
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").string().c_str());
    ScopedEnv home("HOME", (dir / "home").string().c_str());
    // GLib reads XDG_DATA_HOME once per process; never trash into the real one.
    if (fs::path(g_get_user_data_dir()) != dir / "data") GTEST_SKIP() << "GLib fixed its data folder earlier in this process";
    fs::create_directories(dir / "home");
    write_file(dir / "home/doomed.txt", "bye");
    ASSERT_TRUE(delete_to_trash((dir / "home/doomed.txt").string()));
    EXPECT_FALSE(fs::exists(dir / "home/doomed.txt"));
    // Under the data folder, the trash keeps the file itself in files and a matching .trashinfo
    // record in info; both must be there for a desktop to restore it.
    EXPECT_EQ(slurp(dir / "data/Trash/files/doomed.txt"), "bye");
    EXPECT_TRUE(fs::exists(dir / "data/Trash/info/doomed.txt.trashinfo"));

    struct Case {
        std::string path, error;
    };
    // The refusal names the resolved home folder, which differs from the path passed in when the
    // temporary folder is reached through a link.
    const auto home_real = fs::canonical(dir / "home").string();
    // These include real system folders, so a refusal has to come before anything is moved.
    // "/etc/" is recognised despite its slash and reported without it, while "/etc" followed by a
    // NUL and x counts as a missing path and isn't cut down to /etc.
    const std::vector<Case> cases = {
        {"/", "拒绝删除盘/文件系统根目录: /"},
        {"/usr", "拒绝删除系统关键目录: /usr"},
        {"/etc/", "拒绝删除系统关键目录: /etc"},
        {(dir / "home").string(), "拒绝删除用户主目录: " + home_real},
        {(dir / "missing").string(), "路径不存在: " + (dir / "missing").string()},
        {std::string("/etc\0x", 6), "路径不存在: " + std::string("/etc\0x", 6)},
    };
    for (const auto& c : cases) EXPECT_EQ(delete_to_trash(c.path).error(), c.error) << c.path;
    EXPECT_TRUE(fs::exists(dir / "home"));
}

}  // namespace
}  // namespace tarnlex::files

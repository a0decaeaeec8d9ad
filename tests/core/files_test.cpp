// Whole-file reads refuse what is not a small regular file instead of blocking or filling memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

TEST(ReadFile, RefusesWhatIsNotASmallRegularFile) {
    TempDir dir;
    write_file(dir / "small", "0123456789");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait forever
    fs::create_directory(dir / "folder");
    struct Case {
        fs::path path;
        std::size_t cap;
        std::optional<std::string> content;  // none: refused with the error below
        std::string error;
    };
    const Case cases[] = {
        {dir / "small", 10, "0123456789", ""},
        {dir / "small", 9, std::nullopt, std::make_error_code(std::errc::file_too_large).message()},
        {dir / "fifo", 1024, std::nullopt, "not a regular file"},
        {"/dev/zero", 1024, std::nullopt, "not a regular file"},
        {dir / "folder", 1024, std::nullopt, std::make_error_code(std::errc::is_a_directory).message()},
        {dir / "missing", 1024, std::nullopt, std::make_error_code(std::errc::no_such_file_or_directory).message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto read = tarnlex::core::read_file(c.path, c.cap);
        ASSERT_EQ(read.has_value(), c.content.has_value());
        if (read) {
            EXPECT_EQ(*read, *c.content);
        } else {
            EXPECT_EQ(read.error().message(), c.error);
        }
    }
}

// One buffer for many files: each read leaves exactly that file's bytes, whatever the buffer held
// or whatever size the listing gave (a /proc file lists 0 bytes and is read to its end).
TEST(ReadFile, IntoAReusedBufferHoldsOnlyTheLastFile) {
    TempDir dir;
    std::string big(5 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    write_file(dir / "big", big);
    write_file(dir / "small", "abc");
    write_file(dir / "empty", "");
    std::string buffer;
    ASSERT_TRUE(tarnlex::core::read_file_into(dir / "big", buffer));
    EXPECT_TRUE(buffer == big);
    ASSERT_TRUE(tarnlex::core::read_file_into(dir / "small", buffer));
    EXPECT_EQ(buffer, "abc");
    ASSERT_TRUE(tarnlex::core::read_file_into(dir / "empty", buffer));
    EXPECT_EQ(buffer, "");
    ASSERT_TRUE(tarnlex::core::read_file_into("/proc/self/status", buffer));
    EXPECT_NE(buffer.find("\nVmRSS:"), std::string::npos);
    EXPECT_TRUE(buffer.ends_with('\n'));
    EXPECT_FALSE(tarnlex::core::read_file_into(dir / "small", buffer, 2));
}

// A plain write creates the file with its mode, truncates a longer one, and never follows a link.
TEST(WriteNewFile, CreatesTruncatesAndRefusesLinks) {
    TempDir dir;
    ASSERT_TRUE(tarnlex::core::write_new_file(dir / "a", "long content", 0600));
    ASSERT_TRUE(tarnlex::core::write_new_file(dir / "a", "short", 0644));
    EXPECT_EQ(*tarnlex::core::read_file(dir / "a"), "short");
    EXPECT_EQ(fs::status(dir / "a").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    write_file(dir / "target", "kept");
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_FALSE(tarnlex::core::write_new_file(dir / "link", "x", 0644));
    EXPECT_EQ(*tarnlex::core::read_file(dir / "target"), "kept");
    EXPECT_FALSE(tarnlex::core::write_new_file(dir / "no/such/folder/f", "x", 0644));
}

// A name at the file system's limit still takes an atomic write: the temporary file beside it
// must not need more room than the name itself.
TEST(WriteFileAtomic, NamesUpToTheFileSystemsLimit) {
    TempDir dir;
    for (std::size_t length : {1u, 200u, 243u, 244u, 255u}) {
        const auto path = dir / std::string(length, 'n');
        auto written = tarnlex::core::write_file_atomic(path, "x");
        ASSERT_TRUE(written) << length << ": " << written.error();
        EXPECT_EQ(*tarnlex::core::read_file(path), "x") << length;
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 5u);  // no temporary file left behind
}

TEST(MakePrivateDirs, MakesEachMissingFolder0700AndLeavesOthersAsTheyAre) {
    TempDir dir;
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms(0755));
    ASSERT_TRUE(tarnlex::core::make_private_dirs(dir / "open/a/b"));
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(dir / "open"), fs::perms(0755));
    EXPECT_EQ(mode(dir / "open/a"), fs::perms(0700));
    EXPECT_EQ(mode(dir / "open/a/b"), fs::perms(0700));
    write_file(dir / "file", "x");
    EXPECT_FALSE(tarnlex::core::make_private_dirs(dir / "file"));
}

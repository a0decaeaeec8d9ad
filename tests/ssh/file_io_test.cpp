/*
 * Tests running commands and moving files over the live connection that ConnectedSuite provides as
 * pool_ and kHost. The host's home folder is also reachable as a local path, so tests prepare
 * files on disk and compare remote results with the real bytes and modes. Size limits are tried at
 * the last accepted byte and one past it. Many error messages are compared word for word, so new
 * wording in the code needs a change here too.
 */
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <thread>

#include "core/text.h"
#include "ssh/file_io.h"
#include "ssh_test_support.h"

namespace tarnlex::ssh::test {
namespace {

class FileIo : public ConnectedSuite {
protected:
    std::filesystem::path home() const { return sshd_->home(); }
};

// The fixed seed gives the same bytes on every run. Random bytes include zeros and sequences that
// are not UTF-8, so a transfer that treated the content as text would show up.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::mt19937 gen(42);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

TEST_F(FileIo, ExecReportsExitCodesAndBothStreams) {
    struct Case {
        std::string command, out, err;
        // The ssh program uses 255 for its own failures, but here it is the command's own status
        // and must be passed on as a normal result.
        int code;
    } cases[] = {
        {"echo hi", "hi\n", "", 0},
        {"echo oops >&2; exit 3", "", "oops\n", 3},
        {"printf 'a'; printf 'b' >&2; exit 255", "a", "b", 255},
        {"kill -9 $$", "", "", -1},  // killed: the server reports a signal, no status
    };
    for (const auto& c : cases) {
        auto r = exec_capture(*pool_, kHost, c.command);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->stdout_text, c.out) << c.command;
        EXPECT_EQ(r->stderr_text, c.err) << c.command;
        EXPECT_EQ(r->exit_code, c.code) << c.command;
    }
}

// Pieces arrive as the channel brings them, both streams in one; a character the channel splits
// arrives whole, so every piece is valid UTF-8 and together they are the output.
TEST_F(FileIo, StreamedPiecesKeepCharactersWhole) {
    std::vector<std::string> pieces;
    // Each line is 4 bytes, three for the character and one for the newline, so 300000 bytes are
    // 75000 whole lines and head cuts no character itself.
    auto r = exec_streaming(*pool_, kHost, "printf x; yes 失 | head -c 300000; echo 败 >&2; exit 4", false,
                            [&](const std::string& piece) { pieces.push_back(piece); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 4);
    std::string joined;
    for (const auto& p : pieces) {
        EXPECT_TRUE(core::is_valid_utf8(p));
        joined += p;
    }
    EXPECT_EQ(joined, r->stdout_text);
    // The streamed form puts both streams into stdout_text: 1 byte for x, 300000 for the lines and
    // 4 for the character and newline from standard error.
    EXPECT_EQ(r->stdout_text.size(), 1 + 300000 + 4u);
    EXPECT_NE(r->stdout_text.find("败\n"), std::string::npos);  // standard error, wherever the host put it
    EXPECT_GT(pieces.size(), 1u);
}

TEST_F(FileIo, CommandLineLimitIs102400Bytes) {
    auto command = [](std::size_t size) {
        // The shell's no-op command ignores its argument. Two bytes of prefix plus size - 2 filler
        // bytes give exactly the size asked for.
        std::string c = ": ";
        c.append(size - c.size(), 'x');
        return c;
    };
    auto ok = exec_capture(*pool_, kHost, command(102'400));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->exit_code, 0);
    auto refused = exec_capture(*pool_, kHost, command(102'401));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("命令行过长 (102401 bytes > 100 KB)")) << refused.error();
    // A command refused for its length must not cost the host its connection.
    EXPECT_TRUE(pool_->has_connection(kHost));
}

TEST_F(FileIo, ExecInDirAndOutputLimit) {
    std::filesystem::create_directories(home() / "work dir");
    auto r = exec_in_dir(*pool_, kHost, "~/work dir", "pwd");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stdout_text, (home() / "work dir").string() + "\n");
    // A folder name of blanks only is no error: the command still runs.
    auto blank = exec_in_dir(*pool_, kHost, "  ", "echo same");
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->stdout_text, "same\n");

    // The command writes ten million bytes against a limit of 1000, so the call has to fail
    // instead of returning a shortened output as success.
    ExecLimits small;
    small.max_output_bytes = 1000;
    auto big = exec_capture(*pool_, kHost, "head -c 10000000 /dev/zero", small);
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().find("输出过大"), std::string::npos);
    EXPECT_TRUE(exec_capture(*pool_, kHost, "true"));  // the connection is still fine
}

TEST_F(FileIo, BinaryRoundTripAtTheEightMiBBoundary) {
    auto content = random_bytes(8 * 1024 * 1024);
    ASSERT_TRUE(write_remote_file(*pool_, kHost, "~/big/blob.bin", content));  // parents created
    auto back = read_remote_file(*pool_, kHost, "~/big/blob.bin");
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == content);

    // The content was exactly 8 × 1024 × 1024 = 8388608 bytes, which is still accepted; this one
    // byte more is refused.
    content.push_back(7);
    auto too_big = write_remote_file(*pool_, kHost, "~/big/blob2.bin", content);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "内容过大 (8388609 bytes > 8 MB)");

    // Written straight to disk, because write_remote_file would refuse a file of this size before
    // the read could be tested.
    testing::write_file(home() / "big" / "over.bin", std::string(8 * 1024 * 1024 + 1, 'z'));
    auto over = read_remote_file(*pool_, kHost, "~/big/over.bin");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "远程文件过大 (8388609 bytes > 8 MB)");

    testing::write_file(home() / "empty", "");
    // An empty file is a success with no bytes, and must stay distinct from a missing file, which
    // is an error.
    auto empty = read_remote_file(*pool_, kHost, "~/empty");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
}

TEST_F(FileIo, ReadStopsOnceTheOutputPassesTheLimit) {
    // A 64 MiB sparse file: reading it whole would take seconds and 85 MB of Base64.
    auto path = home() / "huge.bin";
    { std::ofstream(path).close(); }
    std::filesystem::resize_file(path, 64ull * 1024 * 1024);
    auto t0 = std::chrono::steady_clock::now();
    auto r = read_remote_file(*pool_, kHost, path.string());
    ASSERT_FALSE(r);
    // The size is that of the whole file, 64 × 1024 × 1024, so it cannot be a count of the bytes
    // received up to the limit.
    EXPECT_EQ(r.error(), "远程文件过大 (67108864 bytes > 8 MB)");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST_F(FileIo, MissingFilesDirectoriesAndText) {
    struct Case {
        // Folders count as missing for a read, and the message repeats the path as the caller
        // wrote it, with ~ not expanded.
        std::string path;
    } missing[] = {{"~/does-not-exist"}, {"~"}, {"/"}};
    for (const auto& c : missing) {
        auto r = read_remote_file(*pool_, kHost, c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "远程文件不存在: " + c.path);
    }
    // The byte 0xff never occurs in UTF-8. It stands at offset 2, after "ok", and the message must
    // contain a 2.
    testing::write_file(home() / "bad.txt", "ok\xff\xfe");
    auto text = read_remote_text(*pool_, kHost, "~/bad.txt");
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("文件不是有效 UTF-8: ")) << text.error();
    EXPECT_NE(text.error().find("2"), std::string::npos);

    auto yes = remote_path_exists(*pool_, kHost, "~/bad.txt");
    auto dir = remote_path_exists(*pool_, kHost, "~");
    auto no = remote_path_exists(*pool_, kHost, "~/nope");
    // A path that is absent is an answer, not a failure, so all three calls must hold a value.
    // That value is true for a file only; a folder gives false.
    ASSERT_TRUE(yes && dir && no);
    EXPECT_TRUE(*yes);
    EXPECT_FALSE(*dir);
    EXPECT_FALSE(*no);
}

TEST_F(FileIo, QuotingKeepsEveryCharacterOfAPath) {
    // The apostrophe would end a single-quoted word and let the rest run as shell code. A file
    // named pwned in the home folder would show that this happened.
    std::string hostile = "it's a $HOME `x` ;touch pwned; ~";
    std::string text = "content\n";
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    ASSERT_TRUE(write_remote_file(*pool_, kHost, "~/" + hostile, bytes));
    EXPECT_EQ(testing::read_file(home() / hostile), text);
    EXPECT_FALSE(std::filesystem::exists(home() / "pwned"));

    ASSERT_TRUE(write_remote_file(*pool_, kHost, "$HOME/via-home", bytes));
    EXPECT_TRUE(std::filesystem::exists(home() / "via-home"));
    auto abs = (home() / "dir with blanks" / "f").string();
    ASSERT_TRUE(write_remote_file(*pool_, kHost, abs, bytes));
    auto back = read_remote_text(*pool_, kHost, abs);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, text);
}

TEST_F(FileIo, WriteKeepsTheModeOfCredentialFiles) {
    auto path = home() / ".credentials.json";
    testing::write_file(path, "{}");
    ::chmod(path.c_str(), 0600);
    std::vector<std::uint8_t> bytes{'{', '"', 'k', '"', ':', '1', '}'};
    ASSERT_TRUE(write_remote_file(*pool_, kHost, "~/.credentials.json", bytes));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto shared = home() / "shared.txt";
    testing::write_file(shared, "x");
    ::chmod(shared.c_str(), 0644);
    // The 0644 file shows that a write keeps the existing mode and does not simply make everything
    // private.
    ASSERT_TRUE(write_remote_file(*pool_, kHost, "~/shared.txt", bytes));
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    ASSERT_TRUE(write_remote_file(*pool_, kHost, "~/new-secret", bytes));
    ASSERT_EQ(::stat((home() / "new-secret").c_str(), &st), 0);
    // A file that did not exist has no mode to keep, so it must be created with no rights for
    // group or others. The owner's bits are left open here.
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(FileIo, WriteFailureReportsTheScriptOutput) {
    testing::write_file(home() / "plainfile", "x");
    std::vector<std::uint8_t> bytes{'a'};
    // The parent is a plain file, so the folder for the child cannot be made and the script ends
    // with 1.
    auto r = write_remote_file(*pool_, kHost, "~/plainfile/child", bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("远程写入失败 (exit=1)：")) << r.error();

    // A folder where the file should be is refused, not filled with the new file; the script's
    // reason is the error also when it ended before taking the content (a large one).
    std::filesystem::create_directories(home() / "a-folder");
    // The larger size is 6 × 1048576 = 6291456 bytes, below the 8 MB limit, so the refusal comes
    // from the script and not from the size check.
    for (std::size_t size : {std::size_t{1}, std::size_t{6} << 20}) {
        auto folder = write_remote_file(*pool_, kHost, "~/a-folder", std::vector<std::uint8_t>(size, 'a'));
        ASSERT_FALSE(folder);
        EXPECT_NE(folder.error().find("目标是目录，未写入"), std::string::npos) << size << ": " << folder.error();
        EXPECT_TRUE(std::filesystem::is_empty(home() / "a-folder"));
    }
}

TEST_F(FileIo, ConcurrentCommandsGetTheirOwnOutput) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 12; ++i) {
        // The number is captured by value because the loop changes i while threads run. Threads
        // only count their successes, and the check follows after all are joined.
        threads.emplace_back([&, i] {
            auto r = exec_capture(*pool_, kHost, "echo " + std::to_string(i));
            if (r && r->stdout_text == std::to_string(i) + "\n") ++good;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 12);
}

TEST_F(FileIo, UnknownHostSaysNotConnected) {
    auto r = exec_capture(*pool_, kHost + "-other", "true");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Remote host suite-host-other 未连接");
}

}  // namespace
}  // namespace tarnlex::ssh::test

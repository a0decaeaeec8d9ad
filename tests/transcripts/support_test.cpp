// Small pieces: time stamps, the error-stream drain, private temporary files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/private_temp.h"
#include "core/rfc3339.h"
#include "transcripts/stderr_capture.h"

namespace tarnlex::transcripts {
namespace {
using core::parse_rfc3339_ns;
using core::whole_seconds_between;

TEST(Rfc3339, ParsesOffsetsAndFractions) {
    auto z = parse_rfc3339_ns("2026-01-01T10:00:00Z");
    ASSERT_TRUE(z);
    // Blanks around the stamp are ignored, and 18:00 at +08:00 is the same instant as 10:00Z.
    EXPECT_EQ(parse_rfc3339_ns(" 2026-01-01T18:00:00+08:00 "), z);
    EXPECT_EQ(parse_rfc3339_ns("2026-01-01t10:00:00.5z"), *z + 500'000'000);
    EXPECT_EQ(whole_seconds_between(*parse_rfc3339_ns("2026-01-01T10:00:01.9Z"), *z), 1);
    // Rounds towards zero: -1.9 seconds give -1, where rounding down would give -2.
    EXPECT_EQ(whole_seconds_between(*z, *parse_rfc3339_ns("2026-01-01T10:00:01.9Z")), -1);
    // Refused are a missing zone, a day that does not exist, plain words and an offset without its
    // colon.
    for (const char* bad : {"2026-01-01T10:00:00", "2026-02-30T10:00:00Z", "yesterday", "2026-01-01T10:00:00+0800"})
        EXPECT_FALSE(parse_rfc3339_ns(bad)) << bad;
    // Beyond the range of nanoseconds a time saturates: a far-future expiry stays in the future.
    EXPECT_EQ(parse_rfc3339_ns("9999-12-31T23:59:59Z"), std::numeric_limits<std::int64_t>::max());
    // The last whole second that 64-bit nanoseconds can hold, so it must parse without saturating
    // or wrapping to a negative value.
    EXPECT_GT(*parse_rfc3339_ns("2262-04-11T23:47:16Z"), *z);
    EXPECT_EQ(parse_rfc3339_ns("1000-01-01T00:00:00Z"), std::numeric_limits<std::int64_t>::min());
}

TEST(StderrCapture, NormalisesLineEnds) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto text = memory::spawn_stderr_collector(fds[0]);
    const std::string written = "first\r\nsecond";
    ASSERT_EQ(::write(fds[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
    ::close(fds[1]);
    // The write end has to be closed first: the collector reads until the end of the stream, and
    // get() would otherwise wait forever. The unfinished last line gets a line feed too.
    EXPECT_EQ(text.get(), "first\nsecond\n");
    EXPECT_EQ(memory::collect_stderr(std::nullopt), "");
}

TEST(PrivateTemp, OwnerOnlyFolderAndExclusiveFiles) {
    auto dir = core::private_temp_subdir("tarnlex-test-private");
    ASSERT_TRUE(dir) << dir.error();
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Both calls use the same prefix and suffix, so the names must differ by what is put between
    // them.
    auto a = core::write_private_temp_file(*dir, "copy-", ".jsonl", "x");
    auto b = core::write_private_temp_file(*dir, "copy-", ".jsonl", "y");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    ASSERT_EQ(::stat(a->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto target = *dir / "published";
    // The folder's name is fixed, so a file left by an aborted run would make the first publish
    // return false.
    std::filesystem::remove(target);
    EXPECT_EQ(core::publish_private_file(target, "one"), true);
    EXPECT_EQ(core::publish_private_file(target, "two"), false);
    std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace tarnlex::transcripts

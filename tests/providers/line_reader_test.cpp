// The JSON-lines reader: line ends, and lines past the length bound given back empty without
// being held, so the lines after them still come through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "providers/line_reader.h"
#include "support/temp_dir.h"

namespace tarnlex::providers {
namespace {

std::vector<std::string> read_all(const std::filesystem::path& path, std::size_t max_line) {
    auto reader = LineReader::open(path, max_line);
    EXPECT_TRUE(reader);
    std::vector<std::string> lines;
    while (auto line = reader->next().value()) lines.emplace_back(*line);
    return lines;
}

TEST(LineReader, BoundsTheLineLength) {
    const std::string huge(3 << 20, 'x');  // spans several reads
    struct Case {
        std::string text;
        std::size_t max_line;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"a\r\nbb\n\nlast", 16, {"a", "bb", "", "last"}},
        {"a\n" + std::string(17, 'y') + "\nb\n", 16, {"a", "", "b"}},
        {"a\n" + huge + "\nb\n" + huge, 1 << 20, {"a", "", "b", ""}},
        {"a\n" + huge + "\nb\n", 4 << 20, {"a", huge, "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_line);
        tarnlex::testing::TempDir dir;
        tarnlex::testing::write_file(dir / "t.jsonl", c.text);
        EXPECT_EQ(read_all(dir / "t.jsonl", c.max_line), c.lines);
    }
}

TEST(LineReader, RefusesWhatIsNotARegularFile) {
    tarnlex::testing::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(LineReader::open(dir / "fifo"));
    EXPECT_FALSE(LineReader::open("/dev/zero"));
    EXPECT_FALSE(LineReader::open(dir.path()));
}

}  // namespace
}  // namespace tarnlex::providers

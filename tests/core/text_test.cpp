// Captured output decoded to text: UTF-8 kept, GBK and byte-order marks decoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace tarnlex::core {
namespace {

TEST(OutputDecode, Utf8StaysAndGbkIsDecoded) {
    EXPECT_EQ(decode_output("plain ascii"), "plain ascii");
    EXPECT_EQ(decode_output("\xEF\xBB\xBF" "bom kept"), "\xEF\xBB\xBF" "bom kept");
    EXPECT_EQ(decode_output("已是最新"), "已是最新");
    // "错误: 文件" in GBK, as a git built for the Chinese code page prints it.
    EXPECT_EQ(decode_output("\xB4\xED\xCE\xF3: \xCE\xC4\xBC\xFE"), "错误: 文件");
    EXPECT_EQ(decode_output("\x80"), "€");
    // A lead byte without its trail, and one followed by ASCII: U+FFFD, the ASCII kept.
    EXPECT_EQ(decode_output("\xCE\xC4\xB4"), "文\xEF\xBF\xBD");
    EXPECT_EQ(decode_output("\xB4 a"), "\xEF\xBF\xBD a");
    // A byte-order mark picks its encoding.
    EXPECT_EQ(decode_output(std::string("\xFF\xFE" "A\0\x87\x65", 6)), "A文");
    EXPECT_EQ(decode_output(std::string("\xFE\xFF\0A\x65\x87", 6)), "A文");
    EXPECT_EQ(decode_output("\xEF\xBB\xBF" "ok\xFF"), "ok\xEF\xBF\xBD");
}

// Bytes that are not UTF-8 become U+FFFD, one per maximal bad part; valid text of any length,
// and the bytes around a bad part, stay as they were.
TEST(LossyUtf8, ReplacesOnlyTheBadParts) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain ascii longer than eight bytes", "plain ascii longer than eight bytes"},
        {"h\xC3\xA9llo \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80"},
        {std::string(13, 'a') + "\x80" + "bc", std::string(13, 'a') + r + "bc"},
        {"\xE4\xBDx", r + "x"},
        {"\xC0\xAF", r + r},
        {"\xED\xA0\x80", r + r + r},
        {"end\xF0\x9F\x98", "end" + r},
        {"\xFF\xFE" + std::string(9, 'z') + "\xE9", r + r + std::string(9, 'z') + r},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out) << in;
    // ASCII is skipped sixteen and eight bytes at a time: a bad byte and a good character at
    // every place in and across such blocks.
    for (std::size_t at = 0; at <= 40; ++at) {
        std::string bad = std::string(40, 'a'), good = bad, repaired = bad;
        bad.insert(at, "\x80");
        good.insert(at, "\xE4\xBD\xA0");
        repaired.insert(at, r);
        EXPECT_EQ(lossy_utf8(bad), repaired) << at;
        EXPECT_FALSE(is_valid_utf8(bad)) << at;
        EXPECT_TRUE(is_valid_utf8(good)) << at;
    }
}

// JSON text sent as ASCII: every character past it becomes its \u escape (a surrogate pair past
// U+FFFF) and reads back as the same document; a bad sequence becomes \ufffd, ASCII stays.
TEST(EscapeNonAsciiJson, ReadsBackAsTheSameDocument) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {R"({"a":[1,true,null],"b":"plain \"q\" \\"})", R"({"a":[1,true,null],"b":"plain \"q\" \\"})"},
        {R"(["é","会话","😀"])", R"(["\u00e9","\u4f1a\u8bdd","\ud83d\ude00"])"},
        {"\"" + std::string(9, 'a') + "\xE4\xBD\xA0\"", "\"" + std::string(9, 'a') + "\\u4f60\""},
        {"\"x\x80y\xE4\xBD\"", "\"x\\ufffdy\\ufffd\""},
    };
    for (const auto& [in, out] : cases) {
        const std::string escaped = escape_non_ascii_json(in);
        EXPECT_EQ(escaped, out) << in;
        EXPECT_FALSE(std::any_of(escaped.begin(), escaped.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
        if (is_valid_utf8(in) && !in.empty()) {
            EXPECT_EQ(nlohmann::json::parse(escaped), nlohmann::json::parse(in)) << in;
        }
    }
}

// A root is kept only as asked: a URL base loses every slash, a Unix path keeps "/", a path that
// may be from Windows keeps its drive root too; only the slashes given count.
TEST(TrailingSlashes, TrimmedToWhatTheRootRuleKeeps) {
    using R = SlashRoot;
    const struct {
        std::string_view in;
        R root;
        std::string_view slashes, out;
    } cases[] = {
        {"", R::Drop, "/", ""},
        {"https://h/v1///", R::Drop, "/", "https://h/v1"},
        {"/", R::Drop, "/", ""},
        {"/", R::Keep, "/", "/"},
        {"///", R::Keep, "/", "/"},
        {"/srv/app/", R::Keep, "/", "/srv/app"},
        {"C:/", R::Keep, "/", "C:"},
        {"C:/", R::KeepDrive, "/", "C:/"},
        {"C://", R::KeepDrive, "/", "C:/"},
        {"//", R::KeepDrive, "/", "/"},
        {"ab:/", R::KeepDrive, "/", "ab:"},
        {"C:/work/", R::KeepDrive, "/", "C:/work"},
        {"dir\\/", R::Drop, "/", "dir\\"},
        {"dir\\/", R::Drop, "/\\", "dir"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_trailing_slashes(c.in, c.root, c.slashes), c.out) << c.in << " " << static_cast<int>(c.root);
}

}  // namespace
}  // namespace tarnlex::core

TEST(StripControls, NoEscapeOrForgedLineSurvives) {
    struct Case {
        std::string in, flat, lines;
    };
    const std::vector<Case> cases = {
        {"plain 中文", "plain 中文", "plain 中文"},
        {"\x1b[2J\x1b]0;owned\x07" "red", "[2J]0;ownedred", "[2J]0;ownedred"},
        {"a\r\nfake log line\tx", "a  fake log line x", "a\nfake log line\tx"},
        {std::string("nul\0bel\x07" "del\x7f", 12), "nulbeldel", "nulbeldel"},
        {"csi\xc2\x9b" "31m osc\xc2\x9d st\xc2\x9c", "csi31m osc st", "csi31m osc st"},
        {"nbsp\xc2\xa0kept", "nbsp\xc2\xa0kept", "nbsp\xc2\xa0kept"},
        {"bad\xff\xc2", "bad\xef\xbf\xbd\xef\xbf\xbd", "bad\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tarnlex::core::strip_controls(c.in), c.flat) << c.in;
        EXPECT_EQ(tarnlex::core::strip_controls(c.in, true), c.lines) << c.in;
    }
}

// Captured output decoded to text: UTF-8 kept, GBK and byte-order marks decoded.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnlex::core

// Strict base64: one spelling per byte string, each fault named by its offset and kind, and the
// decoding piece by piece giving the very bytes of the whole decode across piece boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/strict_base64.h"

namespace base64 = tarnlex::core::base64;

namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(StrictBase64, DecodesOneSpellingAndNamesEachFault) {
    struct Case {
        std::string text;
        std::string bytes_or_fault;
        bool ok;
    };
    const std::vector<Case> cases{
        {"", "", true},
        {"eA==", "x", true},
        {"eHg=", "xx", true},
        {"eHh4", "xxx", true},
        {"eHh4eA", "长度 6 不是 4 的倍数（缺少 '=' 填充或被截断）", false},
        {"eH h4eA==", "第 2 个字符 0x20 不是 base64 字符", false},
        {"-AAA", "第 0 个字符 '-' 不是 base64 字符", false},
        // A bad character anywhere is named before the length.
        {"eHh4e!", "第 5 个字符 '!' 不是 base64 字符", false},
        {"eA=A", "第 3 个字符位于填充 '=' 之后", false},
        {"e===", "填充 '=' 过多（3 个）", false},
        {"eB==", "第 1 个字符的未用低位不为零", false},
        {"AAAAeHh=", "第 6 个字符的未用低位不为零", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = base64::decode(c.text);
        auto size = base64::decoded_size(c.text);
        ASSERT_EQ(decoded.has_value(), c.ok);
        ASSERT_EQ(size.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(as_text(*decoded), c.bytes_or_fault);
            EXPECT_EQ(*size, c.bytes_or_fault.size());
        } else {
            EXPECT_EQ(decoded.error(), c.bytes_or_fault);
            EXPECT_EQ(size.error(), c.bytes_or_fault);
        }
    }
}

TEST(StrictBase64, PiecesJoinToTheWholeDecode) {
    // Around the 48 KiB piece: one short, exact, one over, and each padding at the end.
    for (std::size_t n : {1u, 2u, 3u, 49151u, 49152u, 49153u, 49154u, 3u * 49152u + 2u}) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
        const std::string text = base64::encode(bytes);
        ASSERT_EQ(base64::decoded_size(text), n);
        std::string joined;
        std::size_t pieces = 0;
        base64::decode_pieces(text, [&](std::string_view piece) {
            EXPECT_LE(piece.size(), 49152u);
            joined.append(piece);
            ++pieces;
            return true;
        });
        EXPECT_EQ(joined, as_text(bytes));
        EXPECT_EQ(pieces, (n + 49151) / 49152);
    }
    // A refusal from the receiver stops the decoding.
    std::size_t calls = 0;
    base64::decode_pieces(base64::encode(std::vector<std::uint8_t>(200000, 7)), [&](std::string_view) { return ++calls < 2; });
    EXPECT_EQ(calls, 2u);
}

}  // namespace

// Standard base64: the known spellings, every length and byte value back and forth, the one
// spelling the decoder accepts with the first fault named, and the decoding piece by piece giving
// the very bytes of the whole decode across piece boundaries.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/strict_base64.h"

namespace tarnlex::core::base64 {
namespace {

// The span only points into the string, so the string must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Base64, KnownSpellingsBothWays) {
    // One leftover byte gives two characters and "==", two give three and "=". The bytes FB FF BF
    // split into the six-bit values 62, 63, 62, 63, which covers both '+' and '/'. The zero bytes
    // need an explicit length, or the string would end at the first of them.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"}, {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(encode(as_bytes(plain)), encoded) << encoded;
        const auto back = decode(encoded);
        ASSERT_TRUE(back) << encoded << ": " << back.error();
        EXPECT_EQ(std::string(back->begin(), back->end()), plain) << encoded;
    }
    std::string out = "data:image/png;base64,";
    // Appending must keep what the string already holds, here a data URL prefix.
    encode_append(as_bytes("foob"), out);
    EXPECT_EQ(out, "data:image/png;base64,Zm9vYg==");
}

TEST(Base64, EveryLengthAndByteRoundTrips) {
    // The fixed seed makes a failing length fail again with the same bytes.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    for (std::size_t len = 0; len <= 300; ++len) {
        std::vector<std::uint8_t> bytes(len);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        // At this length the random bytes are replaced by each of the 256 values once.
        if (len == 256) bytes = all;
        const std::string text = encode(bytes);
        // Every started group of three bytes takes four characters: 4 bytes give 6 / 3 * 4 = 8,
        // and none give 0.
        ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
        const auto back = decode(text);
        ASSERT_TRUE(back) << len << ": " << back.error();
        EXPECT_EQ(*back, bytes) << len;
    }
}

TEST(Base64, DecoderNamesTheFirstFault) {
    // Positions count from zero. In "Zh==" the 'h' is 33, binary 100001, but only its top two bits
    // belong to the single byte, so the low four must be zero. In "AAAAZm9=" the '9' is 61, binary
    // 111101, and its low two bits are the unused ones.
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9v Yg==", "第 4 个字符 0x20 不是 base64 字符"},
        {"Zm9-", "第 3 个字符 '-' 不是 base64 字符"},
        {"Zg==Zg==", "第 4 个字符位于填充 '=' 之后"},
        {"Zm9vY", "长度 5 不是 4 的倍数（缺少 '=' 填充或被截断）"},
        {"Zg", "长度 2 不是 4 的倍数（缺少 '=' 填充或被截断）"},
        {"Z===", "填充 '=' 过多（3 个）"},
        {"Zh==", "第 1 个字符的未用低位不为零"},
        {"AAAAZm9=", "第 6 个字符的未用低位不为零"},
    };
    for (const auto& [text, message] : cases) {
        const auto back = decode(text);
        ASSERT_FALSE(back) << text;
        EXPECT_EQ(back.error(), message) << text;
    }
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(StrictBase64, DecodesOneSpellingAndNamesEachFault) {
    struct Case {
        std::string text;
        // Holds the decoded bytes when ok is true and the exact error text otherwise.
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
        auto decoded = decode(c.text);
        // decoded_size has to refuse the same texts with the same message as decode, so it cannot
        // rely on the length alone.
        auto size = decoded_size(c.text);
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
        // Since 131 is odd, each run of 256 bytes holds every value once, and i / 256 shifts each
        // run by one. Byte 0 is 0 but byte 49152 is 192, so a piece that is repeated or out of
        // order shows up in the comparison.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
        const std::string text = encode(bytes);
        ASSERT_EQ(decoded_size(text), n);
        std::string joined;
        std::size_t pieces = 0;
        decode_pieces(text, [&](std::string_view piece) {
            EXPECT_LE(piece.size(), 49152u);
            joined.append(piece);
            ++pieces;
            return true;
        });
        EXPECT_EQ(joined, as_text(bytes));
        // Rounds up: 49152 bytes make one piece, 49153 make two, and 3 * 49152 + 2 make four.
        EXPECT_EQ(pieces, (n + 49151) / 49152);
    }
    // A refusal from the receiver stops the decoding.
    std::size_t calls = 0;
    // 200000 bytes would take five pieces. The receiver returns true on its first call and false
    // on its second, so no third call may follow.
    decode_pieces(encode(std::vector<std::uint8_t>(200000, 7)), [&](std::string_view) { return ++calls < 2; });
    EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace tarnlex::core::base64

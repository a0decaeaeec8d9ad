// Standard base64: the known spellings, every length and byte value back and forth, and the one
// spelling the decoder accepts with the first fault named.
#include <gtest/gtest.h>

#include <random>

#include "core/strict_base64.h"

namespace tarnlex::core::base64 {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Base64, KnownSpellingsBothWays) {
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
    encode_append(as_bytes("foob"), out);
    EXPECT_EQ(out, "data:image/png;base64,Zm9vYg==");
}

TEST(Base64, EveryLengthAndByteRoundTrips) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    for (std::size_t len = 0; len <= 300; ++len) {
        std::vector<std::uint8_t> bytes(len);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        if (len == 256) bytes = all;
        const std::string text = encode(bytes);
        ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
        const auto back = decode(text);
        ASSERT_TRUE(back) << len << ": " << back.error();
        EXPECT_EQ(*back, bytes) << len;
    }
}

TEST(Base64, DecoderNamesTheFirstFault) {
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

}  // namespace
}  // namespace tarnlex::core::base64

// The shared title, excerpt, project-key, non-blank and base64 rules.
#include <gtest/gtest.h>

#include "providers/text_helpers.h"

using namespace tarnlex::providers;

namespace {

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

}  // namespace

TEST(ProviderText, TitleLengthRuleCountsCharacters) {
    EXPECT_EQ(truncate_title(repeat("a", 80)), repeat("a", 80));
    EXPECT_EQ(truncate_title(repeat("a", 81)), repeat("a", 77) + "...");
    EXPECT_EQ(truncate_title(repeat("a", 100)), repeat("a", 77) + "...");
    // Characters, not bytes: 80 ideographs (240 bytes) stay whole; 81 are cut at a character.
    EXPECT_EQ(truncate_title(repeat("题", 80)), repeat("题", 80));
    EXPECT_EQ(truncate_title(repeat("题", 81)), repeat("题", 77) + "...");
}

TEST(ProviderText, ExcerptWindowAroundTheMatch) {
    struct Case {
        std::string text, query, expected;
    };
    const std::string head = repeat("x", 10), tail = repeat("y", 285);
    const std::vector<Case> cases = {
        {repeat("a", 150), "zzz", repeat("a", 150)},                        // short texts are whole
        {repeat("b", 300), "zzz", repeat("b", 200) + "..."},               // no match: the head
        {head + "Hello" + tail, "hello", "..." + head + "Hello" + repeat("y", 50) + "..."},  // start clamped to 0
        {repeat("c", 100) + "MATCH" + repeat("d", 100), "match", "..." + repeat("c", 50) + "MATCH" + repeat("d", 50) + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(excerpt(c.text, c.query), c.expected) << c.text.substr(0, 20);

    // "İ" is two bytes and lower-cases to one; the window still lands on the match.
    const std::string turkish = repeat("İ", 120) + "needle" + repeat("z", 120);
    const std::string got = excerpt(turkish, "needle");
    EXPECT_EQ(got, "..." + repeat("İ", 50) + "needle" + repeat("z", 50) + "...");
}

TEST(ProviderText, ProjectPathKeysAndBlankTest) {
    EXPECT_EQ(normalize_project_path("C:\\Work\\App\\"), normalize_project_path("c:/work/app"));
    EXPECT_EQ(normalize_project_path("C:\\"), "c:/");
    EXPECT_EQ(normalize_project_path("  /Home/Ä/proj//  "), "/home/ä/proj");
    EXPECT_EQ(normalize_project_path("/"), "/");
    EXPECT_TRUE(has_text(" x "));
    EXPECT_FALSE(has_text(" \t\n"));
    EXPECT_FALSE(has_text(""));
}

TEST(ProviderText, NamedBase64Field) {
    EXPECT_EQ(*decode_base64_text(" \naGVsbG8gd29ybGQ=\n ", "更新公钥"), "hello world");
    auto unpadded = decode_base64_text("aGVsbG8gd29ybGQ", "更新公钥");
    ASSERT_FALSE(unpadded);
    EXPECT_TRUE(unpadded.error().display().starts_with("更新公钥 base64 解码失败：")) << unpadded.error().display();
    auto not_text = decode_base64_text("/w==", "更新包签名");  // the single byte 0xFF
    ASSERT_FALSE(not_text);
    EXPECT_TRUE(not_text.error().display().starts_with("更新包签名 不是合法 UTF-8 文本：")) << not_text.error().display();
}

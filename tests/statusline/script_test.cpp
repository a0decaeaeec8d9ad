// Reading versions out of script texts and comparing them.
#include <gtest/gtest.h>

#include "statusline/script.h"

namespace tarnlex::statusline {
namespace {

TEST(StatuslineScript, VersionIsReadFromTheText) {
    EXPECT_EQ(embedded_version(), "2.5.0");
    EXPECT_EQ(version_in_text("x\nconst STATUSLINE_VERSION = \"3.1\";\n"), "3.1");
    // An empty version, a missing closing quote and single quotes all give no version rather than
    // a partial one.
    EXPECT_EQ(version_in_text("const STATUSLINE_VERSION = \"\";"), std::nullopt);
    EXPECT_EQ(version_in_text("const STATUSLINE_VERSION = \"2.5.0"), std::nullopt);
    EXPECT_EQ(version_in_text("const STATUSLINE_VERSION = '2.5.0';"), std::nullopt);
}

TEST(StatuslineScript, VersionsCompareByNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // Parts are compared as numbers, so 10 beats 9. Missing parts count as 0, which makes 2.5
    // equal to 2.5.0 and an empty text lower than 0.0.1. Spaces are ignored, a part that is not a
    // number counts as 0, and a fourth part has no effect.
    const Case cases[] = {
        {"2.10", "2.9", 1}, {"2.5.0", "2.5", 0}, {"2.4.9", "2.5.0", -1}, {" 3 . 0", "2.99.99", 1},
        {"x.1", "0.1", 0},  {"2.5.0.9", "2.5.0", 0}, {"", "0.0.1", -1},
    };
    for (const auto& c : cases) {
        int got = compare_versions(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(StatuslineScript, DigestIsLowerCaseHex) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The digest of the bundled text itself is not on the list of known releases.
    EXPECT_FALSE(is_known_release_digest(sha256_hex(embedded_script())));
}

}  // namespace
}  // namespace tarnlex::statusline

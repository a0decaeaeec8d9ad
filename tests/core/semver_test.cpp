// Version texts as an update manifest may send them: what parses, what it ranks as, and the file
// stem rebuilt from the parts, which never carries a path separator.
#include <gtest/gtest.h>

#include "core/semver.h"

namespace tarnlex::core {
namespace {

TEST(SemVer, ATableOfVersionTexts) {
    struct Case {
        const char* text;
        const char* stem;  // nullptr: refused
    };
    const Case cases[] = {
        {"1.2.3", "1.2.3"},
        {"0.0.0", "0.0.0"},
        {"10.20.30", "10.20.30"},
        {"1.2.3-rc.1", "1.2.3-rc.1"},
        {"1.2.3-alpha-beta.0.x-y", "1.2.3-alpha-beta.0.x-y"},
        {"1.2.3+build.5", "1.2.3"},
        {"1.2.3-rc.1+sha-abc.7", "1.2.3-rc.1"},
        {"1.2.3+build-x", "1.2.3"},
        {"1.2.3+001", "1.2.3"},  // leading zeros are fine in build metadata
        {"18446744073709551615.0.0", "18446744073709551615.0.0"},
        {"1.2.3-../../etc", nullptr},
        {"1.2.3-a/b", nullptr},
        {"1.2.3+../x", nullptr},
        {"1.2.3+a/b", nullptr},
        {"1.2.3-rc..1", nullptr},
        {"1.2.3-.rc", nullptr},
        {"1.2.3-rc.", nullptr},
        {"1.2.3-", nullptr},
        {"1.2.3+", nullptr},
        {"1.2.3-01", nullptr},
        {"1.2.3-rc_1", nullptr},
        {"1.2.3-rc 1", nullptr},
        {"1.2.3-é", nullptr},
        {"1.2.3-rc\\1", nullptr},
        {"1.2.3-rc%2F1", nullptr},
        {"1.2.3-rc+b+c", nullptr},
        {"1.2", nullptr},
        {"01.2.3", nullptr},
        {"v1.2.3", nullptr},
        {"1.2.3 ", nullptr},
        {"1.2.3.4", nullptr},
        {"99999999999999999999.0.0", nullptr},
        {"18446744073709551616.0.0", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto v = parse_semver(c.text);
        EXPECT_EQ(v.has_value(), c.stem != nullptr) << c.text;
        if (v && c.stem) {
            EXPECT_EQ(semver_file_stem(*v), c.stem) << c.text;
        }
    }
    // The refusal the updater and the start-up log show.
    EXPECT_EQ(parse_semver("1.2").error(), "参数无效: 版本号不是语义化版本: 1.2");
}

TEST(SemVer, Precedence) {
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_EQ(compare_semver(*parse_semver(ordered[i]), *parse_semver(ordered[i + 1])), -1) << ordered[i];
        EXPECT_EQ(compare_semver(*parse_semver(ordered[i + 1]), *parse_semver(ordered[i])), 1) << ordered[i];
    }
    EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
}

}  // namespace
}  // namespace tarnlex::core

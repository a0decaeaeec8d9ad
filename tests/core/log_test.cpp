#include <cstdlib>
#include <gtest/gtest.h>

#include "core/log.h"

TEST(LogDeathTest, UnknownLevelNameKeepsTheDefaultLevel) {
    // A fresh process, so the logger reads TARNLEX_LOG_LEVEL as at start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* level;
        const char* expected;
    } cases[] = {{"loud", "INFO-SEEN"}, {"off", "^$"}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                setenv("TARNLEX_LOG_LEVEL", c.level, 1);
                tarnlex::core::log::info("tarnlex_lib::test", "INFO-SEEN");
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), c.expected)
            << c.level;
    }
}

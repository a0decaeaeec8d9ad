#include <gtest/gtest.h>

#include "providers/version.h"

using namespace tarnlex::providers;

TEST(Version, TokensAndVersionsFromToolOutputs) {
    struct Case {
        std::string output;
        std::string token;
        std::optional<std::string> version;
    };
    const std::vector<Case> cases = {
        {"claude 2.0.31 (Claude Code)", "2.0.31", "2.0.31"},
        {"2.1.346 (Claude Code)\n", "2.1.346", "2.1.346"},
        {"codex-cli 0.171.0\n", "0.171.0", "0.171.0"},
        // A leading "v" is not part of the version; nothing else around it is kept either.
        {"v1.2.3\n", "v1.2.3\n", "1.2.3"},
        {"version 1.4.0, build 7", "1.4.0", "1.4.0"},
        {"0.9.2-beta.1", "0.9.2-beta.1", "0.9.2-beta.1"},
        // Noise lines before the version line.
        {"Warning: config not found\nloading plugins...\n3.10.2\n", "3.10.2", "3.10.2"},
        {"help", "help", std::nullopt},
        {"unknown", "unknown", std::nullopt},
        {"", "", std::nullopt},
        // The first qualifying word decides, even when it is too long to be a version.
        {"1.2.3.4.5.6.7.8.9.10.11.12.13.14 then 1.0.0", "1.2.3.4.5.6.7.8.9.10.11.12.13.14", std::nullopt},
        // No version token at all: junk is never stored as a version.
        {"build-ok.", "build-ok.", std::nullopt},
        {"Error: bad.json", "Error: bad.json", std::nullopt},
        // Colour codes around the number.
        {"\x1b[32m2.4.1\x1b[0m\n", "\x1b[32m2.4.1\x1b[0m\n", "2.4.1"},
        {"\x1b[1mgemini\x1b[22m v0.9.1", "\x1b[1mgemini\x1b[22m v0.9.1", "0.9.1"},
        {"error: unknown option '--version' (see --help for usage details)", "error: unknown option '--version' (see --help for usage details)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_version_token(c.output), c.token) << c.output;
        EXPECT_EQ(parse_version(c.output), c.version) << c.output;
    }
}

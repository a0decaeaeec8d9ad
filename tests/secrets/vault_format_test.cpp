#include <gtest/gtest.h>
#include <regex>

#include "secrets/oauth_vault.h"

namespace secrets = tarnlex::secrets;

TEST(VaultFormat, ReadsStrictlyAndIgnoresUnknownKeys) {
    struct Case {
        std::string name;
        std::string json;
        bool ok;
        std::size_t accounts = 0;
    };
    std::vector<Case> cases = {
        {"empty object", "{}", true, 0},
        {"no accounts", R"({"v":1})", true, 0},
        {"minimal entry", R"({"accounts":{"codex:a@b.c":{"credentials":"{}"}}})", true, 1},
        {"unknown keys", R"({"v":1,"x":[1],"accounts":{"k":{"credentials":"c","extra":true}}})", true, 1},
        {"null email", R"({"accounts":{"k":{"credentials":"c","email":null}}})", true, 1},
        {"top key twice", R"({"v":1,"v":1})", false},
        {"account twice", R"({"accounts":{"k":{"credentials":"a"},"k":{"credentials":"b"}}})", false},
        {"entry key twice", R"({"accounts":{"k":{"credentials":"a","credentials":"b"}}})", false},
        {"no credentials", R"({"accounts":{"k":{"email":"a@b"}}})", false},
        {"credentials not text", R"({"accounts":{"k":{"credentials":{}}}})", false},
        {"email a number", R"({"accounts":{"k":{"credentials":"c","email":3}}})", false},
        {"updated_at null", R"({"accounts":{"k":{"credentials":"c","updated_at":null}}})", false},
        {"negative version", R"({"v":-1})", false},
        {"fractional version", R"({"v":1.5})", false},
        {"version past 32 bits", R"({"v":4294967296})", false},
        {"accounts a list", R"({"accounts":[]})", false},
        {"top level a list", "[]", false},
        {"trailing text", "{} x", false},
        {"not JSON", "enc:v1:AAAA", false},
    };
    for (const auto& c : cases) {
        auto got = secrets::parse_vault_file(c.json);
        EXPECT_EQ(got.has_value(), c.ok) << c.name << (got ? "" : ": " + got.error().detail());
        if (got && c.ok) {
            EXPECT_EQ(got->accounts.size(), c.accounts) << c.name;
        }
    }
    auto minimal = *secrets::parse_vault_file(R"({"accounts":{"k":{"credentials":"c"}}})");
    EXPECT_EQ(minimal.v, 1u);
    EXPECT_EQ(minimal.accounts["k"], (secrets::VaultEntry{"c", std::nullopt, "", ""}));
}

TEST(VaultFormat, WritesFixedFieldOrderAndAccountsInByteOrder) {
    secrets::VaultFile file;
    file.accounts["codex:é@x"] = {"{\"b\":1}", "É@x", "2026-01-02T03:04:05+08:00", "prod"};
    file.accounts["claude-code:a@x"] = {"c1", std::nullopt, "", "prod/instance-2"};
    file.accounts["Codex:z@x"] = {"c2", "z@x", "t", ""};
    auto text = secrets::serialize_vault_file(file);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({
  "v": 1,
  "accounts": {
    "Codex:z@x": {
      "credentials": "c2",
      "email": "z@x",
      "updated_at": "t",
      "updated_by": ""
    },
    "claude-code:a@x": {
      "credentials": "c1",
      "email": null,
      "updated_at": "",
      "updated_by": "prod/instance-2"
    },
    "codex:é@x": {
      "credentials": "{\"b\":1}",
      "email": "É@x",
      "updated_at": "2026-01-02T03:04:05+08:00",
      "updated_by": "prod"
    }
  }
})");
    EXPECT_EQ(*secrets::parse_vault_file(*text), file);
}

TEST(VaultFormat, TimeStampsAndLabels) {
    std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(secrets::rfc3339_now(), rfc3339)) << secrets::rfc3339_now();
    EXPECT_EQ(secrets::instance_label(std::nullopt), "prod");
    EXPECT_EQ(secrets::instance_label(3u), "prod/instance-3");
}

TEST(VaultFormat, ShouldReplaceComparesStampsStrictly) {
    // The stamp is the number in the text, or none for "-".
    secrets::FreshnessStamp stamp = [](std::string_view c) -> std::optional<std::int64_t> {
        if (c == "-") return std::nullopt;
        return std::stoll(std::string(c));
    };
    struct Case {
        std::optional<std::string> stored;
        std::string fresh;
        bool replace;
    };
    std::vector<Case> cases = {
        {std::nullopt, "-", true}, {"5", "-", false}, {"-", "5", true},
        {"5", "5", false},         {"5", "6", true},  {"6", "5", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(secrets::should_replace(c.stored, c.fresh, stamp), c.replace) << c.stored.value_or("(none)") << " " << c.fresh;
    // A tool without a stamp never replaces an existing entry.
    EXPECT_FALSE(secrets::should_replace(std::string("x"), "y", [](std::string_view) { return std::optional<std::int64_t>{}; }));
}

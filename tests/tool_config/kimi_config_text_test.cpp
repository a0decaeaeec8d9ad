// Kimi Code's config.toml line editor on golden texts: what the user wrote survives every apply
// and clear, and a text that would repeat a table is refused.
#include <gtest/gtest.h>

#include "tool_config/kimi_code/config_file.h"
#include "tool_config/kimi_code/config_text.h"

namespace tarnlex::tool_config::kimi_code {
namespace {

// The fences are written out in full because the editor finds its block by them. A changed fence
// would leave blocks in existing files unrecognised, and these tests would fail.
const std::string kOpen = "# >>> Tarnlex 托管区（Kimi 档案）—— 由 Tarnlex 自动生成，请勿手改 >>>";
const std::string kClose = "# <<< Tarnlex 托管区结束 <<<";

// Builds the block from the line after the opening fence through the closing one. The opening
// fence and the remembered default are left to the caller, since they differ between tests. An
// empty base leaves out the base_url line.
std::string block_lines(const std::string& short_model, const std::string& size, const std::string& key = "sk-1",
                        const std::string& base = "https://k.example/v1") {
    std::string out = "[providers.\"tarnlex-kimi\"]\ntype = \"kimi\"\n";
    if (!base.empty()) out += "base_url = \"" + base + "\"\n";
    out += "api_key = \"" + key + "\"\n\n[models.\"tarnlex/" + short_model + "\"]\nprovider = \"tarnlex-kimi\"\nmodel = \"" +
           short_model + "\"\nmax_context_size = " + size + "\n" + kClose + "\n";
    return out;
}

TEST(KimiConfigText, ApplyToEmptyFileGivesTheDocumentedLayout) {
    // The URL and the key are trimmed, and "moonshot/k3" is cut to its last part. The default line
    // goes above the fence because a key placed after a table header would belong to that table.
    EXPECT_EQ(render_profile_block("", " https://k.example/v1 ", " sk-1 ", "moonshot/k3"),
              "default_model = \"tarnlex/k3\"\n" + kOpen + "\n\n" + block_lines("k3", "1048576"));
}

TEST(KimiConfigText, ModelSizesAndShortNames) {
    struct Case {
        std::string model, short_model, size;
    };
    // Just the short name "k3" gets the large size of 1024 * 1024 = 1048576. "k3-mini" starts the
    // same way but gets 256 * 1024 = 262144 like the others. A blank model falls back to
    // "kimi-for-coding".
    for (const auto& c : std::vector<Case>{{"k3", "k3", "1048576"},
                                           {"a/b/k3", "k3", "1048576"},
                                           {"k3-mini", "k3-mini", "262144"},
                                           {"  ", "kimi-for-coding", "262144"},
                                           {"vendor/kimi-k2", "kimi-k2", "262144"}}) {
        const auto text = render_profile_block("", "", "sk-1", c.model);
        EXPECT_NE(text.find("[models.\"tarnlex/" + c.short_model + "\"]\n"), std::string::npos) << c.model;
        EXPECT_NE(text.find("max_context_size = " + c.size + "\n"), std::string::npos) << c.model;
        EXPECT_EQ(text.find("base_url"), std::string::npos) << "a blank base URL writes no line";
    }
}

TEST(KimiConfigText, RemembersTheUsersDefaultAcrossTwoAppliesAndPutsItBackOnClear) {
    const std::string user = "default_model = \"kimi-code/k3\"\nfoo = 1\n\n[models.\"kimi-code/k3\"]\nprovider = \"managed:kimi-code\"\n";
    const auto first = render_profile_block(user, "", "sk-1", "x");
    // The second apply starts from a text whose default is already "tarnlex/x". The user's default
    // has to come from the comment line inside the old block, or the clear would put back our own
    // alias.
    const auto second = render_profile_block(first, "", "sk-2", "y");
    EXPECT_EQ(second, "default_model = \"tarnlex/y\"\nfoo = 1\n\n[models.\"kimi-code/k3\"]\nprovider = \"managed:kimi-code\"\n\n" +
                          kOpen + "\n# tarnlex_prev_default_model = \"kimi-code/k3\"\n" + block_lines("y", "262144", "sk-2", ""));
    // The restored text equals the user's original, with the remembered line and the added blank
    // line both gone.
    EXPECT_EQ(strip_and_restore_default(second),
              "default_model = \"kimi-code/k3\"\nfoo = 1\n\n[models.\"kimi-code/k3\"]\nprovider = \"managed:kimi-code\"\n");
    // Without a default before the first apply, a clear removes the line.
    EXPECT_EQ(strip_and_restore_default(render_profile_block("", "", "k", "m")), "");
}

TEST(KimiConfigText, BlockWithoutClosingFenceStopsAtTheNextForeignTable) {
    // The fence is never closed. The provider and model tables carry our names and count as the
    // block, while "[mine]" does not and ends it. Reading on to the end of the file would lose the
    // user's table.
    const std::string text = "default_model = \"tarnlex/x\"\n" + kOpen + "\n[providers.\"tarnlex-kimi\"]\napi_key = \"k\"\n"
                             "[models.\"tarnlex/x\"]\nmodel = \"x\"\n[mine]\nkeep = true\n";
    auto [stripped, previous] = strip_managed_block(text);
    // Stripping alone leaves the default line as it is, even though it names our alias. Putting a
    // default back is the work of strip_and_restore_default.
    EXPECT_EQ(stripped, "default_model = \"tarnlex/x\"\n[mine]\nkeep = true");
    // The block has no remembered line, so there is no earlier default to report.
    EXPECT_FALSE(previous);
}

TEST(KimiConfigText, EscapesQuotesAndControlCharacters) {
    // The backslash already in the input is doubled, while those added by the other escapes are
    // not.
    EXPECT_EQ(toml_escape("a\"b\\c\td\ne\rf"), "a\\\"b\\\\c\\td\\ne\\rf");
    const auto text = render_profile_block("", "", "s\"k", "m");
    EXPECT_NE(text.find("api_key = \"s\\\"k\"\n"), std::string::npos);
}

TEST(KimiConfigText, DuplicateHeadersAreRefusedButArraysOfTablesMayRepeat) {
    // In TOML a double-bracket header adds an element to an array, so repeating it is legal.
    EXPECT_TRUE(check_duplicate_tables("[[hooks]]\na=1\n[[hooks]]\na=2\n"));
    // Headers are named in the order their first repeat appears: the third line repeats [b], the
    // fourth [a]. The fifth repeats [a] again without naming it twice. Spaces around a header are
    // ignored.
    const auto refused = check_duplicate_tables("[a]\n[b]\n [b] \n[a]\n[a]\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "生成的 config.toml 含重复表头 [b]、[a]，已中止写入以免破坏配置（原文件未改动）。这通常意味着模型别名与 Kimi CLI "
              "自己写的定义撞名，请换一个模型或反馈此问题。");
    // A user's own table under our alias collides with the block.
    const auto rendered = render_profile_block("[models.\"tarnlex/x\"]\nmodel = \"x\"\n", "", "k", "x");
    // Rendering itself does not refuse the collision, so this check has to run on the rendered
    // text before it is written.
    EXPECT_FALSE(check_duplicate_tables(rendered));
}

TEST(KimiConfigText, LineQueries) {
    // One text with several awkward forms: Windows line ends, no space before the equals sign,
    // single quotes, a table under a model, and a repeated header.
    const std::string text = "# c\r\ndefault_model= 'kimi-code/k2'\r\n[models.\"a\"]\n[models.\"a\".overrides]\n[models.\"b\"]\n"
                             "[models.\"a\"]\nbase_url = \"https://x\"\n";
    EXPECT_EQ(parse_default_model(text), "kimi-code/k2");
    // The overrides table is not a model of its own, and the repeated "a" is listed once, in
    // first-seen order.
    EXPECT_EQ(collect_model_sections(text), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(toml_text_value(text, "base_url"), "https://x");
    EXPECT_EQ(toml_text_value(text, "nothing"), "");
    EXPECT_FALSE(parse_default_model("[t]\ndefault_model = \"x\"\n")) << "only the top level counts";
    // The new line goes to the top, outside any table, and its quote is escaped. The key of the
    // same name under [t] is untouched, and the run of blank lines shrinks to one.
    EXPECT_EQ(set_default_model_text("a = 1\n\n\n[t]\ndefault_model = \"keep\"\n", "n\"ew"),
              "default_model = \"n\\\"ew\"\na = 1\n\n[t]\ndefault_model = \"keep\"\n");
}

TEST(KimiConfigText, DefaultModelRepairPrefersK3ThenKimiCodeThenFirst) {
    struct Case {
        std::string text;
        std::optional<std::string> chosen;
    };
    // The order of the sections matters just in the third case. A text without models, or one that
    // already has a default, is not repaired.
    for (const auto& c : std::vector<Case>{{"[models.\"x\"]\n[models.\"kimi-code/a\"]\n[models.\"kimi-code/k3\"]\n", "kimi-code/k3"},
                                           {"[models.\"x\"]\n[models.\"kimi-code/a\"]\n", "kimi-code/a"},
                                           {"[models.\"x\"]\n[models.\"y\"]\n", "x"},
                                           {"[other]\n", std::nullopt},
                                           {"default_model = \"d\"\n[models.\"x\"]\n", std::nullopt}}) {
        auto fixed = fix_default_model_text(c.text);
        EXPECT_EQ(fixed ? std::optional(fixed->second) : std::nullopt, c.chosen) << c.text;
        if (fixed) {
            // Reads the default back from the repaired text, so the line written must match the
            // name returned.
            EXPECT_EQ(parse_default_model(fixed->first), c.chosen);
        }
    }
}

TEST(KimiAuthStatus, Table) {
    struct Case {
        std::string text;
        bool credentials;
        std::string mode;
        bool needs_default;
    };
    // An api_key counts when it is not empty and stands under a provider, so the one at the top
    // level gives "none". Models without a default ask for one when there is a login. The same
    // text without a login does not.
    const std::vector<Case> cases = {
        {"", false, "none", false},
        {"", true, "oauth", false},
        {"[providers.\"p\"]\napi_key = \"\"\n", true, "oauth", false},
        {"[providers.\"p\"]\napi_key = \"sk\"\n", true, "api_key", false},
        {"api_key = \"sk\"\n", false, "none", false},
        {"[models.\"a\"]\n[models.\"b\"]\n", true, "oauth", true},
        {"[models.\"a\"]\n[models.\"b\"]\n", false, "none", false},
        {"default_model = \"a\"\n[models.\"a\"]\n", true, "oauth", false},
    };
    for (const auto& c : cases) {
        const auto s = auth_status_of(c.text, c.credentials);
        EXPECT_EQ(s.mode, c.mode) << c.text;
        EXPECT_EQ(s.needs_default_model, c.needs_default) << c.text;
        EXPECT_EQ(s.has_valid_auth, c.mode != "none") << c.text;
    }
    // The provider's name anywhere in the text is enough here, even as the value of an unrelated
    // key.
    EXPECT_TRUE(auth_status_of("x = \"managed:kimi-code\"", false).oauth_provider_configured);
}

}  // namespace
}  // namespace tarnlex::tool_config::kimi_code

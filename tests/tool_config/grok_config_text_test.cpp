// Grok's config.toml line editor: what stripping keeps and drops, and the exact block it writes.
#include <gtest/gtest.h>

#include "tool_config/grok/config_text.h"

namespace tarnlex::tool_config::grok::test {
namespace {

const std::string kOpen = "# >>> Tarnlex 托管区（Grok 档案）—— 由 Tarnlex 自动生成，请勿手改 >>>\n";
const std::string kClose = "# <<< Tarnlex 托管区结束 <<<\n";
// The full opening of the block: the fence line and two lines of notes. Tests compare it byte for
// byte, so a change of wording in the editor has to be made here too.
const std::string kHead = kOpen + "# 切换 Grok 档案时自动重写；改用官方账号会整段移除。\n"
                                  "# 手动修改会在下次切换档案时被覆盖——请在「设置 → Grok → API 配置」里改。\n";

TEST(GrokConfigText, StripKeepsEveryUserLineAndDropsManagedTables) {
    struct Case {
        const char* what;
        std::string in, out;
    };
    // A skip starts at an [endpoints] or model header and runs to the next table that is not
    // managed. In the sixth case [endpoints] starts one, the block inside it is removed, and
    // "stray = 1" is still dropped because only [keep] ends the skip.
    const std::vector<Case> cases = {
        {"a top-level setting survives, [endpoints] goes with its blank line",
         "theme = \"dark\"\n\n[endpoints]\nmodels_base_url = \"x\"\n\n[ui]\nfont = 1\n",
         "theme = \"dark\"\n\n[ui]\nfont = 1\n"},
        {"a block between two user tables",
         "[a]\nx = 1\n\n" + kHead + "\n[endpoints]\nmodels_base_url = \"b\"\n" + kClose + "[b]\ny = 2\n",
         "[a]\nx = 1\n\n[b]\ny = 2\n"},
        {"model tables outside the block, quoted or bare, and an array of tables ending a skip",
         "[model.\"g\"]\napi_key = \"k\"\n[ model ]\nz = 1\n[[servers]]\nname = \"s\"\n[model.x.y]\nq = 1\n",
         "[[servers]]\nname = \"s\"\n"},
        {"CRLF line ends come back as LF", "a = 1\r\n\r\n[t]\r\nb = 2\r\n", "a = 1\n\n[t]\nb = 2\n"},
        {"trailing empty lines collapse to one line feed", "a = 1\n\n\n\n", "a = 1\n"},
        {"a block does not end a skip that began before it",
         "[endpoints]\nu = 1\n" + kHead + kClose + "stray = 1\n[keep]\n", "[keep]\n"},
        {"an indented fence still opens the block", "  " + kOpen + "x = 1\n" + kClose + "y = 2\n", "y = 2\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_managed_block(c.in), c.out) << c.what;
}

TEST(GrokConfigText, RenderWritesTheBlockLast) {
    // The second name holds a quote, so it needs escaping inside the table header.
    const std::vector<std::string> models{"grok-4.6", "m\"1"};
    const std::string block = kHead +
                              "\n[endpoints]\nmodels_base_url = \"https://e.example/v1\"\n"
                              "\n[model.\"grok-4.6\"]\napi_key = \"k\\\"ey\\\\\"\n"
                              "\n[model.\"m\\\"1\"]\napi_key = \"k\\\"ey\\\\\"\n" +
                              kClose;
    EXPECT_EQ(render_profile_block("", "https://e.example/v1", "k\"ey\\", models), block);
    // The user's text lacks a line feed; it gains one, plus a blank line before the block.
    EXPECT_EQ(render_profile_block("a = 1", "https://e.example/v1", "k\"ey\\", models), "a = 1\n\n" + block);
    // Rendering over an older block replaces it, keeping the user's lines once.
    const auto once = render_profile_block("a = 1\n", "https://old/v1", "old", {"x"});
    // Nothing of the old address, key or model "x" may remain.
    EXPECT_EQ(render_profile_block(once, "https://e.example/v1", "k\"ey\\", models), "a = 1\n\n" + block);
}

TEST(GrokConfigText, EndpointValidation) {
    // Outer spaces go first, then the trailing slashes. By the same steps " // " shrinks to
    // nothing and is refused as empty.
    EXPECT_EQ(validate_endpoint("  https://e.example/v1///  ", "k").value(), "https://e.example/v1");
    EXPECT_EQ(validate_endpoint(" // ", "k").error(), "端点地址不能为空");
    EXPECT_EQ(validate_endpoint("https://e", " \t").error(), "API 密钥不能为空");
}

}  // namespace
}  // namespace tarnlex::tool_config::grok::test

// Command lines, environments and lines written to a chat child; user content checks.
#include <gtest/gtest.h>

#include <algorithm>

#include "headless/launch.h"
#include "headless/wire.h"
#include "support/temp_dir.h"

namespace {

using namespace tarnlex::headless;
using tarnlex::testing::TempDir;
using Args = std::vector<std::string>;

const Args kBase = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};

Args with(Args tail) {
    Args a = kBase;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

TEST(ChatLaunch, ArgumentsFollowTheOptions) {
    struct Case {
        const char* name;
        ClaudeLaunchOptions options;
        Args expected;
    };
    std::vector<Case> cases = {
        {"all flags", {{"--x"}, std::nullopt, "M", std::nullopt, true, true, true},
         with({"--include-partial-messages", "--dangerously-skip-permissions", "--prompt-suggestions", "true", "--model", "M", "--x"})},
        {"blank model, resume kept untrimmed", {{}, " r1 ", "   ", std::nullopt, false, false, false}, with({"--resume", " r1 "})},
        {"model untrimmed", {{}, "  ", " m ", std::nullopt, false, false, false}, with({"--model", " m "})},
    };
    for (const auto& c : cases) EXPECT_EQ(launch_arguments(c.options), c.expected) << c.name;
}

TEST(ChatLaunch, EnvironmentDropsOwnVariablesAndKeepsTheRest) {
    LaunchInputs in;
    in.executable = "/opt/claude";
    in.session_key = "chat-1";
    in.cwd = "/tmp";
    in.claude_config_dir = "/inst/.claude";
    in.proxy_env = {{"HTTPS_PROXY", "http://user:secret@proxy:8080"}, {"NO_PROXY", "localhost,127.0.0.1"}};
    struct Case {
        const char* name;
        tarnlex::core::EnvMap inherited;
        bool removes_supervised;
        std::optional<std::string> config_dir;
    };
    std::vector<Case> cases = {
        {"own variables removed, config dir absent", {{"TARNLEX_SUPERVISED", "1"}, {"tarnlex_x", "1"}, {"HOME", "/h"}}, true, std::nullopt},
        {"config dir replaced when the application has one", {{"CLAUDE_CONFIG_DIR", "/other"}}, false, "/inst/.claude"},
    };
    for (const auto& c : cases) {
        in.inherited = c.inherited;
        auto cmd = launch_command(in, {});
        auto removed = [&](const std::string& n) { return std::ranges::count(cmd.env_remove, n) > 0; };
        EXPECT_EQ(removed("TARNLEX_SUPERVISED"), c.removes_supervised) << c.name;
        EXPECT_FALSE(removed("tarnlex_x")) << c.name;
        EXPECT_FALSE(removed("TARNLEX_SESSION_ID")) << c.name;
        EXPECT_EQ(cmd.env.at("TARNLEX_SESSION_ID"), "chat-1") << c.name;
        EXPECT_EQ(cmd.env.contains("CLAUDE_CONFIG_DIR") ? std::optional(cmd.env.at("CLAUDE_CONFIG_DIR")) : std::nullopt,
                  c.config_dir) << c.name;
        EXPECT_EQ(cmd.env.at("HTTPS_PROXY"), "http://user:secret@proxy:8080") << c.name;
        EXPECT_EQ(cmd.program, "/opt/claude");
        EXPECT_EQ(cmd.cwd, std::filesystem::path("/tmp"));
    }
}

TEST(ChatLaunch, FingerprintIsSortedAndHidesTheProxyLogin) {
    EXPECT_EQ(proxy_fingerprint({}), "");
    EXPECT_EQ(proxy_fingerprint({{"HTTP_PROXY", "p"}, {"HTTPS_PROXY", "h"}}), "HTTPS_PROXY=h;HTTP_PROXY=p");
    auto masked = proxy_fingerprint({{"HTTPS_PROXY", "http://user:secret@proxy:8080"}, {"NO_PROXY", "a,b"}});
    EXPECT_EQ(masked.find("secret"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("user"), std::string::npos) << masked;
    EXPECT_NE(masked.find("proxy:8080"), std::string::npos) << masked;
    EXPECT_NE(masked.find(";NO_PROXY=a,b"), std::string::npos) << masked;
}

TEST(ChatWire, ControlRequestLineIsCompactAndSorted) {
    EXPECT_EQ(write_control_request("R", "set_model", {{"model", "x"}}),
              "{\"request\":{\"model\":\"x\",\"subtype\":\"set_model\"},\"request_id\":\"R\",\"type\":\"control_request\"}\n");
    auto id = request_id("ctl-");
    EXPECT_EQ(id.size(), 4u + 36u);
    EXPECT_EQ(id[4 + 14], '4');
}

TEST(ChatWire, ContentPartsAreCheckedBeforeSending) {
    TempDir dir;
    auto file = [&](const std::string& name, std::string bytes) {
        tarnlex::testing::write_file(dir / name, bytes);
        return (dir / name).string();
    };
    const std::string png_magic("\x89PNG\r\n\x1a\n", 8);
    auto png_at_limit = file("limit.png", png_magic + std::string(5'242'880 - 8, 'a'));
    auto png_over = file("over.png", png_magic + std::string(5'242'880 - 7, 'a'));
    auto webp = file("w.webp", "RIFF1234WEBP");
    auto webp_short = file("s.webp", "RIFF1234WEB");
    auto empty = file("empty.png", "");
    using K = UserContentPart::Kind;
    struct Case {
        const char* name;
        std::vector<UserContentPart> parts;
        std::string error;      // empty: accepted
        std::string media;      // of the image block, when accepted with one
    };
    std::vector<Case> cases = {
        {"png at the limit", {{K::ImagePath, "", png_at_limit}}, "", "image/png"},
        {"one byte over", {{K::ImagePath, "", png_over}}, "图片 " + png_over + " 有 5.0 MB，超过单图上限 5 MB", ""},
        {"webp of 12 bytes", {{K::ImagePath, "", webp}}, "", "image/webp"},
        {"webp of 11 bytes", {{K::ImagePath, "", webp_short}}, webp_short + " 不是 Claude 认的图片格式（只支持 png / jpeg / gif / webp）", ""},
        {"empty text and empty image", {{K::Text, "", ""}, {K::ImagePath, "", empty}}, empty + " 不是 Claude 认的图片格式（只支持 png / jpeg / gif / webp）", ""},
        {"only empty text", {{K::Text, "", ""}}, "消息内容不能为空", ""},
        {"missing file", {{K::ImagePath, "", (dir / "none.png").string()}}, "读不到图片 " + (dir / "none.png").string() + "：", ""},
        {"blank text is sent", {{K::Text, " ", ""}}, "", ""},
    };
    for (const auto& c : cases) {
        auto blocks = encode_content_parts(c.parts);
        if (c.error.empty()) {
            ASSERT_TRUE(blocks.has_value()) << c.name << ": " << blocks.error();
            if (!c.media.empty()) {
                EXPECT_EQ((*blocks)[0]["source"]["media_type"], c.media) << c.name;
            }
        } else {
            ASSERT_FALSE(blocks.has_value()) << c.name;
            EXPECT_TRUE(blocks.error().starts_with(c.error)) << c.name << ": " << blocks.error();
        }
    }
    EXPECT_EQ(user_message_line(nlohmann::json::array({{{"type", "text"}, {"text", "hi"}}})),
              "{\"message\":{\"content\":[{\"text\":\"hi\",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"user\"}\n");
}

TEST(ChatWire, PermissionModeIsOneOfTwo) {
    EXPECT_EQ(permission_mode_arg("  default "), "default");
    EXPECT_EQ(permission_mode_arg("bypassPermissions"), "bypassPermissions");
    EXPECT_EQ(permission_mode_arg("plan"), std::nullopt);
    EXPECT_EQ(permission_mode_arg("Default"), std::nullopt);
}

}  // namespace

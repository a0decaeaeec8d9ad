// The tray's texts in both languages, the slot texts with their cuts, and the status dot.
#include <gtest/gtest.h>

#include "core/text.h"
#include "tray/icons.h"
#include "tray/labels.h"

using namespace tarnlex;
using namespace tarnlex::tray;

namespace {

// A language counts as Chinese when it starts with "zh" in either case, with no separator needed
// ("zhuyin"); the other values here, the empty one included, give English. A key without a text
// comes back unchanged.
TEST(TrayLabels, LanguageByPrefix) {
    for (const char* zh : {"zh-CN", "zh", "ZH-tw", "zhuyin"}) EXPECT_EQ(label("quit", zh), "退出") << zh;
    for (const char* en : {"en-US", "ja", ""}) EXPECT_EQ(label("quit", en), "Quit") << en;
    EXPECT_EQ(label("not_installed_suffix", "en"), " (not installed)");
    EXPECT_EQ(label("not_installed_suffix", "zh"), "（未安装）");
    EXPECT_EQ(label("no_such_key", "zh"), "no_such_key");
    EXPECT_EQ(provider_display_names("kimi-code"), "Kimi Code");
    EXPECT_EQ(provider_display_names("cursor"), "Unknown");
    EXPECT_EQ(menu_title("6.0.3", std::nullopt, "zh-CN"), "Tarnlex v6.0.3");
    EXPECT_EQ(menu_title("6.0.3", 2u, "zh-CN"), "Tarnlex v6.0.3 · 实例 2");
    EXPECT_EQ(menu_title("6.0.3", 2u, "en"), "Tarnlex v6.0.3 · Instance 2");
    // tooltip_text takes no language; both forms are Chinese.
    EXPECT_EQ(tooltip_text(std::nullopt), "Tarnlex [主实例]");
    EXPECT_EQ(tooltip_text(3u), "Tarnlex [实例 3]");
}

TEST(TrayLabels, SessionSlotTexts) {
    std::string t36, t37;
    for (int i = 0; i < 36; ++i) t36 += "标";
    t37 = t36 + "题";
    EXPECT_EQ(session_slot_text(t36), t36);
    // 37 characters are one over the limit: 35 stay and the ellipsis makes 36. The count is in
    // characters, not bytes, since each 标 takes three bytes in UTF-8.
    std::string cut = session_slot_text(t37);
    EXPECT_EQ(core::utf8_length(cut), 36u);
    EXPECT_TRUE(cut.ends_with("…"));
    // Unicode white space, not only ASCII, is trimmed; nothing left is "(untitled)".
    EXPECT_EQ(session_slot_text("\u3000 修复\u00a0"), "修复");
    EXPECT_EQ(session_slot_text(" \u2003 "), "(untitled)");
}

TEST(TrayLabels, ProjectSlotTexts) {
    struct Case {
        const char* path;
        const char* name;
        const char* text;
    };
    // The hint is the last segment of what stands before the final separator. A trailing slash
    // therefore yields the project's own folder: "/home/u/work/app/" leaves "/home/u/work/app" and
    // shows "app". Without a separator there is no hint.
    for (const auto& c : std::vector<Case>{
             {"D:\\code\\app", "app", "app  ·  …/code"},
             {"D:/code/app", "app", "app  ·  …/code"},
             {"/home/u/work/app/", "app", "app  ·  …/app"},
             {"app", "app", "app"},
             {"/app", "app", "app"},   // the parent is empty
         })
        EXPECT_EQ(project_slot_text(c.name, c.path), c.text) << c.path;
    std::string name(39, 'n');   // with "  ·  …/" (7) and "ab" the text has 48 characters
    EXPECT_EQ(core::utf8_length(project_slot_text(name, "/x/ab/p")), 48u);
    // One more character makes 40 + 7 + 2 = 49, so 47 stay before the ellipsis.
    std::string longer = project_slot_text(name + "n", "/x/ab/p");
    EXPECT_EQ(core::utf8_length(longer), 48u);
    EXPECT_TRUE(longer.ends_with("…"));
}

TEST(TrayIcons, StatusDotChangesOnlyTheDisc) {
    const auto& base = tray_image();
    ASSERT_EQ(base.pixels.size(), 4096u);
    EXPECT_EQ(icon_with_status_dot(false).pixels, base.pixels);
    auto running = icon_with_status_dot(true);
    int changed_outside = 0, disc = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // Row by row, four bytes a pixel: x = 25, y = 25 starts at (25 * 32 + 25) * 4 = 3300.
            std::size_t i = (static_cast<std::size_t>(y) * 32 + x) * 4;
            float dx = x - 25.5f, dy = y - 25.5f;
            // A circle of radius 5 centred between pixels 25 and 26. The corner (21, 21) gives
            // 20.25 + 20.25 = 40.5 and is outside; 80 of the 100 pixels in the box are inside.
            bool in = x >= 21 && x <= 30 && y >= 21 && y <= 30 && dx * dx + dy * dy <= 25.0f;
            bool same = std::equal(base.pixels.begin() + i, base.pixels.begin() + i + 4, running.pixels.begin() + i);
            if (in) {
                ++disc;
                EXPECT_EQ(running.pixels[i + 1], 0xC8);
                EXPECT_EQ(running.pixels[i + 3], 0xFF);
            } else if (!same) {
                ++changed_outside;
            }
        }
    EXPECT_GT(disc, 60);
    EXPECT_EQ(changed_outside, 0);
    EXPECT_EQ(menu_icon(MenuIcon::Power).pixels.size(), 1024u);
}

}  // namespace

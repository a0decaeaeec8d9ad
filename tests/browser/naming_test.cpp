// Labels, route folders, string literals and failure kinds.
#include <gtest/gtest.h>

#include "browser/errors.h"
#include "browser/js_literal.h"
#include "browser/labels.h"
#include "browser/limits.h"
#include "browser/route_plan.h"
#include "browser/routes.h"

namespace tarnlex::browser {
namespace {

// A guard returns the refusal text, or nullopt to admit, hence the negation in the checks.
// embed-foo passes both guards and extbrowser-x only the preview one. Case counts, so Embed-1
// fails both.
TEST(BrowserLabels, GuardsAdmitByPlainPrefix) {
    struct Case {
        std::string label;
        bool preview, embed;
    };
    for (const auto& c : std::vector<Case>{{"embed-foo", true, true},
                                            {"extbrowser-x", true, false},
                                            {"Embed-1", false, false},
                                            {"preview-ext-main", false, false},
                                            {"", false, false}}) {
        EXPECT_EQ(!check_preview_label(c.label).has_value(), c.preview) << c.label;
        EXPECT_EQ(!check_embed_label(c.label).has_value(), c.embed) << c.label;
    }
    EXPECT_EQ(*check_embed_label("main"), "拒绝操作非嵌入面板: main（只允许 embed-* 前缀）");
    EXPECT_EQ(*check_preview_label("main"), "拒绝操作非预览窗/面板: main（只允许 extbrowser-* 或 embed-* 前缀）");
}

TEST(BrowserLabels, ForcedLabelsMustBeSafeFileNames) {
    // A label also names a download folder, so a slash, dot, space or letter outside ASCII is
    // refused, as is a bare embed- with nothing after it.
    for (std::string ok : {"embed-a", "embed-Tab_2-x", "embed-ext-7"}) EXPECT_FALSE(check_forced_label(ok)) << ok;
    for (std::string bad : {"embed-", "embed-../x", "embed-a/b", "embed-a b", "embed-ü", "tab-1", "embed-a.png"})
        EXPECT_TRUE(check_forced_label(bad)) << bad;
}

TEST(BrowserPorts, FolderPlan) {
    struct Case {
        std::uint16_t instance;
        Route route;
        std::string folder;
    };
    // Instance 0 adds nothing to the name, and the other instances append their number last, after
    // a tunnel's own: tunnel 3 in instance 2 gives preview-cdp-embed-tunnel-3-2.
    for (const auto& c : std::vector<Case>{
             {0, {RouteKind::Direct}, "preview-cdp-embed"},
             {0, {RouteKind::Proxy}, "preview-cdp-embed-proxy"},
             {0, {RouteKind::Tunnel, 2}, "preview-cdp-embed-tunnel-2"},
             {0, {RouteKind::Preview}, "preview-cdp-urlhover"},
             {2, {RouteKind::Preview}, "preview-cdp-urlhover-2"},
             {2, {RouteKind::Direct}, "preview-cdp-embed-2"},
             {2, {RouteKind::Proxy}, "preview-cdp-embed-proxy-2"},
             {2, {RouteKind::Tunnel, 3}, "preview-cdp-embed-tunnel-3-2"},
             {3, {RouteKind::Direct}, "preview-cdp-embed-3"},
         }) {
        EXPECT_EQ(route_folder(c.route, c.instance), c.folder);
    }
}

// Three decorations are cut: a product name up to the slash, a package epoch up to the colon and a
// revision from the dash on. 1:120.0.1-2 thus becomes 120.0.1.
TEST(BrowserPorts, ChromiumVersionsCompareWithoutPackageDecorations) {
    EXPECT_EQ(chromium_version_core("HeadlessChrome/156.0.8078.149"), "156.0.8078.149");
    EXPECT_EQ(chromium_version_core("Chrome/156.0.8078.149"), "156.0.8078.149");
    EXPECT_EQ(chromium_version_core("156.0.8078.149-1~deb12u1"), "156.0.8078.149");
    EXPECT_EQ(chromium_version_core("1:120.0.1-2"), "120.0.1");
}

// The literal stands in single quotes, so those, backslashes and line breaks are escaped while
// double quotes and tabs stay. U+2028 and U+2029 are escaped too, since older JavaScript treats
// them as line ends. The inputs hold the real characters, the raw strings their backslash form.
TEST(BrowserScripts, StringLiteralEscapesWhatEndsOrBreaksALiteral) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"", "''"},
                                            {"it's", R"('it\'s')"},
                                            {"say \"hi\"\t", "'say \"hi\"\t'"},
                                            {"a\\b", R"('a\\b')"},
                                            {"l1\nl2\r", R"('l1\nl2\r')"},
                                            {"x\u2028y\u2029z", R"('x\u2028y\u2029z')"},
                                            {"中文", "'中文'"}})
        EXPECT_EQ(js_string_literal(c.in), c.out) << c.in;
}

// A tag counts only at the very start and only when its kind is known; spaces after it are
// dropped. Otherwise the kind is error and the text stays whole, tag included.
TEST(BrowserErrors, SplitsOnlyKnownLeadingTags) {
    struct Case {
        std::string text, kind, message;
    };
    for (const auto& c : std::vector<Case>{{"[timeout] CDP x 超时", "timeout", "CDP x 超时"},
                                            {"[notfound]no space", "notfound", "no space"},
                                            {"[unsupported]  two", "unsupported", "two"},
                                            {"[weird] thing", "error", "[weird] thing"},
                                            {" [error] lead", "error", " [error] lead"},
                                            {"[error] own", "error", "own"},
                                            {"plain", "error", "plain"}}) {
        auto s = split_error_kind(c.text);
        EXPECT_EQ(s.kind, c.kind) << c.text;
        EXPECT_EQ(s.message, c.message) << c.text;
    }
}

TEST(BrowserErrors, RingKeepsNewestFiftyAndCutsLongMessagesByCharacter) {
    // Fifty-one entries in a ring of fifty push out label 1, along with whatever earlier calls in
    // this process had left, so the front is 2.
    for (int i = 1; i <= 51; ++i) record_tool_failure("tool", std::to_string(i), "error", "m");
    auto ring = recent_failures();
    ASSERT_EQ(ring.size(), limits::kFailureRingEntries);
    EXPECT_EQ(ring.front().label, "2");
    EXPECT_EQ(ring.back().label, "51");

    std::string exact, longer;
    // This character takes three bytes in UTF-8, so exact is 600 bytes but 200 characters and is
    // kept whole. The added x makes 201, and the ring stores the first 200 and an ellipsis.
    for (int i = 0; i < 200; ++i) exact += "错";
    longer = exact + "x";
    record_tool_failure("t", std::nullopt, "error", exact);
    record_tool_failure("t", std::nullopt, "error", longer);
    ring = recent_failures();
    EXPECT_EQ(ring[ring.size() - 2].message, exact);
    EXPECT_EQ(ring.back().message, exact + "…");

    // The leading tag is split off the error before storing, so "[denied] no" becomes kind denied
    // and message no.
    Fallible<int> failed = std::unexpected(std::string("[denied] no"));
    record_if_error("browser_screenshot", std::string("embed-1"), failed);
    ring = recent_failures();
    EXPECT_EQ(ring.back().tool, "browser_screenshot");
    EXPECT_EQ(ring.back().kind, "denied");
    EXPECT_EQ(ring.back().message, "no");
}

}  // namespace
}  // namespace tarnlex::browser

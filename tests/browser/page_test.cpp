// Evaluation, screenshots, the return channel and the diagnostics probe on real tab pages.
#include <gtest/gtest.h>

#include <fstream>

#include "browser/chromium_fixture.h"
#include "browser/errors.h"
#include "browser/fake_surfaces.h"
#include "browser/limits.h"
#include "browser/page.h"
#include "browser/tabs.h"
#include "diagnostics/report.h"
#include "support/http_stub.h"
#include "support/temp_dir.h"

namespace tarnlex::browser {
namespace {

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& path) {
    // The 24 bytes reach exactly to the end of the height field. A file that cannot be opened
    // leaves head all NUL, so the check on "PNG" fails and the size comes back as 0×0.
    std::ifstream in(path, std::ios::binary);
    std::string head(24, '\0');
    in.read(head.data(), 24);
    // PNG numbers are big-endian. Each byte goes through uint8_t first, since a signed char of
    // 0x80 or more would otherwise spread its sign over the higher bytes. Bytes 00 00 13 88 give
    // 5000.
    auto be32 = [&](int at) {
        return (std::uint32_t(std::uint8_t(head[at])) << 24) | (std::uint32_t(std::uint8_t(head[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(head[at + 2])) << 8) | std::uint32_t(std::uint8_t(head[at + 3]));
    };
    EXPECT_EQ(head.substr(1, 3), "PNG") << path;
    // The signature takes 8 bytes and the first chunk's length and type 4 each, so the width
    // starts at 16 and the height at 20.
    return {be32(16), be32(20)};
}

// The sizes are used by the screenshot test: 5000px is taller than the view, #box must come out as
// a 40×30 picture, and #gone exists but has no size.
constexpr const char* kTall =
    "<html><body style='margin:0'><div style='width:800px;height:5000px;background:#39c'></div>"
    "<span id=gone style='display:none'>x</span><b id=box style='display:inline-block;width:40px;height:30px'>b</b>"
    "</body></html>";

// A document long enough that parsing it takes the browser a while after it committed.
std::string long_document() {
    // #last comes after all 10,000 rows, so finding it in the page shows that the parser got to
    // the end.
    std::string body = "<html><body>";
    for (int i = 0; i < 10'000; ++i) body += "<div class=row>row " + std::to_string(i) + "</div>";
    return body + "<p id=last>end</p></body></html>";
}

class BrowserPages : public testing::ChromiumTest {
protected:
    void SetUp() override {
        ChromiumTest::SetUp();
        // A skip inside the base SetUp only returns from that function, so it has to be asked for
        // here before tabs are set up without a browser.
        if (IsSkipped()) return;
        set_tab_surfaces(std::make_shared<testing::FakeSurfaces>());
        install_tab_handlers();
        set_screenshot_root(cache.path());
    }
    void TearDown() override {
        // Tabs close while the fake surfaces are still installed. GoogleTest runs this after a
        // skipped SetUp too.
        for (const auto& t : collect_tabs().tabs) (void)close_tab(t.childLabel, false);
        set_tab_surfaces(nullptr);
        ChromiumTest::TearDown();
    }
    // The label is forced so that tests can name the tab and its files beforehand. It is returned
    // even when adding failed, which is recorded as a non-fatal failure.
    std::string open(const std::string& url, const std::string& label) {
        auto added = add_tab({.url = url, .forceChildLabel = label});
        EXPECT_TRUE(added) << added.error();
        return label;
    }
    testing::TempDir cache;
    testing::HttpStub site{[](const testing::StubRequest& r) {
        // Built on the first request and kept, so later requests do not assemble the rows again.
        // Targets not listed below get the plain page; /freeze never leaves its script, so its
        // renderer cannot answer an evaluation.
        static const std::string long_body = long_document();
        std::string body = r.target == "/tall"     ? kTall
                           : r.target == "/long"   ? long_body
                           : r.target == "/freeze" ? "<p>frozen</p><script>for(;;){}</script>"
                                                   : "<p>plain</p>";
        return testing::StubResponse{200, body, {{"Content-Type", "text/html"}}};
    }};
};

TEST_F(BrowserPages, EvaluationReturnsSettledValuesAndPageErrors) {
    auto label = open(site.base_url() + "/plain", "embed-eval");
    struct Case {
        std::string expression, result;
    };
    // Results are compared as text, so key order counts: the promise gives {b, a} and the answer
    // has a before b. It also shows that promises are awaited and that undefined becomes null.
    for (const auto& c : std::vector<Case>{{"1+1", R"({"ok":true,"value":2})"},
                                            {"undefined", R"({"ok":true,"value":null})"},
                                            {"new Promise(r => setTimeout(() => r({b:1,a:'x'}), 10))", R"({"ok":true,"value":{"a":"x","b":1}})"}}) {
        auto r = eval_result(label, c.expression);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.result) << c.expression;
    }
    auto rejected = eval_result(label, "Promise.reject(new Error('no'))");
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(rejected.error().starts_with("页面求值异常: ")) << rejected.error();
    // Two different refusals: "main" has neither of the allowed prefixes, while "embed-none" has
    // one but names no tab.
    EXPECT_EQ(eval_result("main", "1").error(), "拒绝操作非预览窗/面板: main（只允许 extbrowser-* 或 embed-* 前缀）");
    EXPECT_EQ(eval_result("embed-none", "1").error(), "嵌入面板不存在: embed-none");
}

TEST_F(BrowserPages, ATabIsHandedOverWithItsFirstDocumentParsed) {
    // Asked at once, the page answers from the whole document, not from one just committed.
    for (const auto& [path, label] : {std::pair{"/long", "embed-long"}, {"/tall", "embed-tall"}}) {
        open(site.base_url() + path, label);
        // The path chooses which element must exist, the one after the tall or long content, so
        // one expression serves both pages.
        auto state = cdp_evaluate(label, "[document.readyState !== 'loading', !!document.documentElement, "
                                         "!!document.getElementById(location.pathname === '/long' ? 'last' : 'box')]");
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(*state, nlohmann::json::parse("[true,true,true]")) << path;
    }
}

TEST_F(BrowserPages, ScreenshotsOfViewPageAndElement) {
    auto label = open(site.base_url() + "/tall", "embed-shot");
    // The page's content is 800px wide, but the view may be wider, and a full-page picture takes
    // the larger of the two.
    auto width = cdp_evaluate(label, "Math.max(800, document.documentElement.clientWidth)");
    ASSERT_TRUE(width) << width.error();
    auto height = cdp_evaluate(label, "document.documentElement.scrollHeight");
    ASSERT_TRUE(height) << height.error();
    ASSERT_GE(height->get<std::uint32_t>(), 5000u);

    // A page screenshot removes week-old PNGs only; other names and cases stay.
    auto folder = cache.path() / "preview-screenshots";
    std::filesystem::create_directories(folder);
    // An hour past the age limit, on the file clock that last_write_time expects, so the files are
    // clearly too old however long the test takes.
    auto old_time = std::filesystem::file_time_type::clock::now() - limits::kScreenshotMaxAge - std::chrono::hours(1);
    for (std::string name : {"old.png", "OLD.PNG", "old.jpg", "fresh.png"}) {
        testing::write_file(folder / name, "x");
        if (name != "fresh.png") std::filesystem::last_write_time(folder / name, old_time);
    }

    auto view = screenshot(label, false);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(*view, (folder / "embed-shot.png").string());
    EXPECT_FALSE(std::filesystem::exists(folder / "old.png"));
    for (std::string kept : {"OLD.PNG", "old.jpg", "fresh.png"}) EXPECT_TRUE(std::filesystem::exists(folder / kept)) << kept;
    auto [vw, vh] = png_size(*view);
    // The view's height depends on the browser window, so the test only asks that it be less than
    // the whole page's.
    EXPECT_LT(vh, 5000u);

    auto full = screenshot(label, true);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full, *view);  // one file per label, replaced
    auto [fw, fh] = png_size(*full);
    EXPECT_EQ(fw, width->get<std::uint32_t>());
    EXPECT_EQ(fh, height->get<std::uint32_t>());
    (void)vw;

    auto element = screenshot_element(label, "#box");
    ASSERT_TRUE(element) << element.error();
    // The element's picture has its own suffix and does not replace the tab's page picture.
    EXPECT_EQ(*element, (folder / "embed-shot-element.png").string());
    EXPECT_EQ(png_size(*element), (std::pair<std::uint32_t, std::uint32_t>{40, 30}));
    // A selector that matches an element without size is an error; one that matches nothing is
    // reported as not found.
    EXPECT_EQ(screenshot_element(label, "#gone").error(), "[error] 元素尺寸为 0（不可见?）: #gone");
    EXPECT_EQ(screenshot_element(label, "#nothing").error(), "[notfound] 未找到元素: #nothing");
}

TEST_F(BrowserPages, ReturnChannelTakesTabsAndFourMebibytesExactly) {
    // The limit is inclusive: 4194304 bytes pass and one more is refused. No tab is opened here,
    // so the channel goes by the label's form and not by a live tab.
    std::string payload(limits::kReportPayloadBytes, 'x');
    EXPECT_TRUE(driver_report("embed-1", payload));
    payload.push_back('x');
    EXPECT_EQ(driver_report("embed-1", payload).error(), "回传内容过大（4194305 字节，上限 4194304）");
    // This prefix is allowed for evaluation but not for the return channel.
    EXPECT_EQ(driver_report("extbrowser-x", "{}").error(), "仅嵌入面板可使用回传通道");
}

// The self-check as the diagnostics report runs it on real panels: healthy ones answer 2; a frozen
// one costs the probe's limit, and once the shared budget is spent the rest are not probed.
TEST_F(BrowserPages, DiagnosticsStopProbingWhenAFrozenTabSpentTheBudget) {
    // Binds a time limit into the one-argument probe that probe_panels takes, so the healthy run
    // can use the real limit and the frozen run a short one.
    const auto probe = [](std::chrono::milliseconds limit) {
        return [limit](const std::string& label) { return probe_panel(label, limit); };
    };
    const auto now = [] { return std::chrono::steady_clock::now(); };
    open(site.base_url() + "/plain", "embed-b-live");
    open(site.base_url() + "/plain", "embed-c-live");
    auto healthy = diagnostics::probe_panels(embed_panel_labels(), probe(limits::kProbeLimit), now);
    ASSERT_EQ(healthy.size(), 2u);
    for (const auto& p : healthy) {
        EXPECT_TRUE(p.probed && p.eval_roundtrip_ok) << p.label << ": " << p.eval_error.value_or("");
        EXPECT_FALSE(p.eval_error);
    }
    // The frozen page is on another origin, so it freezes its own renderer only.
    open("http://localhost:" + std::to_string(site.port()) + "/freeze", "embed-a-frozen");
    // After the first probe the clock has passed the budget's end.
    const auto start = std::chrono::steady_clock::now();
    // Kept outside the retry so that the checks below see the report of the attempt that
    // succeeded.
    std::vector<diagnostics::PanelProbe> report;
    // The tab is added before its page has loaded and begun its loop: until then it answers.
    ASSERT_TRUE(eventually([&] {
        // Counted afresh in each attempt. Reads 1 and 2 of the clock give start, and from the
        // third on it stands 11 seconds later, so the first panel is probed and the others find
        // the budget spent without any real waiting.
        int reads = 0;
        report = diagnostics::probe_panels(embed_panel_labels(), probe(std::chrono::milliseconds(300)),
                                           [&] { return start + (reads++ < 2 ? std::chrono::seconds(0) : std::chrono::seconds(11)); });
        return report.size() == 3u && !report[0].eval_roundtrip_ok;
    }));
    // Opened last but reported first. The test needs this order, since the frozen panel has to be
    // probed before the live ones.
    EXPECT_EQ(report[0].label, "embed-a-frozen");
    EXPECT_TRUE(report[0].probed);
    EXPECT_EQ(report[0].eval_error, "[timeout] 自检求值超时（300ms）");
    // These panels are live, so only the spent budget can explain the missing probe; the reason is
    // still given in eval_error.
    for (int i : {1, 2}) {
        EXPECT_FALSE(report[i].probed);
        EXPECT_EQ(report[i].eval_error, "未探测：自检总预算已用尽（多半是前面的面板卡住了）");
    }
    EXPECT_EQ(capabilities()["backend"], "cdp");
}

}  // namespace
}  // namespace tarnlex::browser

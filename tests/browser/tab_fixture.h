#pragma once
// Tabs on headless Chromium for the page automation tests: the fake host surfaces, the tab
// handlers, a page opened under a chosen label and loaded before the test goes on.
#include "browser/chromium_fixture.h"
#include "browser/fake_surfaces.h"
#include "browser/keyboard.h"
#include "browser/tabs.h"

namespace tarnlex::testing {

class TabsTest : public ChromiumTest {
protected:
    void SetUp() override {
        ChromiumTest::SetUp();
        if (IsSkipped()) return;
        browser::set_tab_surfaces(std::make_shared<FakeSurfaces>());
        browser::install_tab_handlers();
    }
    void TearDown() override {
        for (const auto& t : browser::collect_tabs().tabs) (void)browser::close_tab(t.childLabel, false);
        browser::set_tab_surfaces(nullptr);
        ChromiumTest::TearDown();
    }
    // Opens the URL in a new tab and waits until its document has loaded.
    std::string open(const std::string& url, const std::string& label) {
        auto added = browser::add_tab({.url = url, .forceChildLabel = label});
        EXPECT_TRUE(added) << added.error();
        loaded(label, url);
        return label;
    }
    // Waits until the tab shows the URL (not the blank page before it) and has loaded it.
    void loaded(const std::string& label, const std::string& url) {
        auto there = browser::wait_for(label, {.url_contains = url, .timeout_ms = kPageWaitMs});
        EXPECT_TRUE(there) << there.error();
        auto done = browser::wait_for(label, {.timeout_ms = kPageWaitMs});
        EXPECT_TRUE(done) << done.error();
    }
};

}  // namespace tarnlex::testing

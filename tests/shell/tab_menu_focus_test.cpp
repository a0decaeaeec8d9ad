// The tab menu's window and its focus on an X server, bare and under a window manager: a focus
// loss closes the menu only when the focus stays away, also when the main thread reads the focus
// events late, as on a busy machine.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <optional>
#include <thread>

#include "browser/labels.h"
#include "browser/tab_menu.h"
#include "ipc/events.h"
#include "platform/main_loop.h"
#include "platform/window.h"
#include "shell/browser_windows.h"
#include "shell/limits.h"
#include "shell/openbox.h"
#include "shell/xvfb.h"
#include "support/temp_dir.h"

namespace tarnlex {
namespace {

using namespace std::chrono_literals;
const std::string kHost(browser::kHostWindowLabel), kMenu(browser::kMenuWindowLabel);

// Under a window manager a request for the focus goes to it, and the focus moves when it acts on
// the request: later than a round trip of ours to the server.
enum class Desktop { BareServer, UnderOpenbox };
// The name ctest gives each case.
void PrintTo(Desktop d, std::ostream* os) { *os << (d == Desktop::BareServer ? "BareServer" : "UnderOpenbox"); }

class TabMenuFocus : public ::testing::TestWithParam<Desktop> {
protected:
    void SetUp() override {
        // A server of its own, not the binary's shared one: the keyboard focus is the server's,
        // and another test's window taking it would pass for the menu's loss.
        x_ = std::make_unique<testing::Xvfb>();
        if (GetParam() == Desktop::UnderOpenbox) {
            if (!x_->display().empty()) openbox_ = std::make_unique<testing::Openbox>(x_->display());
            if (openbox_ && !openbox_->error().empty()) GTEST_SKIP() << openbox_->error();
        }
        if (x_->display().empty()) GTEST_SKIP() << "no X server could start: " << x_->error();
        display_.emplace("DISPLAY", x_->display().c_str());
        ASSERT_TRUE(platform::init_display());
        shell::install_browser_windows(nullptr);
        platform::WindowOptions host;
        host.label = kHost;
        host.url = "about:blank";
        host.disable_gpu = true;
        ASSERT_TRUE(platform::create_window(host));
        platform::focus_window(kHost);
        ASSERT_TRUE(pump_until([] { return platform::is_active(kHost); }));
        auto made = browser::ensure_tab_menu_window();
        ASSERT_TRUE(made) << made.error();
        // After the shell's own handler: a focus loss of the menu has been judged once this
        // runs a settle after it.
        platform::add_window_event_handler(kMenu, [this](const platform::WindowEvent& e, bool&) {
            if (e.kind != platform::WindowEventKind::Focused || e.focused) return;
            ++losses_;
            if (busy_on_loss_) busy();
            platform::run_after(shell::limits::kMenuFocusSettle, [this] { ++judged_; });
        });
    }
    void TearDown() override {
        for (const auto& label : {kMenu, kHost})
            if (platform::window_exists(label)) platform::destroy_window(label);
    }

    static bool pump_until(const std::function<bool()>& done) {
        platform::pump_main_loop(20s, done);
        return done();
    }
    // The main thread kept from its loop past the settle, as a loaded machine keeps it: the focus
    // events the server has sent meanwhile wait unread.
    static void busy() { std::this_thread::sleep_for(shell::limits::kMenuFocusSettle * 3); }

    void show_menu() { ASSERT_TRUE(browser::show_tab_menu(40, 40, 180, 112)); }
    void show_menu_focused() {
        show_menu();
        ASSERT_TRUE(pump_until([] { return platform::is_active(kMenu); }));
    }
    // The menu lost the focus at least that often and each loss has been judged; the focus events
    // are read (the window that should have it has it) unless the menu was hidden.
    void settle_on(const std::string& focused, int losses) {
        ASSERT_TRUE(pump_until([&] {
            return losses_ >= losses && judged_ == losses_ && (platform::is_active(focused) || !platform::is_visible(kMenu));
        })) << losses_ << " losses, " << judged_ << " judged";
    }

    std::unique_ptr<testing::Xvfb> x_;
    std::unique_ptr<testing::Openbox> openbox_;
    std::optional<testing::ScopedEnv> display_;
    int closes_ = 0, losses_ = 0, judged_ = 0;
    bool busy_on_loss_ = false;
    ipc::Subscription closed_ = ipc::subscribe([this](const ipc::Event& e) {
        if (e.name == browser::kTabMenuClosedEvent) ++closes_;
    });
};

TEST_P(TabMenuFocus, AFocusLossThatLastsClosesTheMenu) {
    show_menu_focused();
    platform::focus_window(kHost);
    ASSERT_TRUE(pump_until([&] { return closes_ == 1; }));
    EXPECT_FALSE(platform::is_visible(kMenu));
    settle_on(kHost, 1);
    EXPECT_EQ(closes_, 1);
}

TEST_P(TabMenuFocus, TheFocusGoingOutAndStraightBackInKeepsTheMenuAlsoWhenReadLate) {
    show_menu_focused();
    busy_on_loss_ = true;
    platform::focus_window(kHost);
    platform::focus_window(kMenu);
    settle_on(kMenu, 1);
    EXPECT_TRUE(platform::is_visible(kMenu));
    EXPECT_EQ(closes_, 0);
}

TEST_P(TabMenuFocus, AMenuShownRightAfterAClosedOneIsNotClosedByThatClose) {
    show_menu_focused();
    browser::close_tab_menu(true);
    ASSERT_TRUE(pump_until([&] { return losses_ == 1; }));
    // The next right click comes before the settle of the last close is over, and its focus
    // events are read only after it.
    show_menu();
    busy();
    settle_on(kMenu, 1);
    EXPECT_TRUE(platform::is_visible(kMenu));
    EXPECT_EQ(closes_, 1);
}

INSTANTIATE_TEST_SUITE_P(Desktops, TabMenuFocus, ::testing::Values(Desktop::BareServer, Desktop::UnderOpenbox));

}  // namespace
}  // namespace tarnlex

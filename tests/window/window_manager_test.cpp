// ensure_window_visible on a desktop with a real window manager: openbox on a private Xvfb
// decorates, maximises, minimises and places the window as a user's desktop would. A window
// pushed off the screen comes back, a maximised one stays as it is, a minimised one is shown.
#include <gtest/gtest.h>

#include "platform/main_loop.h"
#include "platform/window.h"
#include "shell/openbox.h"
#include "shell/xvfb.h"
#include "support/machine_load.h"
#include "support/temp_dir.h"
#include "window/visibility.h"

// After the platform headers: Xlib's macros (None, Status) would rewrite their names.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tarnlex::window {
namespace {

using tarnlex::testing::ScopedEnv;
constexpr int kScreenWidth = 1920, kScreenHeight = 1080;  // the private server's screen
constexpr int kWidth = 400, kHeight = 300;

class UnderOpenbox : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        x_ = std::make_unique<tarnlex::testing::Xvfb>();
        if (x_->display().empty()) return skip("no X server: " + x_->error());
        // Managing the display before GTK opens it: GTK then knows it from the start.
        openbox_ = std::make_unique<tarnlex::testing::Openbox>(x_->display());
        if (!openbox_->error().empty()) return skip(openbox_->error());
        setenv("DISPLAY", x_->display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        if (auto ready = platform::init_display(); !ready) return skip(ready.error());
    }
    static void TearDownTestSuite() {
        openbox_.reset();
        x_.reset();
    }
    static void skip(std::string why) { skip_ = std::move(why); }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        label_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        platform::WindowOptions w;
        w.label = label_;
        w.url = "about:blank";
        w.width = kWidth;
        w.height = kHeight;
        w.center = false;
        w.x = 100;
        w.y = 100;
        w.disable_gpu = true;
        ASSERT_TRUE(platform::create_window(w));
        // Shown is not yet managed: a request to minimise or move the window before openbox took
        // it into its care is not seen by openbox, and a busy openbox takes it a while.
        ASSERT_TRUE(pump_until([&] { return platform::is_visible(label_) && platform::inner_rect(label_).has_value() && framed(); }))
            << "the window was not framed: " << state();
    }
    void TearDown() override {
        if (!label_.empty() && platform::window_exists(label_)) platform::destroy_window(label_);
    }
    bool pump_until(const std::function<bool()>& done) {
        platform::pump_main_loop(std::chrono::seconds(20), done);
        return done();
    }
    // What a failure reports: whether a window manager still manages the display, and the load.
    static std::string state() {
#ifdef GDK_WINDOWING_X11
        GdkScreen* screen = gdk_screen_get_default();
        const bool managed = screen && GDK_IS_X11_SCREEN(screen) && std::string_view(gdk_x11_screen_get_window_manager_name(screen)) == "Openbox";
#else
        const bool managed = false;
#endif
        return std::string(managed ? "openbox manages the display" : "no openbox manages the display") + "; the machine: " + tarnlex::testing::machine_load();
    }
    // The window manager framed this process's shown window: it sets the frame's extents on a
    // window once it manages it.
    static bool framed() {
        GList* windows = gtk_window_list_toplevels();
        bool found = false;
        for (GList* l = windows; l && !found; l = l->next) {
            GtkWidget* widget = GTK_WIDGET(l->data);
            GdkWindow* window = gtk_widget_get_window(widget);
            if (!window || !gtk_widget_get_mapped(widget)) continue;
            guchar* data = nullptr;
            gint length = 0;
            found = gdk_property_get(window, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"), gdk_atom_intern_static_string("CARDINAL"),
                                     0, 16, FALSE, nullptr, nullptr, &length, &data) && length > 0;
            g_free(data);
        }
        g_list_free(windows);
        return found;
    }
    // Every request this process made reached the server, and every event it sent back is handled.
    static void settle() {
        gdk_display_sync(gdk_display_get_default());
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }
    platform::Rect rect() const { return platform::inner_rect(label_).value_or(platform::Rect{-1, -1, 0, 0}); }
    bool on_screen() const {
        auto r = rect();
        return r.x >= 0 && r.y >= 0 && r.x + r.width <= kScreenWidth && r.y + r.height <= kScreenHeight;
    }

    static inline std::unique_ptr<tarnlex::testing::Xvfb> x_;
    static inline std::unique_ptr<tarnlex::testing::Openbox> openbox_;
    static inline std::string skip_;
    std::string label_;
};

TEST_F(UnderOpenbox, AWindowPushedOffTheScreenIsBroughtBack) {
    // Asked for a place off the screen, openbox leaves a sliver on it (as after a monitor was
    // unplugged): the window lies past the right and bottom edges.
    platform::set_outer_position(label_, kScreenWidth + 600, kScreenHeight + 400);
    ASSERT_TRUE(pump_until([&] { return rect().x > kScreenWidth - kWidth / 2 && rect().y > kScreenHeight - kHeight / 2; }))
        << rect().x << "," << rect().y;
    auto placed = ensure_window_visible(label_);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_TRUE(placed->moved);
    EXPECT_TRUE(pump_until([&] { return on_screen(); })) << rect().x << "," << rect().y;
    EXPECT_EQ(rect().x, placed->x);
    EXPECT_EQ(rect().y, placed->y);
    // Once back, a second call has nothing to do.
    auto again = ensure_window_visible(label_);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->moved);
}

TEST_F(UnderOpenbox, AMaximisedWindowStaysMaximised) {
    platform::maximize_window(label_);
    ASSERT_TRUE(pump_until([&] { return platform::is_maximized(label_) && rect().width > kWidth; }));
    settle();
    const auto before = rect();
    auto placed = ensure_window_visible(label_);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_FALSE(placed->moved);
    settle();
    EXPECT_TRUE(platform::is_maximized(label_));
    const auto after = rect();
    EXPECT_EQ(std::tie(after.x, after.y, after.width, after.height), std::tie(before.x, before.y, before.width, before.height));
}

TEST_F(UnderOpenbox, AMinimisedWindowIsShown) {
    platform::minimize_window(label_);
    ASSERT_TRUE(pump_until([&] { return platform::is_minimized(label_); })) << state();
    auto placed = ensure_window_visible(label_);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_TRUE(pump_until([&] { return !platform::is_minimized(label_) && platform::is_visible(label_); }));
    // The window manager gives the shown window its place a moment after it maps it.
    EXPECT_TRUE(pump_until([&] { return on_screen(); })) << rect().x << "," << rect().y;
}

}  // namespace
}  // namespace tarnlex::window

// The X11 layer under a private Xvfb: global chords pressed by xdotool (XTest) and held by another
// client, and text injection into a focused GTK entry with xclip as the clipboard's other program.
// Xlib's macros stay in this file (it is compiled apart from the batch).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/long_lived_child.h"
#include "platform/clipboard.h"
#include "platform/global_shortcuts.h"
#include "platform/main_loop.h"
#include "shell/xvfb.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "voice/inject.h"

// Last: Xlib's macros (None, Bool, Status) must not reach the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace tarnlex::voice {
namespace {

using tarnlex::testing::eventually;
using tarnlex::testing::ScopedEnv;

bool installed(const char* program) {
    const char* path = std::getenv("PATH");
    return core::find_in_path(program, path ? path : "").has_value();
}

class OnX : public ::testing::Test {
protected:
    // One server for the whole run: the grab thread's and the toolkit's connections, made once per
    // process, must outlive every suite that uses them.
    static void SetUpTestSuite() {
        if (!x_) x_ = std::make_unique<tarnlex::testing::Xvfb>();
    }
    void SetUp() override {
        if (x_->display().empty()) GTEST_SKIP() << "no X server: " << x_->error();
        if (!installed("xdotool") || !installed("xclip")) GTEST_SKIP() << "xdotool or xclip is not installed";
        display_.emplace("DISPLAY", x_->display().c_str());
    }
    void TearDown() override {
        for (pid_t pid : owners_) core::stop_child(pid, std::chrono::milliseconds(500));
    }
    void xdotool(std::vector<std::string> args) {
        core::Command cmd = core::hidden_command("xdotool");
        cmd.args = std::move(args);
        cmd.set_env("DISPLAY", x_->display());
        auto out = core::run_hidden(cmd, std::chrono::seconds(20));
        ASSERT_TRUE(out && out->success()) << (out ? out->stderr_data : "did not run");
    }
    void xclip_owns(const std::string& text) {
        auto file = tmp_ / "clip.txt";
        std::FILE* f = std::fopen(file.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        core::Command cmd = core::hidden_command("xclip");
        cmd.args = {"-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", file.string()};
        cmd.set_env("DISPLAY", x_->display());
        auto pid = core::spawn_long_lived(cmd, {.new_session = true, .inherit_stdio = false});
        ASSERT_TRUE(pid);
        owners_.push_back(*pid);
    }
    static inline std::unique_ptr<tarnlex::testing::Xvfb> x_;
    std::optional<ScopedEnv> display_;
    tarnlex::testing::TempDir tmp_;
    std::vector<pid_t> owners_;
};

struct Seen {
    std::mutex lock;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard hold(lock);
        events.push_back(std::move(e));
    }
    std::vector<std::string> copy() {
        std::lock_guard hold(lock);
        return events;
    }
};

TEST_F(OnX, ChordsPressAndReleaseOnceEvenWithNumLock) {
    Seen seen;
    ASSERT_TRUE(platform::global_shortcuts::register_chord({0, "F1"}, [&](bool down) { seen.add(down ? "F1 start" : "F1 stop"); }));
    ASSERT_TRUE(platform::global_shortcuts::register_chord({platform::kModControl | platform::kModShift, "h"}, [&](bool down) {
        if (down) seen.add("history");
    }));
    xdotool({"keydown", "F1"});
    xdotool({"keyup", "F1"});
    ASSERT_TRUE(eventually([&] { return seen.copy().size() == 2; }));
    xdotool({"key", "Num_Lock"});
    xdotool({"keydown", "F1"});
    xdotool({"keyup", "F1"});
    xdotool({"key", "Num_Lock"});
    xdotool({"key", "ctrl+shift+h"});
    ASSERT_TRUE(eventually([&] { return seen.copy().size() == 5; }));
    EXPECT_EQ(seen.copy(), (std::vector<std::string>{"F1 start", "F1 stop", "F1 start", "F1 stop", "history"}));

    // After unregister_all the chord reaches nobody here: it is no longer grabbed.
    platform::global_shortcuts::unregister_all();
    ASSERT_TRUE(platform::global_shortcuts::register_chord({0, "F3"}, [&](bool down) { if (down) seen.add("F3"); }));
    xdotool({"key", "F1"});
    xdotool({"key", "F3"});
    ASSERT_TRUE(eventually([&] { return seen.copy().size() == 6; }));
    EXPECT_EQ(seen.copy().back(), "F3");
}

TEST_F(OnX, ChordHeldByAnotherClientIsRefused) {
    Display* other = XOpenDisplay(x_->display().c_str());
    ASSERT_NE(other, nullptr);
    const KeyCode f7 = XKeysymToKeycode(other, XStringToKeysym("F7"));
    XGrabKey(other, f7, 0, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    auto refused = platform::global_shortcuts::register_chord({0, "F7"}, [](bool) {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "快捷键已被其他程序占用");
    EXPECT_TRUE(platform::global_shortcuts::register_chord({0, "F8"}, [](bool) {}));
    EXPECT_EQ(platform::global_shortcuts::register_chord({0, "NoSuchKey"}, [](bool) {}).error(), "键盘上没有按键 NoSuchKey");
    XCloseDisplay(other);
}

// The toolkit swaps the process's Xlib error handler while it traps errors on its own connection
// (on the main thread, at any time); a refusal must reach the registration all the same.
TEST_F(OnX, ChordRefusedWhileTheToolkitTrapsErrors) {
    ASSERT_TRUE(platform::init_display());
    ASSERT_TRUE(platform::global_shortcuts::register_chord({platform::kModAlt, "F9"}, [](bool) {}));
    Display* other = XOpenDisplay(x_->display().c_str());
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XStringToKeysym("F10")), Mod1Mask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    GdkDisplay* toolkit = gdk_display_get_default();
    gdk_x11_display_error_trap_push(toolkit);
    auto refused = platform::global_shortcuts::register_chord({platform::kModAlt, "F10"}, [](bool) {});
    gdk_x11_display_error_trap_pop_ignored(toolkit);
    XCloseDisplay(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "快捷键已被其他程序占用");
}

// A focused entry of this process under the pointer; the main loop is this thread's.
class Injection : public OnX {
protected:
    void SetUp() override {
        OnX::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(platform::init_display());
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        entry_ = gtk_entry_new();
        gtk_container_add(GTK_CONTAINER(window_), entry_);
        gtk_window_move(GTK_WINDOW(window_), 0, 0);
        gtk_window_set_default_size(GTK_WINDOW(window_), 400, 80);
        gtk_widget_show_all(window_);
        platform::pump_main_loop(std::chrono::seconds(10), [&] { return gtk_widget_get_mapped(window_); });
        gtk_widget_grab_focus(entry_);
        xdotool({"mousemove", "40", "40"});
        gdk_window_focus(gtk_widget_get_window(window_), GDK_CURRENT_TIME);
        platform::pump_main_loop(std::chrono::seconds(10), [&] { return gtk_widget_has_focus(entry_) && gtk_window_has_toplevel_focus(GTK_WINDOW(window_)); });
    }
    void TearDown() override {
        if (window_) gtk_widget_destroy(window_);
        OnX::TearDown();
    }
    std::string entry_text() { return gtk_entry_get_text(GTK_ENTRY(entry_)); }
    bool pump_until(const std::function<bool()>& done) {
        platform::pump_main_loop(std::chrono::seconds(20), done);
        return done();
    }
    std::optional<std::string> clipboard() { return platform::clipboard::wait_for_text(std::chrono::seconds(5)); }
    GtkWidget* window_ = nullptr;
    GtkWidget* entry_ = nullptr;
};

TEST_F(Injection, TextLandsAndTheClipboardComesBack) {
    xclip_owns("abc");
    ASSERT_TRUE(pump_until([&] { return clipboard() == "abc"; }));
    const std::string text = "语音输入 works";
    ASSERT_TRUE(inject_text(text));
    EXPECT_EQ(clipboard(), text);  // until the restore
    ASSERT_TRUE(pump_until([&] { return entry_text() == text; })) << entry_text();
    EXPECT_TRUE(pump_until([&] { return clipboard() == "abc"; }));
    EXPECT_TRUE(inject_text(""));
}

TEST_F(Injection, GrabWithoutASelectionReturnsTheClipboardText) {
    xclip_owns("abc");
    ASSERT_TRUE(pump_until([&] { return clipboard() == "abc"; }));
    auto grabbed = grab_selection();
    ASSERT_TRUE(grabbed) << grabbed.error().display();
    EXPECT_EQ(*grabbed, "abc");
    EXPECT_EQ(clipboard(), "abc");
}

TEST_F(Injection, GrabWithASelectionReturnsItAndPutsTheClipboardBack) {
    xclip_owns("abc");
    ASSERT_TRUE(pump_until([&] { return clipboard() == "abc"; }));
    gtk_entry_set_text(GTK_ENTRY(entry_), "选中的 words");
    gtk_editable_select_region(GTK_EDITABLE(entry_), 0, -1);
    // The entry's copy ends the wait when it lands; the long bound only serves a busy machine.
    auto grabbed = grab_selection(std::chrono::seconds(20));
    ASSERT_TRUE(grabbed) << grabbed.error().display();
    EXPECT_EQ(*grabbed, "选中的 words");
    EXPECT_TRUE(pump_until([&] { return clipboard() == "abc"; }));
}

// The clipboard stays on this server (the toolkit's display); the key simulator opens DISPLAY,
// which here names no server, or one started without XTest.
TEST_F(Injection, WithoutTheSimulatorTheUsersTextIsPutBack) {
    tarnlex::testing::Xvfb without_xtest(
        std::vector<std::string>{"Xvfb", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset", "-extension", "XTEST"});
    ASSERT_FALSE(without_xtest.display().empty()) << without_xtest.error();
    xclip_owns("abc");
    ASSERT_TRUE(pump_until([&] { return clipboard() == "abc"; }));
    const struct {
        std::string display, error;
    } cases[] = {
        {"", "XTest 初始化失败: 没有 X 显示（DISPLAY 未设置）"},
        {without_xtest.display(), "XTest 初始化失败: X 服务器没有 XTEST 扩展"},
    };
    for (const auto& c : cases) {
        ScopedEnv simulator_display("DISPLAY", c.display.c_str());
        auto failed = inject_text("lost?");
        ASSERT_FALSE(failed) << c.error;
        EXPECT_EQ(failed.error().display(), c.error);
        EXPECT_EQ(clipboard(), "abc") << c.error;
        EXPECT_EQ(entry_text(), "");
        EXPECT_EQ(grab_selection().error().display(), c.error);
    }
}

}  // namespace
}  // namespace tarnlex::voice

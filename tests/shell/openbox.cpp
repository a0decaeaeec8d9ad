#include "shell/openbox.h"

#include <chrono>
#include <cstdlib>

#include "core/child_process.h"
#include "core/long_lived_child.h"
#include "support/eventually.h"

// After the others: Xlib's macros (None, Bool, Status) would rewrite their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tarnlex::testing {
namespace {

// A window manager names its check window on the root window once it manages the display.
bool managed(Display* d) {
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                          &after, &data) == Success &&
                       type == XA_WINDOW && count == 1;
    if (data) XFree(data);
    return found;
}

}  // namespace

Openbox::Openbox(const std::string& display) {
    const char* path = std::getenv("PATH");
    if (!core::find_in_path("openbox", path ? path : "/usr/bin:/bin")) {
        error_ = "openbox is not installed (scripts/packages.txt lists it)";
        return;
    }
    // Its own configuration folder: the developer's openbox settings stay out of the test.
    auto cmd = core::hidden_command("openbox");
    cmd.args = {"--sm-disable"};
    cmd.set_env("DISPLAY", display);
    cmd.set_env("XDG_CONFIG_HOME", config_.path().string());
    // Its messages go to the test's output, where a failure is read.
    auto pid = core::spawn_long_lived(cmd, {.new_session = true, .inherit_stdio = true});
    if (!pid) {
        error_ = "openbox did not start: " + pid.error();
        return;
    }
    pid_ = *pid;
    // A connection of its own, asked without events: the test's own toolkit need not run yet.
    Display* d = XOpenDisplay(display.c_str());
    if (!d) {
        error_ = "cannot open " + display;
        return;
    }
    if (auto waited = eventually([d] { return managed(d); }); !waited) error_ = std::string("openbox did not take the display: ") + waited.message();
    XCloseDisplay(d);
}

Openbox::~Openbox() {
    if (pid_ > 0) core::stop_child(pid_, std::chrono::seconds(2));
}

}  // namespace tarnlex::testing

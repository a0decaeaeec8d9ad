/*
 * Walks the window tree of the X display over its own connection and collects window titles by
 * process id. The walk starts at the root's children: visit() takes a window that carries a
 * process id as an application window, and looks one level below a window that carries none. The
 * map is shared by the whole walk, and processes left without a title are removed once the
 * connection is closed.
 */
#include "platform/window_titles.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <cstdlib>
#include <optional>

namespace tarnlex::platform {
namespace {

struct Atoms {
    Atom pid, net_name, utf8;
};

std::optional<pid_t> window_pid(Display* d, Window w, const Atoms& a) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, a.pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success)
        return std::nullopt;
    std::optional<pid_t> pid;
    // Xlib hands format 32 data back as an array of longs, 8 bytes each on 64-bit Linux, hence the
    // unsigned long. A window without the property still gives Success, with type None and count
    // 0; this test turns that into no pid.
    if (data && type == XA_CARDINAL && format == 32 && count == 1) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
}

std::string window_title(Display* d, Window w, const Atoms& a) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length counts 32-bit units, so at most 4096 bytes of title are read; with format 8,
    // count is in bytes. A missing or empty title falls through to the older WM_NAME below.
    if (XGetWindowProperty(d, w, a.net_name, 0, 1024, False, a.utf8, &type, &format, &count, &after, &data) == Success &&
        data && format == 8)
        title.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (!title.empty()) return title;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

bool viewable(Display* d, Window w) {
    XWindowAttributes attrs{};
    return XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable;
}

// A window manager wraps each client in a frame: the client is then one level down.
void visit(Display* d, Window w, int depth, const Atoms& a, std::size_t max_each,
           std::unordered_map<pid_t, std::vector<std::string>>& out) {
    if (auto pid = window_pid(d, w, a)) {
        if (*pid == 0 || !viewable(d, w)) return;
        std::string title = window_title(d, w, a);
        // Creates the entry even when no title follows; the final loop of window_titles_by_pid()
        // removes those that stay empty.
        auto& list = out[*pid];
        if (!title.empty() && list.size() < max_each && std::find(list.begin(), list.end(), title) == list.end())
            list.push_back(std::move(title));
        return;
    }
    // The root's children arrive at depth 0 and their children at depth 1, so nothing deeper is
    // queried.
    if (depth >= 1) return;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) visit(d, children[i], depth + 1, a, max_each, out);
    if (children) XFree(children);
}

}  // namespace

std::unordered_map<pid_t, std::vector<std::string>> window_titles_by_pid(std::size_t max_each) {
    std::unordered_map<pid_t, std::vector<std::string>> out;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return out;
    // A connection of our own: the query runs on any thread and leaves GTK's untouched.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    Atoms a{XInternAtom(d, "_NET_WM_PID", False), XInternAtom(d, "_NET_WM_NAME", False),
            XInternAtom(d, "UTF8_STRING", False)};
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) visit(d, children[i], 0, a, max_each, out);
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    for (auto it = out.begin(); it != out.end();) it = it->second.empty() ? out.erase(it) : std::next(it);
    return out;
}

}  // namespace tarnlex::platform

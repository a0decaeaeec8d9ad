/*
 * Holds windows as a map from label to shown or hidden, which creating, showing and hiding update
 * and exists and visible read back. Sizing, moving, showing and focusing go through step, which
 * either refuses or adds a line of text to calls. Methods that touch the map or the lists lock the
 * one mutex themselves, so none of them may be called while it is held.
 */
#pragma once
// Browser windows that record what the core asked of them; a step can be made to fail.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "browser/windows.h"

namespace tarnlex::testing {

class FakeWindows : public browser::BrowserWindows {
public:
    bool exists(std::string_view label) override {
        std::lock_guard lock(mu);
        return windows.contains(std::string(label));
    }
    std::optional<std::string> runtime_notice() override { return notice; }
    Fallible<void> create_menu_window() override {
        std::lock_guard lock(mu);
        ++menu_creations;
        windows["preview-ext-menu"] = false;
        return {};
    }
    Fallible<void> create_preview_window(const browser::PreviewWindowSpec& spec) override {
        std::lock_guard lock(mu);
        previews.push_back(spec);
        windows[spec.label] = true;
        return {};
    }
    Fallible<void> download(std::string_view label, const std::string& url) override {
        std::lock_guard lock(mu);
        downloads.push_back(std::string(label) + " " + url);
        return {};
    }
    Fallible<void> set_size(std::string_view label, double w, double h) override { return step("size", label, w, h); }
    Fallible<void> set_position(std::string_view label, double x, double y) override { return step("move", label, x, y); }
    Fallible<void> show(std::string_view label) override {
        // step locks mu itself and the mutex is not recursive, so it must return before the lock
        // below. A refused show ends here and leaves the window as it was.
        TRY(step("show", label, 0, 0));
        std::lock_guard lock(mu);
        windows[std::string(label)] = true;
        return {};
    }
    void focus(std::string_view label) override { (void)step("focus", label, 0, 0); }
    void hide(std::string_view label) override {
        std::lock_guard lock(mu);
        calls.push_back("hide " + std::string(label));
        windows[std::string(label)] = false;
    }
    // No value means the label is not in the map; false means the window is there but hidden.
    std::optional<bool> visible(std::string_view label) override {
        std::lock_guard lock(mu);
        auto it = windows.find(std::string(label));
        if (it == windows.end()) return std::nullopt;
        return it->second;
    }
    Fallible<browser::HostSize> inner_size(std::string_view label) override {
        if (!exists(label)) return std::unexpected(std::string("window not found"));
        // The label only decides between an answer and the error; known labels share this one
        // size.
        return main_size;
    }

    std::mutex mu;
    std::map<std::string, bool> windows;  // label → shown
    std::vector<std::string> calls;       // "size preview-ext-menu 200x300", ...
    std::vector<browser::PreviewWindowSpec> previews;
    std::vector<std::string> downloads;   // "preview-a http://h/f"
    std::string failing;                  // the step that fails: "size", "move" or "show"
    std::optional<std::string> notice;
    int menu_creations = 0;
    browser::HostSize main_size{1600, 1000, 2};

private:
    Fallible<void> step(const char* what, std::string_view label, double a, double b) {
        std::lock_guard lock(mu);
        // A refused step is not written to calls, so the list holds only what took place.
        if (failing == what) return std::unexpected(std::string("refused"));
        calls.push_back(fmt::format("{} {} {}x{}", what, label, a, b));
        return {};
    }
};

}  // namespace tarnlex::testing

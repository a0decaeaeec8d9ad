/*
 * Keeps the host window and its tabs in plain memory, so a test can script the answers and read
 * back the requests. The public fields decide what the host reports, while the methods store what
 * they are given or count their calls. close_host also clears the flag that host_exists reads, so
 * the host stays gone until a test sets it again.
 */
#pragma once
// Tab surfaces that record what the registry asked of them.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "browser/surfaces.h"

namespace tarnlex::testing {

class FakeSurfaces : public browser::TabSurfaces {
public:
    bool host = true;
    browser::HostSize size{1000, 700, 1};
    bool size_readable = true;

    bool host_exists() override { return host; }
    std::optional<browser::HostSize> host_size(std::string* error) override {
        if (!size_readable) {
            *error = "size unreadable";
            return std::nullopt;
        }
        return size;
    }
    void place(std::string_view label, const browser::TabBounds& b, bool focus) override {
        std::lock_guard lock(mu);
        placed[std::string(label)] = b;
        // Nothing clears this, so it names the last tab placed with focus even after forget.
        if (focus) focused = label;
    }
    void forget(std::string_view label) override {
        std::lock_guard lock(mu);
        placed.erase(std::string(label));
    }
    void hide_host() override { ++hides; }
    void close_host() override {
        ++host_closes;
        host = false;
    }
    void close_menu() override { ++menu_closes; }
    void park_host_behind_main(bool reposition) override { parks.push_back(reposition); }

    std::mutex mu;
    std::map<std::string, browser::TabBounds> placed;
    std::string focused;
    int hides = 0, host_closes = 0, menu_closes = 0;
    std::vector<bool> parks;
};

}  // namespace tarnlex::testing

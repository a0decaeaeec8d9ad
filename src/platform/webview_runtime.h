#pragma once
// The installed web engine (WebKitGTK) against the one found at start: the package manager may
// update it while the application runs, and a web process started after that loads the new one.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/record_json.h"

namespace tarnlex::platform {

struct WebviewRuntimeState {
    std::optional<std::string> baseline_version;
    std::optional<std::string> current_version;
    bool changed = false;
    bool supported = false;
};
constexpr auto fields_of(const WebviewRuntimeState*) {
    using S = WebviewRuntimeState;
    return std::tuple{core::field("baseline_version", &S::baseline_version),
                      core::field("current_version", &S::current_version), core::field("changed", &S::changed),
                      core::field("supported", &S::supported)};
}
nlohmann::ordered_json to_json(const WebviewRuntimeState& s);

// Where the installed version is read: the package manager's own query (dpkg-query, else rpm for
// a system of RPM packages), and the engine's library folder when no package names it. Tests put
// stand-ins in their place.
struct RuntimeSources {
    std::string dpkg_query = "dpkg-query";
    std::string rpm = "rpm";
    std::vector<std::filesystem::path> library_dirs = {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
                                                       "/usr/lib64", "/usr/lib"};
};
void set_runtime_sources(RuntimeSources sources);

// A package by its name in each family of distributions.
struct PackageNames {
    std::string_view deb;
    std::string_view rpm;
};

// The version of the installed WebKitGTK package, else the version in the file name the engine's
// library link resolves to; none when neither is found. Asks a child process: never on the main thread.
std::optional<std::string> installed_webview_version();
// The version of an installed package, as its package manager reports it; none when not installed.
std::optional<std::string> installed_package_version(PackageNames package);

// Written once at set-up; before that the baseline is unknown. Returns what it recorded, so the
// start need not ask the package manager a second time to say it.
std::optional<std::string> record_webview_baseline();
WebviewRuntimeState webview_runtime_state();

}  // namespace tarnlex::platform

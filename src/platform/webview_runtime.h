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

// Where the installed version is read: the package database's status file, and the engine's
// library folder when no package entry names it. Tests point them at fixtures.
struct RuntimeSources {
    std::filesystem::path dpkg_status = "/var/lib/dpkg/status";
    std::vector<std::filesystem::path> library_dirs = {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
                                                       "/usr/lib64", "/usr/lib"};
};
void set_runtime_sources(RuntimeSources sources);

// The "Version:" of the installed libwebkit2gtk-4.1-0 package, else the version in the file name
// the engine's library link resolves to; none when neither is found.
std::optional<std::string> installed_webview_version();
// The "Version:" of an installed package of the package database above; none when not installed.
std::optional<std::string> installed_package_version(std::string_view package);

// Written once at set-up; before that the baseline is unknown.
void record_webview_baseline();
WebviewRuntimeState webview_runtime_state();

}  // namespace tarnlex::platform

/*
 * Looks up the installed version of the WebKitGTK engine and tells whether it differs from a
 * version recorded earlier. A lookup reads dpkg's status file and, for the engine, falls back to
 * the number in the shared library's file name. Source paths and baseline sit behind one mutex,
 * while files are read from copied paths with the lock released. Set the sources before recording
 * the baseline, because setting them clears it.
 */
#include "platform/webview_runtime.h"

#include <fstream>
#include <mutex>

#include "core/record_type_of.h"
#include "core/text.h"

namespace tarnlex::platform {
namespace {

constexpr std::string_view kPackage = "libwebkit2gtk-4.1-0";
constexpr std::string_view kLibrary = "libwebkit2gtk-4.1.so.0";

std::mutex g_mutex;
RuntimeSources g_sources;
// An empty inner value means a baseline was recorded while no version could be found.
std::optional<std::optional<std::string>> g_baseline;  // outer: recorded at all

// The status file is a list of stanzas split by blank lines; the installed engine is the stanza
// of the package (any architecture) whose Status says "install ok installed".
std::optional<std::string> dpkg_version(const std::filesystem::path& status_file, std::string_view package) {
    std::ifstream in(status_file);
    if (!in) return std::nullopt;
    std::string line, version;
    bool ours = false, installed = false;
    // Judges the stanza just read. It runs at a blank line and again at the end of the file,
    // because the last stanza may have no blank line after it.
    auto finish = [&]() -> std::optional<std::string> {
        if (ours && installed && !version.empty()) return version;
        return std::nullopt;
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            if (auto v = finish()) return v;
            // Without this reset, one package's fields would count towards the next.
            ours = installed = false;
            version.clear();
        } else if (line.starts_with("Package: ")) {
            ours = core::trim(line.substr(9)) == package;
        } else if (line.starts_with("Status: ")) {
            installed = core::trim(line.substr(8)) == "install ok installed";
        } else if (line.starts_with("Version: ")) {
            version = core::trim(line.substr(9));
        }
    }
    return finish();
}

// libwebkit2gtk-4.1.so.0 → libwebkit2gtk-4.1.so.0.13.7: the part after ".so.".
std::optional<std::string> library_version(const std::vector<std::filesystem::path>& dirs) {
    for (const auto& dir : dirs) {
        std::error_code ec;
        // Follows the symlink to the real file; a missing library sets ec and the next directory
        // is tried.
        auto target = std::filesystem::canonical(dir / kLibrary, ec);
        if (ec) continue;
        auto name = target.filename().string();
        auto at = name.find(".so.");
        // In libwebkit2gtk-4.1.so.0.13.7 the marker is at 17, so the text from 21 on is "0.13.7".
        if (at != std::string::npos && at + 4 < name.size()) return name.substr(at + 4);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> installed_package_version(std::string_view package) {
    std::filesystem::path status;
    {
        std::lock_guard lock(g_mutex);
        status = g_sources.dpkg_status;
    }
    return dpkg_version(status, package);
}

core::RecordType record_type(const WebviewRuntimeState*) {
    return core::record_type_of<WebviewRuntimeState>("WebviewRuntimeState");
}
nlohmann::ordered_json to_json(const WebviewRuntimeState& s) { return core::record_json(s); }

void set_runtime_sources(RuntimeSources sources) {
    std::lock_guard lock(g_mutex);
    g_sources = std::move(sources);
    // A baseline taken from the old sources must not be compared with a version from the new ones.
    g_baseline.reset();
}

std::optional<std::string> installed_webview_version() {
    RuntimeSources sources;
    {
        std::lock_guard lock(g_mutex);
        sources = g_sources;
    }
    if (auto v = dpkg_version(sources.dpkg_status, kPackage)) return v;
    return library_version(sources.library_dirs);
}

void record_webview_baseline() {
    // Looked up before locking: the call takes g_mutex itself, and the mutex is not recursive.
    auto version = installed_webview_version();
    std::lock_guard lock(g_mutex);
    g_baseline = version;
}

WebviewRuntimeState webview_runtime_state() {
    WebviewRuntimeState s;
    {
        std::lock_guard lock(g_mutex);
        if (g_baseline) s.baseline_version = *g_baseline;
    }
    s.current_version = installed_webview_version();
    s.supported = s.baseline_version.has_value() && s.current_version.has_value();
    // Any difference counts, a downgrade too; supported is tested first so both values exist when
    // dereferenced.
    s.changed = s.supported && *s.baseline_version != *s.current_version;
    return s;
}

}  // namespace tarnlex::platform

/*
 * Finds the installed WebKitGTK version through the system's package manager and compares it with
 * a recorded baseline. dpkg-query is asked first, rpm when dpkg-query cannot be started, and the
 * shared library's file name is the last resort. Programs run on a copy of the sources, so the
 * mutex guarding sources and baseline is not held while they work. Setting the sources clears the
 * baseline, so it has to be recorded afterwards.
 */
#include "platform/webview_runtime.h"

#include <mutex>

#include "core/child_process.h"
#include "core/record_type_of.h"
#include "core/text.h"
#include "platform/limits.h"

namespace tarnlex::platform {
namespace {

constexpr PackageNames kWebkitPackage{"libwebkit2gtk-4.1-0", "webkit2gtk4.1"};
constexpr std::string_view kLibrary = "libwebkit2gtk-4.1.so.0";

std::mutex g_mutex;
RuntimeSources g_sources;
std::optional<std::optional<std::string>> g_baseline;  // outer: recorded at all

RuntimeSources sources_now() {
    std::lock_guard lock(g_mutex);
    return g_sources;
}

// The package manager's answer, or none when the program is missing, fails or names no version.
std::optional<std::string> query(const std::string& program, std::vector<std::string> args, bool* found) {
    core::Command cmd = core::hidden_command(program);
    cmd.args = std::move(args);
    cmd.max_output_bytes = limits::kPackageQueryOutputBytes;
    auto out = core::run_hidden(cmd, limits::kPackageQueryTimeout);
    if (!out) {
        // The flag is only ever lowered, so the caller must start it at true. A program that
        // started but then failed leaves it true.
        if (out.error().kind == core::RunFailure::SpawnFailed) *found = false;
        return std::nullopt;
    }
    if (!out->success()) return std::nullopt;
    return std::string(core::trim(out->stdout_data));
}

// dpkg-query lists a package it knows but that is removed (its configuration kept) too: only an
// "installed" status counts.
std::optional<std::string> package_version(const RuntimeSources& sources, PackageNames package) {
    bool found = true;
    auto answer = query(sources.dpkg_query, {"-W", "-f=${db:Status-Status} ${Version}", std::string(package.deb)}, &found);
    // Once dpkg-query could be started its answer is final: a failure or an unknown package gives
    // no version, and rpm is not asked.
    if (found) {
        constexpr std::string_view kInstalled = "installed ";
        // "installed 2.44.2-1" gives "2.44.2-1", while "config-files 2.44.2-1" lacks the prefix
        // and gives none.
        if (!answer || !answer->starts_with(kInstalled) || answer->size() == kInstalled.size()) return std::nullopt;
        return answer->substr(kInstalled.size());
    }
    found = true;
    answer = query(sources.rpm, {"-q", "--qf", "%{VERSION}-%{RELEASE}", std::string(package.rpm)}, &found);
    if (!answer || answer->empty()) return std::nullopt;
    return answer;
}

// libwebkit2gtk-4.1.so.0 → libwebkit2gtk-4.1.so.0.13.7: the part after ".so.".
std::optional<std::string> library_version(const std::vector<std::filesystem::path>& dirs) {
    for (const auto& dir : dirs) {
        std::error_code ec;
        auto target = std::filesystem::canonical(dir / kLibrary, ec);
        if (ec) continue;
        auto name = target.filename().string();
        auto at = name.find(".so.");
        // The 4 skips ".so." itself; a library file that ends in ".so.0" gives just "0".
        if (at != std::string::npos && at + 4 < name.size()) return name.substr(at + 4);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> installed_package_version(PackageNames package) {
    return package_version(sources_now(), package);
}

core::RecordType record_type(const WebviewRuntimeState*) {
    return core::record_type_of<WebviewRuntimeState>("WebviewRuntimeState");
}
nlohmann::ordered_json to_json(const WebviewRuntimeState& s) { return core::record_json(s); }

void set_runtime_sources(RuntimeSources sources) {
    std::lock_guard lock(g_mutex);
    g_sources = std::move(sources);
    // The next state then has no baseline and reports supported and changed as false until one is
    // recorded again.
    g_baseline.reset();
}

std::optional<std::string> installed_webview_version() {
    RuntimeSources sources = sources_now();
    if (auto v = package_version(sources, kWebkitPackage)) return v;
    return library_version(sources.library_dirs);
}

std::optional<std::string> record_webview_baseline() {
    // Must stay ahead of the lock: the lookup locks g_mutex in sources_now, and locking it twice
    // on one thread would deadlock.
    auto version = installed_webview_version();
    std::lock_guard lock(g_mutex);
    g_baseline = version;
    return version;
}

WebviewRuntimeState webview_runtime_state() {
    WebviewRuntimeState s;
    {
        std::lock_guard lock(g_mutex);
        if (g_baseline) s.baseline_version = *g_baseline;
    }
    s.current_version = installed_webview_version();
    // Supported needs both versions, so a failed lookup on either side never shows up as a change.
    s.supported = s.baseline_version.has_value() && s.current_version.has_value();
    s.changed = s.supported && *s.baseline_version != *s.current_version;
    return s;
}

}  // namespace tarnlex::platform

/*
 * Builds the application context: window definition, asset scope, updater settings, package facts,
 * icon and access table, handed over as one object. build_application_context runs build on a
 * thread of its own and waits for it, so to the caller it is a plain blocking call. On the way the
 * scope patterns have their folder variables replaced, and the resolved globs go into the
 * AssetScope, whose allows splits a path into names and matches them against the globs. The
 * installer kind comes from a marker read out of the executable at run time.
 */
#include "shell/context.h"

#include <cstdlib>
#include <pthread.h>

#include "core/file_logs.h"
#include "core/home_dir.h"
#include "core/json_utils.h"
#include "core/record_json.h"
#include "shell/limits.h"
#include "shell/release_owner.h"

namespace fs = std::filesystem;

namespace tarnlex::shell {
namespace {

// The marker the package build rewrites in the executable (same length, the last three letters
// name the installer); a build from source names none. Kept even though nothing names it.
[[gnu::used]] const char kInstallerMarker[] = "__TARNLEX_BUNDLE_TYPE_V_SRC";
// 27 characters and the closing zero; installer_marker gives back the 27 without it.
static_assert(sizeof(kInstallerMarker) == 28);

// The default window icon: a dark tile with a lighter frame, 32 x 32 RGBA.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
    std::array<std::uint8_t, 32 * 32 * 4> px{};
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // Three pixels wide on all four sides: 0 to 2 and 29 to 31.
            bool frame = x < 3 || y < 3 || x > 28 || y > 28;
            bool bar = y >= 14 && y <= 17 && x >= 8 && x <= 23;
            std::uint8_t v = frame || bar ? 0xE0 : 0x1A;
            // Four bytes a pixel, row by row: x = 1, y = 2 starts at byte (2 * 32 + 1) * 4 = 260.
            auto* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
            p[0] = v, p[1] = v, p[2] = static_cast<std::uint8_t>(frame || bar ? 0xE8 : 0x1C), p[3] = 0xFF;
        }
    return px;
}
// Computed at compile time and kept for the whole run, so the context can hold a span on it
// instead of a copy.
constexpr auto kIcon = make_icon();

// Empty names are kept: "a//b" gives "a", "", "b", and "a/" gives "a", "". AssetScope::allows
// depends on this to refuse doubled and trailing slashes.
std::vector<std::string> split_names(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        out.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// "*" matches any run of characters within one name.
bool match_name(std::string_view pat, std::string_view name) {
    if (pat.empty()) return name.empty();
    if (pat.front() == '*') {
        // Tries the rest of the pattern after skipping 0, 1, 2 and more characters, up to the
        // whole name. ".codex*" therefore matches ".codex" with nothing skipped and ".codex-2"
        // with "-2" skipped.
        for (std::size_t i = 0; i <= name.size(); ++i)
            if (match_name(pat.substr(1), name.substr(i))) return true;
        return false;
    }
    return !name.empty() && pat.front() == name.front() && match_name(pat.substr(1), name.substr(1));
}

// Compares from pattern name pi and path name ni onwards; both lists must run out together for a
// match.
bool match_names(const std::vector<std::string>& pat, std::size_t pi, const std::vector<std::string>& names,
                 std::size_t ni) {
    if (pi == pat.size()) return ni == names.size();
    if (pat[pi] == "**") {
        for (std::size_t k = ni; k <= names.size(); ++k)
            if (match_names(pat, pi + 1, names, k)) return true;
        return false;
    }
    return ni < names.size() && match_name(pat[pi], names[ni]) && match_names(pat, pi + 1, names, ni + 1);
}

std::string resolve(std::string pattern, const ScopeFolders& f) {
    auto replace = [&](std::string_view var, const fs::path& value) {
        // A variable counts only at the very start of the pattern: with home /home/u, "$HOME/x"
        // becomes "/home/u/x", while "/x/$HOME" stays as it is.
        if (pattern.starts_with(var)) pattern = value.string() + pattern.substr(var.size());
    };
    replace("$APPDATA", f.app_data);
    replace("$APPCACHE", f.app_cache);
    replace("$HOME", f.home);
    return pattern;
}

WindowConfig main_window() {
    // The flags have no defaults in WindowConfig; the braces make a field that is not set below
    // false or zero instead of indeterminate.
    WindowConfig w{};
    w.label = std::string(kMainLabel);
    w.create = true;
    w.url = "index.html";
    w.drag_drop_enabled = true;
    w.center = true;
    w.width = 1540, w.height = 880, w.min_width = 900, w.min_height = 600;
    w.resizable = w.maximizable = w.minimizable = w.closable = true;
    w.title = "Tarnlex";
    w.fullscreen = false;
    w.focus = true;
    w.transparent = w.maximized = w.visible = w.decorations = false;
    w.always_on_top = w.skip_taskbar = false;
    w.shadow = true;
    w.incognito = w.zoom_hotkeys_enabled = w.use_https_scheme = false;
    w.background_color = {0x1A, 0x1A, 0x1C, 0xFF};
    return w;
}

}  // namespace

bool AssetScope::allows(const std::string& path) const {
    // The leading slash is cut off before splitting, or the first name would be empty and the loop
    // below would refuse the path.
    if (path.empty() || path.front() != '/') return false;
    auto names = split_names(std::string_view(path).substr(1));
    for (auto& n : names)
        if (n.empty() || n == "." || n == "..") return false;
    for (auto& glob : globs_) {
        // A glob whose folder did not resolve to an absolute path is passed over; cutting its
        // first character as if it were a slash would change its meaning.
        if (glob.empty() || glob.front() != '/') continue;
        if (match_names(split_names(std::string_view(glob).substr(1)), 0, names, 0)) return true;
    }
    return false;
}

std::string_view installer_marker() {
    // The optimiser must not read the initialiser above: the package build changes the bytes
    // after compiling, so they are read from the executable's image each time.
    const char* bytes = kInstallerMarker;
    // The empty instruction declares the pointer as read and written, so the compiler must assume
    // it may point elsewhere and cannot fold in the letters it knows.
    asm volatile("" : "+r"(bytes));
    return {bytes, sizeof(kInstallerMarker) - 1};
}

std::optional<InstallerKind> installer_kind(std::string_view marker) {
    // A shorter marker would make the unsigned size() - 3 wrap round, and substr would throw.
    if (marker.size() < 3) return std::nullopt;
    auto tail = marker.substr(marker.size() - 3);
    if (tail == "DEB") return InstallerKind::Deb;
    if (tail == "RPM") return InstallerKind::Rpm;
    if (tail == "APP") return InstallerKind::AppImage;
    if (tail == "MSI") return InstallerKind::Msi;
    if (tail == "NSS") return InstallerKind::Nsis;
    // The unrewritten marker ends in "SRC" and lands here.
    return std::nullopt;
}

// The pointer leads into config.windows, so it lasts no longer than the context; an unknown label
// gives null.
const WindowConfig* ApplicationContext::window(std::string_view label) const {
    for (auto& w : config.windows)
        if (w.label == label) return &w;
    return nullptr;
}

ScopeFolders scope_folders() {
    ScopeFolders f;
    // Home is settled first because both fallbacks below are built on it.
    f.home = core::home_dir().value_or(fs::path("/"));
    f.app_data = core::app_data_dir().value_or(f.home / ".local/share" / core::kIdentifier);
    f.app_cache = core::app_cache_dir().value_or(f.home / ".cache" / core::kIdentifier);
    return f;
}

namespace {

// The updater's configuration; without a key there is no `pubkey` member at all.
struct UpdaterPlugin {
    std::vector<std::string> endpoints;
    std::optional<std::string> pubkey;
};
constexpr auto fields_of(const UpdaterPlugin*) {
    return std::tuple{core::field("endpoints", &UpdaterPlugin::endpoints),
                      core::field("pubkey", &UpdaterPlugin::pubkey).absent_omitted()};
}

Fallible<std::unique_ptr<ApplicationContext>> build(shell::EmbeddedAssets assets, const ScopeFolders& folders) {
    AppConfiguration c;
    c.product_name = "Tarnlex";
    c.version = std::string(core::kVersion);
    c.identifier = std::string(core::kIdentifier);
    c.windows.push_back(main_window());
    c.asset_scope_patterns = {
        "$APPDATA/backgrounds/**",     "$APPDATA/instance-*/backgrounds/**",     "$APPDATA/dev/backgrounds/**",
        "$APPDATA/dev/instance-*/backgrounds/**", "$APPCACHE/preview-screenshots/**", "$HOME/.codex*/generated_images/**",
    };
    c.dev_url = "http://localhost:1420/";
    c.frontend_dist = "../dist";
    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.bundle.sidecars = {"binaries/tarnlex-watchdog", "binaries/tarnlex-pty-host", "binaries/tarnlex-mcp"};
    // The endpoints and the signing key of update packages are the release owner's, given to the
    // build; without a key the updater's verification fails with its own message for the missing
    // "pubkey", and without endpoints the placeholders answer nothing.
    UpdaterPlugin updater;
    // Blank entries are skipped, so a list of nothing but blanks counts as no endpoints.
    for (auto url : release_owner::kEndpoints)
        if (!url.empty()) updater.endpoints.emplace_back(url);
    if (updater.endpoints.empty())
        updater.endpoints = {"https://updates.tarnlex.invalid/tarnlex/update.json",
                             "https://git.tarnlex.invalid/tarnlex/tarnlex-release/raw/master/update.json"};
    if (!release_owner::kPubkey.empty()) updater.pubkey = std::string(release_owner::kPubkey);
    // The record is written out as JSON text and parsed again, which gives the JSON value that the
    // plugins map holds.
    c.plugins["updater"] = core::parse_json_or_throw(core::dump_json(core::record_json(updater)));

    std::vector<std::string> globs;
    // The configuration keeps the patterns with their variables; only these copies are resolved.
    for (auto& p : c.asset_scope_patterns) globs.push_back(resolve(p, folders));
    SemVer version = TRY(parse_semver(c.version));
    PackageInfo package{c.product_name, version, "you", "A Tarnlex app", "tarnlex"};
    AccessTable access = TRY(build_access_table());
    // c is moved from here on, so the globs, version and package details had to be taken from it
    // earlier.
    return std::make_unique<ApplicationContext>(ApplicationContext{
        std::move(c), assets, std::move(package), AssetScope(std::move(globs)),
        std::span<const std::uint8_t>(kIcon), installer_kind(installer_marker()), std::move(access)});
}

}  // namespace

Fallible<std::unique_ptr<ApplicationContext>> build_application_context(shell::EmbeddedAssets assets,
                                                                         const ScopeFolders& folders) {
    // Built on its own thread with a large stack, as the shell's start-up expects.
    struct Job {
        shell::EmbeddedAssets assets;
        const ScopeFolders* folders;
        // Empty until build has run. Both branches below fill it, which the dereference at the end
        // relies on.
        std::optional<Fallible<std::unique_ptr<ApplicationContext>>> result;
    } job{assets, &folders, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, shell::limits::kContextThreadStack);
    pthread_t thread;
    // Captures nothing, so it converts to the plain function pointer pthread_create wants; its
    // data arrives through the job pointer.
    auto body = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->result = build(j->assets, *j->folders);
        return nullptr;
    };
    int rc = pthread_create(&thread, &attr, body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread was started, so there is nothing to join and the build runs on the caller's
        // own stack.
        job.result = build(assets, folders);
    } else {
        // The thread writes into job, which lives on this stack: returning before it ends would
        // leave it a dangling pointer.
        pthread_join(thread, nullptr);
    }
    return std::move(*job.result);
}

}  // namespace tarnlex::shell

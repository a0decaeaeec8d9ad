#pragma once
// The application context compiled into the program: identity, the one window definition
// "main", security settings with the local-file scope, bundle, plugin settings and package
// information, and the embedded front-end. Built once before the shell; never changed after.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/semver.h"
#include "shell/access_table.h"
#include "shell/embedded_assets.h"

namespace tarnlex::shell {

struct Rgba {
    std::uint8_t r, g, b, a;
};

// Every key of the main window the Linux shell acts on; sizes in logical pixels.
struct WindowConfig {
    std::string label;
    bool create;
    std::string url;            // application page
    bool drag_drop_enabled;
    bool center;
    double width, height, min_width, min_height;
    bool resizable, maximizable, minimizable, closable;
    std::string title;
    bool fullscreen, focus, transparent, maximized, visible, decorations;
    bool always_on_top, skip_taskbar, shadow, incognito, zoom_hotkeys_enabled, use_https_scheme;
    Rgba background_color;
};

// The allow-list of local files the asset protocol serves, variables resolved.
class AssetScope {
public:
    explicit AssetScope(std::vector<std::string> globs) : globs_(std::move(globs)) {}
    const std::vector<std::string>& globs() const { return globs_; }
    // True when the absolute, normalised path matches a glob ("*" within one name, "**" any
    // number of folders). Paths holding "." or ".." names, or relative ones, never match.
    bool allows(const std::string& absolute_path) const;

private:
    std::vector<std::string> globs_;
};

using core::SemVer;
using core::parse_semver;

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct BundleSettings {
    bool active = true;
    std::vector<std::string> icons;
    std::vector<std::string> sidecars;
};

enum class InstallerKind { Deb, Rpm, AppImage, Msi, Nsis };
// The kind named by the last three letters of the 27-character marker, or none.
std::optional<InstallerKind> installer_kind(std::string_view marker);
// The marker as this executable carries it (the package build rewrites it after compiling).
std::string_view installer_marker();

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::vector<std::string> asset_scope_patterns;   // with $APPDATA, $APPCACHE, $HOME
    std::string dev_url;
    std::string frontend_dist;
    BundleSettings bundle;
    std::map<std::string, nlohmann::json> plugins;
};

struct ApplicationContext {
    AppConfiguration config;
    shell::EmbeddedAssets assets;
    PackageInfo package;
    AssetScope asset_scope;
    std::span<const std::uint8_t> default_window_icon;   // 32 x 32 RGBA
    std::optional<InstallerKind> installer;
    AccessTable access;   // who may call which of the shell's own operations

    const WindowConfig* window(std::string_view label) const;
};

// The folders the scope's variables stand for.
struct ScopeFolders {
    std::filesystem::path app_data, app_cache, home;
};
ScopeFolders scope_folders();

Fallible<std::unique_ptr<ApplicationContext>> build_application_context(shell::EmbeddedAssets assets,
                                                                         const ScopeFolders& folders);

inline constexpr std::string_view kMainLabel = "main";

}  // namespace tarnlex::shell

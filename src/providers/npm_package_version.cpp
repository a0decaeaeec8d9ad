/*
 * Reads a tool's version from the package.json of the npm package that holds its script. The
 * executable's links are resolved first, then the folders above are climbed to the nearest package
 * folder, whose "bin" must name that very script. Any doubt on the way gives none.
 */
#include "providers/npm_package_version.h"

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json_utils.h"
#include "providers/limits.h"
#include "providers/version.h"

namespace fs = std::filesystem;

namespace tarnlex::providers {
namespace {

// Whether the package's "bin" (one path, or a map of names to paths) names the script.
bool declares_bin(const nlohmann::json& bin, const fs::path& package_dir, const fs::path& script) {
    // The script is already canonical, so the entry is resolved too; otherwise a link or "./" in
    // it would defeat the comparison.
    auto names = [&](const nlohmann::json& entry) {
        std::error_code ec;
        return entry.is_string() && fs::weakly_canonical(package_dir / entry.get<std::string>(), ec) == script && !ec;
    };
    if (bin.is_string()) return names(bin);
    if (bin.is_object())
        for (const auto& [name, entry] : bin.items())
            if (names(entry)) return true;
    return false;
}

}  // namespace

std::optional<std::string> npm_package_version(const fs::path& executable) {
    std::error_code ec;
    const fs::path script = fs::canonical(executable, ec);
    // For ".../node_modules/@scope/tool/dist/cli.js" the climb skips "dist" and stops at "tool",
    // whose grandparent is node_modules.
    if (ec) return std::nullopt;
    // The package folder is the one directly under node_modules (or under its @scope folder).
    for (fs::path dir = script.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
        const fs::path parent = dir.parent_path();
        const bool in_node_modules = parent.filename() == "node_modules" ||
                                     (parent.filename().string().starts_with("@") &&
                                      parent.parent_path().filename() == "node_modules");
        if (!in_node_modules) continue;
        auto text = core::read_file(dir / "package.json");
        if (!text || text->size() > limits::kMaxPackageJsonBytes) return std::nullopt;
        auto doc = core::parse_json(*text);
        // Without a matching "bin" entry the script may merely lie inside the package, and its
        // version would say nothing about the tool.
        if (!doc.is_object() || !doc.contains("bin") || !declares_bin(doc["bin"], dir, script)) return std::nullopt;
        auto version = doc.find("version");
        if (version == doc.end() || !version->is_string()) return std::nullopt;
        return parse_version(version->get<std::string>());
    }
    return std::nullopt;
}

}  // namespace tarnlex::providers

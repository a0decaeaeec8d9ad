/*
 * Finds the machine's Node.js and npm by running them, and reports versions, path and version
 * manager as one LocalNodeEnv. A custom path kept in the tool store is tried first, then the node
 * that plain command lookup starts, then the known install folders; the first source that yields a
 * version ends the search. npm and the manager are worked out afterwards, because both depend on
 * the node path found. A failed probe leaves its fields empty instead of raising an error, while
 * the custom-path setter and getter pass store errors on.
 */
#include "providers/file_times.h"
#include "providers/local_node.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "core/child_env.h"
#include "core/child_process.h"
#include "core/path_env.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "providers/detection.h"
#include "providers/limits.h"
#include "providers/runner.h"
#include "providers/version.h"

namespace fs = std::filesystem;

namespace tarnlex::providers {
namespace {

// Key of the tool store row. Detection, the setter and the getter must share it, or a saved path
// would not be read back.
constexpr const char* kNodeRowId = "node";
constexpr const char* kNodeDisplayName = "Node.js";
constexpr const char* kNodeExecutable = "node";

// Trimmed output of a run, or none when it gives nothing.
std::optional<std::string> run_trimmed(core::Command cmd, std::uint64_t seconds) {
    auto out = providers::wait_with_timeout(cmd, seconds);
    if (!out) return std::nullopt;
    std::string text = core::trim(*out);
    if (text.empty()) return std::nullopt;
    return text;
}

// Drops every leading v: "v20.11.1" gives "20.11.1". Empty text, or text made only of v's, gives
// none.
std::optional<std::string> strip_v(std::string text) {
    auto v = text.find_first_not_of('v');
    if (v == std::string::npos) return std::nullopt;
    return text.substr(v);
}

// Splits a folder name into numbers for comparison: "v20.11.1" gives {20, 11, 1}. A piece that
// does not start with a digit, or overflows, counts as 0, so an odd name still compares.
std::vector<unsigned> version_parts(std::string_view name) {
    while (!name.empty() && name.front() == 'v') name.remove_prefix(1);
    std::vector<unsigned> parts;
    while (!name.empty()) {
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
        parts.push_back(ec == std::errc() ? value : 0);
        auto dot = name.find('.');
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    return parts;
}

// asdf keeps one folder per installed Node.js version; the newest one's bin folder.
std::optional<std::string> asdf_node_dir() {
    std::string base = core::child_env_var("ASDF_DATA_DIR").value_or("");
    if (base.empty()) {
        std::string home = core::child_env_var("HOME").value_or("");
        if (home.empty()) return std::nullopt;
        base = home + "/.asdf";
    }
    std::error_code ec;
    std::optional<fs::path> best;
    std::vector<unsigned> best_version;
    // With ec, a missing or unreadable folder ends the loop instead of throwing.
    for (fs::directory_iterator it(fs::path(base) / "installs" / "nodejs", ec), end; !ec && it != end; it.increment(ec)) {
        if (!path_exists(it->path() / "bin" / "node")) continue;
        auto version = version_parts(it->path().filename().string());
        // Vectors compare number by number, so {20, 11, 1} beats {20, 9, 0}; comparing the names
        // as text would reverse that.
        if (!best || version > best_version) {
            best = it->path() / "bin";
            best_version = std::move(version);
        }
    }
    if (!best) return std::nullopt;
    return best->string();
}

// Looks for a manager's name anywhere in the path, ignoring case:
// "/home/me/.nvm/versions/node/v20.11.1/bin/node" gives "nvm". The first match in this order wins.
std::optional<std::string> manager_from_path(const std::string& node_path) {
    std::string lower = node_path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("nvm") != std::string::npos) return "nvm";
    if (lower.find("fnm") != std::string::npos) return "fnm";
    if (lower.find("volta") != std::string::npos) return "volta";
    if (lower.find(".asdf") != std::string::npos) return "asdf";
    return std::nullopt;
}

// Fallback for a path that names no manager. A variable shows that the manager is set up, not that
// the node found belongs to it.
std::optional<std::string> manager_from_env() {
    auto set = [](const char* name) { return core::child_env_var(name).has_value(); };
    if (set("NVM_HOME") || set("NVM_DIR") || set("NVM_SYMLINK")) return "nvm";
    if (set("FNM_DIR")) return "fnm";
    if (set("VOLTA_HOME")) return "volta";
    if (set("ASDF_DIR")) return "asdf";
    return std::nullopt;
}

// Compares the major number only: "20.11.1" is judged as 20. The piece before the first dot must
// be all digits, so "20-rc.1" fails, as does a missing version.
bool meets_min(const std::optional<std::string>& version) {
    if (!version) return false;
    std::string_view major(*version);
    major = major.substr(0, major.find('.'));
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
    return ec == std::errc() && ptr == major.data() + major.size() && value >= providers::limits::kMinNodeMajor;
}

// Tries the npm that command lookup finds, then the one beside node, then npm's own script run by
// that node. Each step runs only when the one before gave no output; without a node path only the
// first is possible.
std::optional<std::string> npm_version(const std::optional<std::string>& node_path) {
    auto npm_run = [](core::Command cmd) { return run_trimmed(std::move(cmd), providers::limits::kNpmProbeSecs); };
    if (auto v = npm_run(core::hidden_command("npm").arg("--version"))) return v;
    if (!node_path) return std::nullopt;
    const fs::path dir = fs::path(*node_path).parent_path();
    if (path_exists(dir / "npm"))
        if (auto v = npm_run(core::hidden_command((dir / "npm").string()).arg("--version"))) return v;
    std::vector<fs::path> scripts;
    // For "/opt/node/bin/node" this is "/opt/node/lib/node_modules/npm/bin/npm-cli.js"; the next
    // candidate lies under "/opt/node/bin/node_modules" instead.
    if (dir.has_parent_path()) scripts.push_back(dir.parent_path() / "lib/node_modules/npm/bin/npm-cli.js");
    scripts.push_back(dir / "node_modules/npm/bin/npm-cli.js");
    for (const auto& script : scripts) {
        if (!path_exists(script)) continue;
        if (auto v = npm_run(core::hidden_command(*node_path).arg(script.string()).arg("--version"))) return v;
    }
    return std::nullopt;
}

}  // namespace

// Ties each JSON key to its member. The pointer is never read; it only selects the overload for
// this type. Renaming a key here changes what readers of the JSON see.
constexpr auto fields_of(const LocalNodeEnv*) {
    using E = LocalNodeEnv;
    return std::tuple{core::field("nodeInstalled", &E::node_installed),
                      core::field("nodeVersion", &E::node_version),
                      core::field("nodePath", &E::node_path),
                      core::field("nodeMeetsMin", &E::node_meets_min),
                      core::field("npmInstalled", &E::npm_installed),
                      core::field("npmVersion", &E::npm_version),
                      core::field("manager", &E::manager),
                      core::field("minRequired", &E::min_required)};
}

void to_json(nlohmann::json& j, const LocalNodeEnv& v) { j = core::json_value<nlohmann::json>(v); }
void to_json(nlohmann::ordered_json& j, const LocalNodeEnv& v) { j = core::record_json(v); }
core::RecordType record_type(const LocalNodeEnv*) { return core::record_type_of<LocalNodeEnv>("LocalNodeEnv"); }

std::vector<std::string> node_install_dirs() {
    auto dirs = core::node_install_dirs();
    // Added last, so asdf's node is asked only when no earlier folder holds one.
    if (auto asdf = asdf_node_dir()) dirs.push_back(*asdf);
    return dirs;
}

LocalNodeEnv detect_node_blocking(const std::optional<std::string>& custom_path) {
    LocalNodeEnv env;
    env.min_required = providers::limits::kMinNodeMajor;

    // A custom path that is gone or gives no version does not stop detection; the search goes on
    // as if none were set.
    if (custom_path && !custom_path->empty() && path_exists(*custom_path)) {
        if (auto v = providers::probe_version(*custom_path)) {
            env.node_version = v;
            env.node_path = *custom_path;
        }
    }
    if (!env.node_version) {
        // The version can be known while the path stays empty, when the PATH search finds no node.
        // npm is then tried by command lookup alone and the manager comes from the environment.
        if (auto out = run_trimmed(core::hidden_command("node").arg("--version"), providers::limits::kProbeVersionSecs)) {
            env.node_version = strip_v(*out);
            if (env.node_version)
                if (auto found = core::find_in_path("node", core::fix_path_env())) env.node_path = found->string();
        }
    }
    if (!env.node_version) {
        for (const auto& dir : node_install_dirs()) {
            fs::path node = fs::path(dir) / "node";
            if (!path_exists(node)) continue;
            // Only the first folder holding a node is asked, even when it fails.
            if (auto v = providers::probe_version(node.string())) {
                env.node_version = v;
                env.node_path = node.string();
            }
            break;
        }
    }
    env.node_installed = env.node_version.has_value();
    env.node_meets_min = meets_min(env.node_version);
    // Must follow the search above, since node_path leads to the npm that belongs to this node.
    env.npm_version = npm_version(env.node_path);
    env.npm_installed = env.npm_version.has_value();
    if (env.node_path) env.manager = manager_from_path(*env.node_path);
    if (!env.manager) env.manager = manager_from_env();
    return env;
}

LocalNodeEnv detect_local_nodejs(providers::ToolStore& store) {
    // A store error is treated like an unset path, so detection still runs.
    auto custom = store.get_tool_custom_path(kNodeRowId);
    return detect_node_blocking(custom ? *custom : std::nullopt);
}

Result<void> set_local_node_custom_path(providers::ToolStore& store, const std::optional<std::string>& custom_path) {
    // A missing path is refused before anything is stored. None or an empty string skips the check
    // and goes to the store as given.
    if (custom_path && !custom_path->empty() && !path_exists(*custom_path))
        return std::unexpected(AppError::custom(core::say("path.missing", "路径不存在: {path}", {*custom_path})));
    return store.upsert_tool_custom_path(kNodeRowId, kNodeDisplayName, kNodeExecutable, custom_path);
}

Result<std::optional<std::string>> get_local_node_custom_path(providers::ToolStore& store) {
    return store.get_tool_custom_path(kNodeRowId);
}

}  // namespace tarnlex::providers

#include "providers/npm_prefix_memory.h"

#include <array>
#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>
#include <vector>

#include "core/child_env.h"
#include "core/child_process.h"
#include "core/files.h"
#include "core/text.h"
#include "secrets/digest.h"

namespace fs = std::filesystem;

namespace tarnlex::providers {
namespace {

constexpr std::string_view kConfigPrefix = "npm_config_";

// npm reads its `npm_config_*` variables whatever their case, and passes over empty ones.
std::optional<std::string> config_var(const core::EnvMap& env, std::string_view name) {
    for (const auto& [key, value] : env)
        if (!value.empty() && core::ascii_lower(key) == fmt::format("{}{}", kConfigPrefix, name)) return value;
    return std::nullopt;
}

// A file by what changes when it is written, replaced or removed.
std::string identity(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return file.string() + " absent\n";
    return fmt::format("{} {} {} {}.{} {}.{}\n", file.string(), st.st_size, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                       st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

std::optional<fs::path> real_executable(const std::string& program, const std::string& path_env) {
    auto found = core::find_in_path(program, path_env);
    if (!found) return std::nullopt;
    std::error_code ec;
    auto real = fs::canonical(*found, ec);
    return ec ? *found : real;
}

// A version manager's launcher (asdf's or nodenv's script, mise's or Volta's binary under npm's or
// Node's name) picks the npm or Node it runs by files of its own that the stamp cannot know, so
// npm's answer is kept only when npm is npm's own script and Node a Node executable.
bool launched_directly(const std::optional<fs::path>& npm, const std::optional<fs::path>& node) {
    if (!npm || npm->filename() != "npm-cli.js") return false;
    if (!node || !node->filename().string().starts_with("node")) return false;
    std::ifstream in(*node, std::ios::binary);
    std::array<char, 4> magic{};
    return in.read(magic.data(), magic.size()) && std::string_view(magic.data(), magic.size()) == "\x7f" "ELF";
}

// A configuration file by its whole text (they are a few lines), with the variables it expands as
// ${NAME} (or ${NAME?}) and their values.
std::string config_file(const fs::path& file, const core::EnvMap& env) {
    auto text = core::read_file(file);
    if (!text) return file.string() + " absent\n";
    std::string out = fmt::format("{} {}\n{}\n", file.string(), text->size(), *text);
    for (size_t at = text->find("${"); at != std::string::npos; at = text->find("${", at + 2)) {
        const size_t end = text->find('}', at);
        if (end == std::string::npos) break;
        std::string name = text->substr(at + 2, end - at - 2);
        if (name.ends_with('?')) name.pop_back();
        auto it = env.find(name);
        out += fmt::format("${{{}}}={}\n", name, it == env.end() ? "(unset)" : it->second);
    }
    return out;
}

}  // namespace

std::optional<std::string> npm_prefix_stamp(const std::string& path_env, const fs::path& prefix) {
    const auto npm = real_executable("npm", path_env);
    const auto node = real_executable("node", path_env);
    if (!launched_directly(npm, node)) return std::nullopt;
    const core::EnvMap env = core::child_environment();
    std::string stamp = "PATH=" + path_env + "\n";
    for (const auto& [key, value] : env)
        if (key == "HOME" || key == "PREFIX" || key == "DESTDIR" || core::ascii_lower(key).starts_with(kConfigPrefix))
            stamp += key + "=" + value + "\n";
    stamp += identity(*npm) + identity(*node);

    // npm's own npmrc lies in its package folder, above the bin folder of npm-cli.js.
    std::vector<fs::path> configs{npm->parent_path().parent_path() / "npmrc"};
    auto home = env.find("HOME");
    configs.push_back(config_var(env, "userconfig").value_or(home == env.end() ? std::string() : home->second + "/.npmrc"));
    if (auto global = config_var(env, "globalconfig")) configs.emplace_back(*global);
    configs.push_back(prefix / "etc" / "npmrc");
    configs.emplace_back("/etc/npmrc");
    for (const auto& file : configs) stamp += config_file(file, env);
    return stamp;
}

std::optional<fs::path> remembered_npm_prefix(const fs::path& file, const std::string& path_env) {
    auto text = core::read_file(file);
    if (!text) return std::nullopt;
    const size_t line = text->find('\n');
    if (line == std::string::npos || line == 0) return std::nullopt;
    fs::path prefix = text->substr(0, line);
    auto stamp = npm_prefix_stamp(path_env, prefix);
    if (!stamp || text->substr(line + 1) != secrets::sha256_hex(*stamp) + "\n") return std::nullopt;
    return prefix;
}

void remember_npm_prefix(const fs::path& file, const std::string& path_env, const fs::path& prefix) {
    auto stamp = npm_prefix_stamp(path_env, prefix);
    if (!stamp) return;
    // Only the stamp's digest is kept: npmrc files and npm's variables may hold registry tokens.
    (void)core::write_file_atomic(file, prefix.string() + "\n" + secrets::sha256_hex(*stamp) + "\n");
}

}  // namespace tarnlex::providers

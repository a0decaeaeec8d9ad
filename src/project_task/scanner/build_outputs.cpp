// Programs an earlier build left in the usual output folders: launch them, after a rebuild
// where the folder is a CMake or qmake project.
#include <fstream>
#include <set>

#include "core/say.h"
#include "core/text.h"
#include "project_task/limits.h"
#include "project_task/scanner/detectors.h"

namespace tarnlex::project_task::scanner {

namespace {

constexpr std::string_view kOutputFolders[] = {"build/bin", "build/Debug", "build/Release", "build",
                                               "bin",       "Debug",       "Release",       "out",
                                               "out/build/Debug", "out/build/Release"};

// Tools that builds copy next to programs, never worth launching.
constexpr std::string_view kBundledTools[] = {"gifski", "vc_redist", "windeployqt"};

constexpr std::string_view kFailLine = "printf '\\033[31m%s\\033[0m\\n'";

std::vector<fs::path> output_folders(const fs::path& dir) {
    std::vector<fs::path> out;
    std::set<fs::path> seen;
    auto add = [&](const fs::path& p) {
        if (seen.insert(p.lexically_normal()).second) out.push_back(p);
    };
    for (auto rel : kOutputFolders) add(dir / fs::path(std::string(rel)));
    for (const auto& entry : list_dir(dir / "build")) {
        std::error_code ec;
        if (!entry.is_directory(ec)) continue;
        add(entry.path() / "bin");
        add(entry.path());
    }
    return out;
}

// A built program: an executable regular ELF file that is not a shared library.
bool is_built_program(const fs::directory_entry& entry) {
    std::error_code ec;
    const auto status = entry.status(ec);
    if (ec || !fs::is_regular_file(status)) return false;
    if ((status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) == fs::perms::none)
        return false;
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".so") || name.find(".so.") != std::string::npos) return false;
    std::ifstream in(entry.path(), std::ios::binary);
    char magic[4] = {};
    return in.read(magic, 4) && std::string_view(magic, 4) == "\x7f" "ELF";
}

bool worth_launching(const std::string& name) {
    const std::string lower = core::ascii_lower(name);
    if (lower.starts_with("qt") || lower.find("test") != std::string::npos || lower.find("smoke") != std::string::npos)
        return false;
    for (auto tool : kBundledTools)
        if (lower == tool) return false;
    return true;
}

// A sh statement that stops running copies of the program at "$app" and nothing else.
std::string port_owner_script() {
    // The shell's own test compares the files themselves, so the loop starts no process per entry.
    return "for p in /proc/[0-9]*; do [ \"$p/exe\" -ef \"$app\" ] && kill \"${p#/proc/}\"; done 2>/dev/null";
}

// Start the program from its own folder, or say it is missing.
std::string launch_script() {
    return fmt::format(
        "if [ -x \"$app\" ]; then (cd \"$(dirname \"$app\")\" && \"$app\"); else {} \"Executable not found: $app\"; fi",
        kFailLine);
}

std::string after_build(std::string_view build) {
    return fmt::format("{}; code=$?; if [ \"$code\" -eq 0 ]; then {}; else {} \"Build failed with exit code $code\"; fi", build,
                       launch_script(), kFailLine);
}

// The CMake build tree of a program: its own folder or the nearest above holding a cache.
std::string cmake_tree_of(const fs::path& scanned, const fs::path& program) {
    const fs::path top = scanned.lexically_normal();
    for (fs::path dir = program.parent_path().lexically_normal();; dir = dir.parent_path()) {
        const bool at_top = dir == top;
        const std::string rel = folder_label(dir, top);
        if (rel.empty() && !at_top) break;  // outside the scanned folder
        if (is_file(dir / "CMakeCache.txt")) return at_top ? "." : rel;
        if (at_top) break;
    }
    return "build";
}

bool has_qmake_project(const fs::path& dir) {
    for (const auto& entry : list_dir(dir))
        if (entry.path().extension() == ".pro") return true;
    return false;
}

}  // namespace

void detect_executables(const ScanFolder& f, Candidates& out) {
    std::set<std::string> handled;
    std::size_t proposed = 0;
    const bool cmake = is_file(f.dir / "CMakeLists.txt");
    for (const auto& folder : output_folders(f.dir)) {
        for (const auto& entry : list_dir(folder)) {
            if (proposed == limits::kMaxExecutables) return;
            const std::string exe = entry.path().filename().string();
            if (!worth_launching(exe) || !is_built_program(entry)) continue;
            const std::string rel = folder_label(entry.path(), f.dir);
            if (!handled.insert(rel).second) continue;
            const std::string app = "app=\"$(pwd -P)\"/" + core::shell_quote(rel) + "; " + port_owner_script();
            if (cmake) {
                const std::string tree = cmake_tree_of(f.dir, entry.path());
                const auto cache = f.dir / tree / "CMakeCache.txt";
                const std::string program =
                    (is_file(cache) ? cmake_from_cache(cache) : cmake_build_dir(f.dir)).value_or("cmake");
                f.add(out, core::say("project_task.build_and_start", "构建 + 启动 {program}", {exe}),
                      "cmake=" + core::shell_quote(program) + "; " + app + "; " +
                          after_build("\"$cmake\" --build " + core::shell_quote(tree) + " --config 'Debug'"),
                      std::nullopt, "cmake build + " + rel);
            } else if (has_qmake_project(f.dir)) {
                f.add(out, core::say("project_task.build_and_start", "构建 + 启动 {program}", {exe}), app + "; " + after_build("make"), std::nullopt, "make + " + rel);
            }
            f.add(out, core::say("project_task.start_built", "启动 {program}（已构建）", {exe}), app + "; " + launch_script(), std::nullopt, rel);
            ++proposed;
        }
    }
}

}  // namespace tarnlex::project_task::scanner

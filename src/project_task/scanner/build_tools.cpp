// Build tools: Cargo, Tauri, Gradle, Android, HarmonyOS, qmake and CMake projects.
#include <algorithm>

#include "core/say.h"
#include "core/text.h"
#include "project_task/limits.h"
#include "project_task/scanner/detectors.h"

namespace tarnlex::project_task::scanner {

namespace {

// The Cargo binary named by a `name = "x"` line, if the line is one.
std::optional<std::string> cargo_bin_name(std::string_view line) {
    // `cargo_bin_name` gets lines already trimmed by `detect_cargo`, so the key has to stand at
    // the very start.
    if (!line.starts_with("name")) return std::nullopt;
    line.remove_prefix(4);
    auto value = line.find_first_not_of(" \t=");
    // Only blanks and "=" may stand before the opening quote. For `names = "x"` the first other
    // character is the "s", so a longer key that merely begins with "name" is rejected here.
    if (value == std::string_view::npos || line[value] != '"' || value == 0) return std::nullopt;
    // Blanks alone, as in `name "x"`, would pass the test above, so the "=" is asked for
    // separately.
    if (line.substr(0, value).find('=') == std::string_view::npos) return std::nullopt;
    // For `name = "tool" # main` the text after the key is ` = "tool" # main`, so `value` is 3;
    // cutting 4 characters leaves `tool" # main`, and the next quote ends the answer "tool".
    line.remove_prefix(value + 1);
    auto close = line.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(0, close));
}

// The relative `./gradlew` works because `ScanFolder::add` wraps the command to run inside the
// scanned folder.
std::string gradle_word(const fs::path& dir) { return is_file(dir / "gradlew") ? "./gradlew" : "gradle"; }

}  // namespace

// Searches the manifest as text instead of parsing it. A manifest without `[package]` gets no
// general commands, yet its `[[bin]]` tables are still read.
void detect_cargo(const ScanFolder& f, Candidates& out) {
    auto text = read_text(f.dir / "Cargo.toml");
    if (!text) return;
    if (text->find("[package]") != std::string::npos) {
        f.add(out, "cargo run", "cargo run", std::nullopt, "Cargo.toml:[package]");
        f.add(out, "cargo test", "cargo test", std::nullopt, "Cargo.toml:[package]");
        f.add(out, "cargo clippy", "cargo clippy --all-targets", std::nullopt, "Cargo.toml:[package]");
    }
    // Remembers whether the last table header seen was `[[bin]]`. Without it the package's own
    // `name` would be proposed as a binary.
    bool in_bin = false;
    for (auto raw : text_lines(*text)) {
        const std::string line = core::trim(raw);
        // Has to be tested before the plain "[" below, which this header also starts with.
        if (line.starts_with("[[bin]]")) {
            in_bin = true;
        } else if (line.starts_with("[")) {
            // Any other header, such as `[dependencies]`, ends the binary's table.
            in_bin = false;
        } else if (in_bin) {
            // Other keys of the table yield none and are passed over. The name is quoted for the
            // shell in the command only; title and source show it as written.
            if (auto bin = cargo_bin_name(line))
                f.add(out, "cargo run --bin " + *bin, "cargo run --bin " + core::shell_quote(*bin), std::nullopt,
                      "Cargo.toml:[[bin]].name=" + *bin);
        }
    }
}

// The marker file lies in `src-tauri`, but the proposal belongs to the folder above it, where the
// package manager is looked up and the command runs.
void detect_tauri(const ScanFolder& f, Candidates& out) {
    if (!is_file(f.dir / "src-tauri" / "tauri.conf.json")) return;
    const std::string pm = detect_package_manager(f.dir);
    // `add` wraps the command but passes the source on unchanged, so the folder's label is put in
    // front here.
    const std::string source = f.label.empty() ? "src-tauri/tauri.conf.json" : f.label + "/src-tauri/tauri.conf.json";
    f.add(out, f.prefix + pm + " tauri dev", pm + " tauri dev", 1420, source);
}

// When both build scripts exist, only the Groovy one is read.
void detect_gradle(const ScanFolder& f, Candidates& out) {
    const bool groovy = is_file(f.dir / "build.gradle");
    if (!groovy && !is_file(f.dir / "build.gradle.kts")) return;
    // A script that cannot be read counts as empty, which still leaves `gradle build` proposed
    // below.
    const std::string text = read_text(f.dir / (groovy ? "build.gradle" : "build.gradle.kts")).value_or("");
    const std::string gw = gradle_word(f.dir);
    if (text.find("org.springframework.boot") != std::string::npos)
        f.add(out, "gradle bootRun", gw + " bootRun", 8080, "build.gradle:spring-boot plugin");
    if (text.find("application") != std::string::npos || text.find("mainClass") != std::string::npos)
        f.add(out, "gradle run", gw + " run", std::nullopt, "build.gradle:application plugin");
    f.add(out, "gradle build", gw + " build", std::nullopt, "build.gradle");
}

// The settings file marks the root of a Gradle build. Only direct sub-folders are looked at for
// application modules, not deeper ones.
void detect_android(const ScanFolder& f, Candidates& out) {
    if (!is_file(f.dir / "settings.gradle") && !is_file(f.dir / "settings.gradle.kts")) return;
    std::vector<std::string> modules;
    for (const auto& entry : list_dir(f.dir)) {
        std::error_code ec;
        if (!entry.is_directory(ec)) continue;
        for (const char* file : {"build.gradle", "build.gradle.kts"}) {
            auto text = read_text(entry.path() / file);
            // Library modules apply another plugin and cannot be installed as an app, so they are
            // not collected.
            if (text && text->find("com.android.application") != std::string::npos)
                modules.push_back(entry.path().filename().string());
        }
    }
    // Keeps the adb proposals away from Gradle builds that have no Android application.
    if (modules.empty()) return;
    const std::string gw = gradle_word(f.dir);
    const std::string p = f.prefix;
    for (const auto& m : modules) {
        const std::string source = "android: " + m;
        // The task path starts with a colon so that Gradle resolves it from the root project:
        // module `app` gives `:app:installDebug`.
        f.add(out, core::say("project_task.android_install", "{prefix}android: {module} installDebug (装到设备)", {p, m}), gw + " " + core::shell_quote(":" + m + ":installDebug"),
              std::nullopt, source);
        f.add(out, p + "android: " + m + " assembleDebug (debug APK)",
              gw + " " + core::shell_quote(":" + m + ":assembleDebug"), std::nullopt, source);
        f.add(out, p + "android: " + m + " assembleRelease (release APK)",
              gw + " " + core::shell_quote(":" + m + ":assembleRelease"), std::nullopt, source);
    }
    // From here on the proposals concern the whole build or the connected devices, so they are
    // added once and not per module.
    f.add(out, p + "android: clean", gw + " clean", std::nullopt, "android: clean");
    f.add(out, core::say("project_task.adb_logcat", "{prefix}adb logcat (实时日志)", {p}), "adb logcat", std::nullopt, "android: logcat");
    f.add(out, core::say("project_task.adb_devices", "{prefix}adb devices (列出设备)", {p}), "adb devices -l", std::nullopt, "android: devices");
}

// `build-profile.json5` alone is not enough; one of the three other project files has to stand
// beside it.
void detect_harmonyos(const ScanFolder& f, Candidates& out) {
    if (!is_file(f.dir / "build-profile.json5")) return;
    if (!is_file(f.dir / "hvigorfile.ts") && !is_file(f.dir / "oh-package.json5") &&
        !is_file(f.dir / "hvigorfile.js"))
        return;
    const std::string hv = is_file(f.dir / "hvigorw") ? "./hvigorw" : "hvigor";
    std::vector<std::string> modules;
    for (const auto& entry : list_dir(f.dir)) {
        std::error_code ec;
        if (entry.is_directory(ec) && is_file(entry.path() / "src" / "main" / "module.json5"))
            modules.push_back(entry.path().filename().string());
    }
    // Falls back to the folder `entry` only when no module was recognised by its `module.json5`.
    // The list may stay empty even then, and the project-wide commands below are still proposed,
    // unlike in `detect_android`.
    if (modules.empty() && is_dir(f.dir / "entry")) modules.push_back("entry");
    const std::string p = f.prefix;
    for (const auto& m : modules) {
        // Left open at `buildMode=` so that the two proposals below complete it with `debug` or
        // `release`.
        const std::string hap = hv + " assembleHap --mode module -p " + core::shell_quote("module=" + m + "@default") +
                                " -p product=default -p buildMode=";
        f.add(out, p + "harmonyos: " + m + " assembleHap (debug)", hap + "debug --no-daemon", std::nullopt,
              "harmonyos: " + m + " assembleHap debug");
        f.add(out, p + "harmonyos: " + m + " assembleHap (release)", hap + "release --no-daemon", std::nullopt,
              "harmonyos: " + m + " assembleHap release");
    }
    f.add(out, p + "harmonyos: assembleApp (release)",
          hv + " assembleApp --mode project -p product=default -p buildMode=release --no-daemon", std::nullopt,
          "harmonyos: assembleApp release");
    f.add(out, p + "harmonyos: clean", hv + " clean", std::nullopt, "harmonyos: clean");
    f.add(out, core::say("project_task.hdc_targets", "{prefix}hdc list targets (列出设备)", {p}), "hdc list targets", std::nullopt, "harmonyos: hdc list");
    f.add(out, core::say("project_task.hdc_hilog", "{prefix}hdc hilog (实时日志)", {p}), "hdc hilog", std::nullopt, "harmonyos: hilog");
}

void detect_qmake(const ScanFolder& f, Candidates& out) {
    std::vector<std::string> projects;
    for (const auto& entry : list_dir(f.dir)) {
        const std::string name = entry.path().filename().string();
        // The name goes into titles, commands and sources, so a file whose name is not valid UTF-8
        // is left out.
        if (entry.path().extension() == ".pro" && core::is_valid_utf8(name)) projects.push_back(name);
    }
    if (projects.empty()) return;
    // The list keeps the order of the file system, so that order decides which projects fall
    // within the limit.
    for (std::size_t i = 0; i < projects.size() && i < limits::kMaxProFiles; ++i) {
        const std::string& p = projects[i];
        f.add(out, "qmake + make · " + p, "qmake " + core::shell_quote(p) + " && make", std::nullopt, p);
        f.add(out, "qmake · " + p, "qmake " + core::shell_quote(p), std::nullopt, p + ":qmake");
    }
    // These work on the Makefile that a qmake run writes, so they are added once, however many
    // project files there are.
    f.add(out, "make", "make", std::nullopt, "qt-make");
    f.add(out, "make clean", "make clean", std::nullopt, "qt-make");
}

void detect_cmake(const ScanFolder& f, Candidates& out) {
    if (!is_file(f.dir / "CMakeLists.txt")) return;
    // If the file cannot be read, the general commands are still proposed, only without the Qt
    // one.
    const std::string text = read_text(f.dir / "CMakeLists.txt").value_or("");
    bool qt = false;
    // A plain text search: a project that spells its `find_package` differently still counts as Qt
    // when it links a target such as `Qt6::Widgets`.
    for (std::string_view marker : {"find_package(Qt5", "find_package(Qt6", "Qt5::", "Qt6::"})
        qt = qt || text.find(marker) != std::string::npos;
    // Prefers the cmake program that an existing build tree recorded, and takes `cmake` from the
    // PATH when there is none or it is gone.
    const std::string c = quote_for_call(cmake_build_dir(f.dir).value_or("cmake"));
    f.add(out, "cmake configure (Debug)", c + " -B build -DCMAKE_BUILD_TYPE=Debug", std::nullopt, "CMakeLists.txt");
    f.add(out, "cmake build (Debug)", c + " --build build --config Debug", std::nullopt, "CMakeLists.txt");
    // Gives the type twice because single-configuration generators take it when configuring and
    // multi-configuration ones when building. It shares the `build` tree with the Debug proposals,
    // so running it switches that tree's type.
    f.add(out, "cmake build (Release)",
          c + " -B build -DCMAKE_BUILD_TYPE=Release && " + c + " --build build --config Release", std::nullopt,
          "CMakeLists.txt");
    // `$Qt_DIR` is expanded by the shell when the task runs, not during the scan.
    if (qt)
        f.add(out, "cmake configure (Qt, Debug)", c + " -B build -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH=\"$Qt_DIR\"",
              std::nullopt, "CMakeLists.txt:Qt");
    f.add(out, "cmake clean", c + " --build build --target clean", std::nullopt, "CMakeLists.txt");
}

// "/" is not among the plain characters, so `cmake` stays as it is while a full path goes through
// `shell_quote`. An empty program is quoted too, since the bare word would vanish from the
// command.
std::string quote_for_call(std::string_view program) {
    const bool plain = !program.empty() && program.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                     "0123456789._+-") == std::string_view::npos;
    return plain ? std::string(program) : core::shell_quote(program);
}

std::optional<std::string> cmake_from_cache(const fs::path& cache) {
    auto text = read_text(cache);
    if (!text) return std::nullopt;
    for (auto line : text_lines(*text)) {
        // Cache entries have the form `KEY:TYPE=VALUE`. The colon in the prefix keeps out longer
        // keys, and the value begins after the first "=".
        if (!line.starts_with("CMAKE_COMMAND:")) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string program = core::trim(line.substr(eq + 1));
        // A cache can outlive the cmake that wrote it. The answer is then none, so that callers
        // fall back, and later lines are not searched.
        if (program.empty() || !is_file(program)) return std::nullopt;
        return program;
    }
    return std::nullopt;
}

// Answers the cmake program that a build tree recorded, not the path of the tree.
std::optional<std::string> cmake_build_dir(const fs::path& folder) {
    const fs::path build = folder / "build";
    // A cache directly in `build` decides alone: if its program is gone, the sub-folders are not
    // tried.
    if (is_file(build / "CMakeCache.txt")) return cmake_from_cache(build / "CMakeCache.txt");
    std::vector<fs::path> trees;
    for (const auto& entry : list_dir(build)) {
        std::error_code ec;
        if (entry.is_directory(ec) && is_file(entry.path() / "CMakeCache.txt")) trees.push_back(entry.path());
    }
    if (trees.empty()) return std::nullopt;
    // `list_dir` keeps the order of the file system, so sorting makes the choice repeatable:
    // `build/Debug` comes before `build/Release`. Only the first tree is asked.
    std::sort(trees.begin(), trees.end());
    return cmake_from_cache(trees.front() / "CMakeCache.txt");
}

}  // namespace tarnlex::project_task::scanner

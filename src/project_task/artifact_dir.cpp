// The folder a task's build output most likely lies in, from its command and where it was found.
#include "core/file_kind.h"
#include "core/text.h"
#include "project_task/store.h"

namespace tarnlex::project_task {

namespace {

namespace fs = std::filesystem;

// The module folder named by a source such as "web/package.json:scripts.dev" (relative, "/"
// separators), or empty when it names none.
std::string module_of(const std::string& source) {
    const std::string head = source.substr(0, source.find(':'));
    if (source.find("@SpringBootApplication") != std::string::npos) {
        std::string module = core::replace_all(core::trim(head), "\\", "/");
        return module == "." ? std::string() : module;
    }
    auto cut = head.find_last_of("/\\");
    if (cut == std::string::npos) return {};
    return core::replace_all(head.substr(0, cut), "\\", "/");
}

struct ArtifactRule {
    std::vector<std::string_view> in_command;
    std::vector<std::string_view> in_source;
    bool command_starts_with_go = false;
    bool under_module = false;
    std::vector<std::string_view> candidates;
};

// The project kinds in the order they are tried; the first that matches gives the candidates.
const std::vector<ArtifactRule>& artifact_rules() {
    static const std::vector<ArtifactRule> rules = {
        {{"tauri"}, {"tauri.conf.json"}, false, false,
         {"src-tauri/target/release/bundle", "src-tauri/target/release", "src-tauri/target/debug", "src-tauri/target"}},
        {{"cargo"}, {"cargo.toml"}, false, false, {"target/release", "target/debug", "target"}},
        {{"mvn"}, {"pom.xml", "spring-boot"}, false, true, {"target"}},
        {{"gradle"}, {"build.gradle"}, false, true, {"build/libs", "build"}},
        {{"npm ", "pnpm ", "yarn ", "bun ", "vite", "next", "nuxt", "vue-cli-service", "ng "},
         {"package.json"}, false, true, {"dist", "build", ".output", ".next", "out", "unpackage/dist"}},
        {{"cmake"}, {"cmakelists"}, false, false, {"build/bin", "build/Release", "build/Debug", "build"}},
        {{"qmake", "mingw32-make"}, {".pro", "qt-make"}, false, false, {"release", "debug", "build"}},
        {{}, {"go.mod", "main.go"}, true, false, {"bin", "dist"}},
        {{"uvicorn"}, {"manage.py", "fastapi", "flask"}, false, false, {"dist"}},
    };
    return rules;
}

// A built program here has no extension: a source naming an existing executable file counts too.
bool names_program(const fs::path& base, const std::string& artefact) {
    const std::string lower = core::ascii_lower(artefact);
    if (lower.ends_with(".exe") || lower.ends_with(".jar")) return true;
    std::error_code ec;
    const auto status = fs::status(base / artefact, ec);
    return !ec && fs::is_regular_file(status) && (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

bool contains_any(const std::string& text, const std::vector<std::string_view>& words) {
    for (auto w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

}  // namespace

ArtifactDirResult artifact_dir_of(const ProjectTask& task) {
    const std::string trimmed_cwd = task.cwd ? core::trim(*task.cwd) : std::string();
    const fs::path base = trimmed_cwd.empty() ? fs::path(task.project_path) : fs::path(trimmed_cwd);
    const std::string source = task.source.value_or("");
    const std::string module = module_of(source);
    const fs::path task_dir = module.empty() ? base : base / module;

    // A source naming a built program or jar ("... + build/app.jar") points at its folder.
    auto last_piece = source.rfind(" + ");
    const std::string artefact = core::trim(last_piece == std::string::npos ? source : source.substr(last_piece + 3));
    if (!artefact.empty() && names_program(base, artefact)) {
        const fs::path parent = fs::path(artefact).parent_path();
        if (!parent.empty() && core::is_dir(base / parent)) return {(base / parent).string(), true};
    }

    const std::string cmd = core::ascii_lower(task.command);
    const std::string src = core::ascii_lower(source);
    for (const auto& rule : artifact_rules()) {
        const bool matches = contains_any(cmd, rule.in_command) || contains_any(src, rule.in_source) ||
                             (rule.command_starts_with_go && cmd.starts_with("go "));
        if (!matches) continue;
        const fs::path& root = rule.under_module ? task_dir : base;
        for (auto candidate : rule.candidates) {
            const fs::path dir = root / fs::path(std::string(candidate));
            if (core::is_dir(dir)) return {dir.string(), true};
        }
        break;
    }
    return {core::is_dir(task_dir) ? task_dir.string() : base.string(), false};
}

}  // namespace tarnlex::project_task

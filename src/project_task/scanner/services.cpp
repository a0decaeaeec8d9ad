// Compose files, Makefiles, Python web applications and Go modules.
#include <cctype>
#include <set>

#include "core/text.h"
#include "project_task/limits.h"
#include "project_task/scanner/detectors.h"

namespace tarnlex::project_task::scanner {

// Proposes tasks from files that mark a Compose setup, a Makefile, a Python web application or a
// Go module. The four detectors share no state: each checks its own marker files in the folder,
// appends to the same list and adds nothing when they are absent. Compose files and Makefiles are
// read line by line with simple text rules instead of a full parser, and the names found there are
// shell-quoted before they enter a command.
void detect_compose(const ScanFolder& f, Candidates& out) {
    std::string file;
    // The order is the priority: a folder with several of these files gets proposals for the first
    // match alone.
    for (const char* name : {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"}) {
        if (is_file(f.dir / name)) {
            file = name;
            break;
        }
    }
    if (file.empty()) return;
    // Both whole-file commands are added before the file is read, so they remain even if reading
    // fails.
    f.add(out, "docker compose up · " + file, "docker compose -f " + file + " up", std::nullopt, file);
    f.add(out, "docker compose up -d · " + file, "docker compose -f " + file + " up -d", std::nullopt, file);
    auto text = read_text(f.dir / file);
    if (!text) return;
    // Indent of the "services:" line; unset until that line is found, and everything before it is
    // ignored.
    std::optional<std::size_t> base;
    std::size_t services = 0;
    for (auto line : text_lines(*text)) {
        const std::size_t indent = indent_of(line);
        const std::string_view body = line.substr(indent);
        if (body.empty() || body.starts_with("#")) continue;
        if (!base) {
            if (body.starts_with("services:")) base = indent;
            continue;
        }
        // A key at or left of the "services:" indent closes the section. With "services:" at 0,
        // "web:" at 2 is a service, "image: nginx" at 4 is passed over, and "volumes:" at 0 ends
        // the loop.
        if (indent <= *base && body.find(':') != std::string_view::npos && !body.starts_with("-")) break;
        if (indent != *base + 2) continue;
        const std::string service = core::trim(body.substr(0, body.find(':')));
        if (service.empty() || service.find_first_of(" \t") != std::string::npos) continue;
        if (services++ == limits::kMaxComposeServices) break;
        f.add(out, "compose: " + service, "docker compose -f " + file + " up " + core::shell_quote(service), std::nullopt,
              file + ":services." + service);
    }
}

void detect_makefile(const ScanFolder& f, Candidates& out) {
    auto text = read_text(f.dir / "Makefile");
    if (!text) return;
    // The set merges repeated targets and orders them, so the cap below keeps the first names in
    // byte order, not the first in the file.
    std::set<std::string> targets;
    for (auto line : text_lines(*text)) {
        // Indented lines are recipe lines, whose colons name no target.
        if (line.empty() || std::isspace(static_cast<unsigned char>(line.front()))) continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string target = core::trim(line.substr(0, colon));
        if (target.empty() || target.find('=') != std::string::npos || target.find_first_of(" \t") != std::string::npos ||
            target.starts_with("."))
            continue;
        targets.insert(target);
    }
    std::size_t n = 0;
    for (const auto& t : targets) {
        if (n++ == limits::kMaxMakeTargets) break;
        f.add(out, "make " + t, "make " + core::shell_quote(t), std::nullopt, "Makefile:" + t);
    }
}

void detect_python_web(const ScanFolder& f, Candidates& out) {
    if (is_file(f.dir / "manage.py")) {
        f.add(out, "django runserver", "python3 manage.py runserver", 8000, "manage.py");
        f.add(out, "django migrate", "python3 manage.py migrate", std::nullopt, "manage.py");
    }
    // A missing file counts as empty, and the newline between the two keeps a match from spanning
    // them. Lowercasing lets "Flask==3.0" match "flask".
    const std::string deps = core::ascii_lower(read_text(f.dir / "requirements.txt").value_or("") + "\n" +
                                               read_text(f.dir / "pyproject.toml").value_or(""));
    if (is_file(f.dir / "main.py") && deps.find("fastapi") != std::string::npos)
        f.add(out, "uvicorn main:app", "uvicorn main:app --reload", 8000, "main.py + fastapi");
    if (is_file(f.dir / "app.py") && deps.find("flask") != std::string::npos)
        f.add(out, "flask run", "flask run", 5000, "app.py + flask");
}

void detect_go(const ScanFolder& f, Candidates& out) {
    if (!is_file(f.dir / "go.mod")) return;
    // go.mod alone is enough for test and build; running also needs a main.go in this very folder.
    if (is_file(f.dir / "main.go")) f.add(out, "go run .", "go run .", std::nullopt, "main.go");
    f.add(out, "go test ./...", "go test ./...", std::nullopt, "go.mod");
    f.add(out, "go build", "go build ./...", std::nullopt, "go.mod");
}

}  // namespace tarnlex::project_task::scanner

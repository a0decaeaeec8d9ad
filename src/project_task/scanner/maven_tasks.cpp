// Maven projects: Spring Boot and Quarkus applications module by module, a plain Java
// application with a main class, the usual build goals, and Spring Boot jars already built.
#include <algorithm>
#include <set>

#include "core/say.h"
#include "core/text.h"
#include "project_task/maven.h"
#include "project_task/limits.h"
#include "project_task/scanner/detectors.h"

namespace tarnlex::project_task::scanner {

namespace {

// A module of the scanned project: `label` names it in proposals (relative to the project
// folder, "." for the scanned folder at the root), `rel` is its folder relative to the scanned
// folder, where the commands run.
struct MavenModule {
    std::string label;
    // Relative to the scanned folder even when that is a sub-folder: scanning `services` with the
    // module `api` gives the label `services/api` but `rel` `api`.
    std::string rel;
    // Used to read the module's files; the commands are built from `rel`.
    fs::path dir;
};

// A module can be in both lists. The scanned folder, if listed, comes first in each, which
// `detect_maven` relies on.
struct MavenModules {
    std::vector<MavenModule> spring;
    std::vector<MavenModule> quarkus;
    std::set<fs::path> visited;  // a module list that leads back is not walked again
};

// Searches the pom as text, so a mention of the plugin anywhere in it counts.
void add_by_plugins(const std::string& pom, const MavenModule& module, MavenModules& lists) {
    if (pom.find("spring-boot-maven-plugin") != std::string::npos) lists.spring.push_back(module);
    if (pom.find("quarkus-maven-plugin") != std::string::npos) lists.quarkus.push_back(module);
}

// Walks the module tree depth first and lists only the modules below `dir`; the caller adds `dir`
// itself beforehand.
void scan_maven_module(const fs::path& dir, const std::string& pom, const std::string& parent_label,
                       const std::string& parent_rel, MavenModules& lists) {
    std::error_code ec;
    // Resolving links and ".." gives one key to a folder reached by different paths. The key is
    // stored before the walk goes down, so a module list that leads back stops here; if resolving
    // fails, the normalised path serves instead.
    auto canonical = fs::weakly_canonical(dir, ec);
    if (!lists.visited.insert(ec ? dir.lexically_normal() : canonical).second) return;
    for (const auto& name : pom_modules(pom)) {
        const fs::path module_dir = dir / name;
        auto module_pom = read_text(module_dir / "pom.xml");
        // A module without a readable pom is skipped together with everything below it.
        if (!module_pom) continue;
        // The top has an empty label or the `rel` ".", and neither may end up in a path. From the
        // root, `web` gives label and `rel` `web`, and its module `api` gives `web/api` for both.
        MavenModule module{parent_label.empty() ? name : parent_label + "/" + name,
                           parent_rel == "." ? name : parent_rel + "/" + name, module_dir};
        add_by_plugins(*module_pom, module, lists);
        scan_maven_module(module_dir, *module_pom, module.label, module.rel, lists);
    }
}

std::uint16_t quarkus_port(const fs::path& module) {
    auto text = read_text(module / "src" / "main" / "resources" / "application.properties");
    if (!text) return limits::kDefaultJavaPort;
    for (auto raw : text_lines(*text)) {
        const std::string line = core::trim(raw);
        if (!line.starts_with("quarkus.http.port")) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // A value that is no port number does not end the search; later lines are tried before the
        // default is used. `quarkus.http.port=${PORT:8081}` gives 8081.
        if (auto port = parse_port(clean_port_value(core::trim(line.substr(eq + 1))))) return *port;
    }
    return limits::kDefaultJavaPort;
}

// Kills whatever listens on the port first, as a restart from the IDE would.
std::string free_port(std::uint16_t port) { return fmt::format("fuser -k -n tcp {} >/dev/null 2>&1", port); }

// Compiles the module with what it needs from the reactor, writes its runtime class path, and
// starts the main class with the JDK directly, refusing a JDK older than 9.
std::string idea_style_launch(std::uint16_t port, const std::string& mvn, const std::string& module, const std::string& main) {
    const std::string red = "printf '\\033[31m%s\\033[0m\\n'";
    // printf repeats its format for each further argument, so one call can print several coloured
    // lines.
    const std::string yellow = "printf '\\033[33m%s\\033[0m\\n'";
    const std::string grey = "printf '\\033[90m%s\\033[0m\\n'";
    // The steps share shell variables, so their order matters. `version "1.8.0"` is read as "1 8"
    // and becomes major version 8, which is refused; `version "17.0.9"` gives 17. If nothing can
    // be read, the version is 0 and refused as well. The port is freed only after this check, so a
    // missing JDK stops no running program, and before the compile. The module's own classes come
    // first on the class path, followed by its dependencies if the file lists any.
    const std::vector<std::string> steps = {
        "java_exe=java",
        "if [ -n \"$JAVA_HOME\" ] && [ -x \"$JAVA_HOME/bin/java\" ]; then java_exe=\"$JAVA_HOME/bin/java\"; fi",
        "jraw=$(\"$java_exe\" -version 2>&1)",
        "jver=$(printf '%s\\n' \"$jraw\" | sed -n 's/.*version \"\\([0-9][0-9]*\\)\\(\\.\\([0-9]*\\)\\)\\{0,1\\}.*/\\1 \\3/p' | head -n 1)",
        "jmajor=${jver%% *}; jminor=${jver#* }",
        "if [ \"$jmajor\" = 1 ] && [ -n \"$jminor\" ]; then jmajor=$jminor; fi",
        "[ -n \"$jmajor\" ] || jmajor=0",
        "if [ \"$jmajor\" -lt 9 ]; then " + red +
            " \"启动失败：未检测到可用 JDK 或版本过低（主版本 $jmajor）。IDEA-style 启动需要 JDK 9+（Selvo 建议 JDK 17）。\"; " +
            yellow + " \"  JAVA_HOME  = ${JAVA_HOME:-(未设置)}\" \"  实际调用   = $java_exe\"; " + grey +
            " \"  java -version 输出 = ${jraw:-(无输出)}\"; " + red +
            " \"请把 JAVA_HOME 指向 JDK 17，或把它的 bin 目录放进 PATH；刚配好环境变量的话，重启本应用后再试一次。\"; else " +
            free_port(port) + "; export MAVEN_OPTS=\"${MAVEN_OPTS:+$MAVEN_OPTS }-Dfile.encoding=UTF-8\"; if " + mvn +
            " -DskipTests -pl " + core::shell_quote(module) +
            " -am compile org.apache.maven.plugins:maven-dependency-plugin:3.6.1:build-classpath"
            " -Dmdep.includeScope=runtime -Dmdep.outputFile=target/reactor-runtime.cp -Dmdep.regenerateFile=true; then "
            "cp=$(cd " + core::shell_quote(module + "/target/classes") + " && pwd -P); deps=$(cat " +
            core::shell_quote(module + "/target/reactor-runtime.cp") +
            " 2>/dev/null); if [ -n \"$deps\" ]; then cp=\"$cp:$deps\"; fi; \"$java_exe\" -Dfile.encoding=UTF-8"
            " -Dsun.stdout.encoding=UTF-8 -Dsun.stderr.encoding=UTF-8 -Dnative.encoding=UTF-8 -cp \"$cp\" " +
            core::shell_quote(main) + "; else " + red + " 'compile/build-classpath 失败'; fi; fi",
    };
    std::string out;
    // Joined into a single line of shell code, without a separator at the start or end.
    for (const auto& step : steps) out += (out.empty() ? "" : "; ") + step;
    return out;
}

struct JarFile {
    std::string name;
    fs::file_time_type modified;
};

// The jars of a target folder in listing order, without source, doc and test jars.
std::vector<JarFile> built_jars(const fs::path& target, bool skip_original) {
    // `skip_original` also leaves out jars named `original-…`: `choose_jar` asks for that, the
    // Spring Boot listing does not.
    std::vector<JarFile> out;
    for (const auto& entry : list_dir(target)) {
        std::error_code ec;
        if (!entry.is_regular_file(ec) || entry.path().extension() != ".jar") continue;
        const std::string name = entry.path().filename().string();
        const std::string lower = core::ascii_lower(name);
        if (lower.find("-sources") != std::string::npos || lower.find("-javadoc") != std::string::npos ||
            lower.find("-tests") != std::string::npos || (skip_original && lower.starts_with("original-")))
            continue;
        auto modified = entry.last_write_time(ec);
        // A jar whose time cannot be read stays in the list with a default time.
        out.push_back({name, ec ? fs::file_time_type() : modified});
    }
    return out;
}

// Works out the jar name Maven would give, without evaluating properties: a name that holds `${`
// cannot be resolved and is not used. An artifact `demo` of version `1.0` gives `demo-1.0.jar`.
std::optional<std::string> expected_jar(const std::string& pom) {
    if (auto final_name = xml_tag_text(pom, "finalName"); final_name && final_name->find("${") == std::string::npos)
        return *final_name + ".jar";
    std::string head = pom;
    // The parent block has its own artifactId and version, which would otherwise be found first. A
    // module that inherits its version then has none here, and the answer is none.
    auto parent = head.find("<parent>");
    if (parent != std::string::npos) {
        auto end = head.find("</parent>", parent);
        if (end != std::string::npos) head.erase(parent, end + std::string_view("</parent>").size() - parent);
    }
    std::size_t cut = head.size();
    // Cuts the text before the first section whose entries carry artifactIds and versions of their
    // own. A missing tag gives npos, the largest value, so the minimum ignores it.
    for (std::string_view tag : {"<dependencies>", "<build>", "<modules>", "<profiles>"}) cut = std::min(cut, head.find(tag));
    head.resize(cut);
    auto artifact = xml_tag_text(head, "artifactId");
    auto version = xml_tag_text(head, "version");
    if (!artifact || !version || artifact->find("${") != std::string::npos || version->find("${") != std::string::npos)
        return std::nullopt;
    return *artifact + "-" + *version + ".jar";
}

// Prefers the expected jar if it is built, then the newest one. With nothing built it answers the
// expected name all the same, so that a project can be offered its jar before the first build;
// that name may be none.
std::optional<std::string> choose_jar(const fs::path& target, const std::optional<std::string>& expected) {
    auto jars = built_jars(target, true);
    for (const auto& jar : jars)
        if (expected && jar.name == *expected) return jar.name;
    if (jars.empty()) return expected;
    // The newest; on equal times the first listed.
    auto newest = std::max_element(jars.begin(), jars.end(),
                                   [](const JarFile& a, const JarFile& b) { return a.modified < b.modified; });
    return newest->name;
}

// The port a plain Java main class opens, from its PORT constant or its socket construction.
std::optional<std::uint16_t> main_class_port(const fs::path& dir, const std::string& main_class) {
    // The class name gives the path: `demo.Main` is looked for in `src/main/java/demo/Main.java`.
    auto text = read_text(dir / "src" / "main" / "java" / (core::replace_all(main_class, ".", "/") + ".java"));
    if (!text) return std::nullopt;
    for (auto raw : text_lines(*text)) {
        const std::string line = core::trim(raw);
        if (line.starts_with("//") || line.starts_with("*")) continue;
        // Raised to upper case so that a variable such as `serverPort = 9000` matches too, while
        // the constructor names below are compared as written.
        const std::string upper = core::unicode_upper(line);
        if (upper.find("PORT =") == std::string::npos && upper.find("PORT=") == std::string::npos &&
            line.find("new InetSocketAddress(") == std::string::npos && line.find("new ServerSocket(") == std::string::npos)
            continue;
        // The last number in range on the line wins, so a port replaces numbers from a host
        // address before it. In `new ServerSocket(9000, 50)` the 50 is below the range and 9000
        // stays.
        std::optional<std::uint16_t> port;
        for (std::size_t i = 0; i < line.size();) {
            if (!std::isdigit(static_cast<unsigned char>(line[i]))) {
                ++i;
                continue;
            }
            std::size_t end = i;
            std::uint64_t value = 0;
            while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) {
                // The cap keeps a long run of digits from overflowing and is still above 65535, so
                // such a number is rejected below.
                value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(line[end] - '0'), 1'000'000);
                ++end;
            }
            if (value >= 80 && value <= 65535) port = static_cast<std::uint16_t>(value);
            i = end;
        }
        // A matching line without a usable number, such as one that reads the port from an
        // argument, does not end the search.
        if (port) return port;
    }
    return std::nullopt;
}

// An unreadable parent pom counts as not naming the module, so the folder is then scanned on its
// own.
bool names_module(const fs::path& parent_pom, const std::string& name) {
    auto text = read_text(parent_pom);
    if (!text) return false;
    auto modules = pom_modules(*text);
    return std::find(modules.begin(), modules.end(), name) != modules.end();
}

}  // namespace

// Strips quotes, then takes the default out of a placeholder: `"${SERVER_PORT:8081}"` gives 8081.
// A placeholder without a default is returned as it is, and `parse_port` then refuses it because
// it is not all digits.
std::string clean_port_value(std::string_view text) {
    std::string value = core::trim(text);
    while (!value.empty() && value.front() == '"') value.erase(0, 1);
    while (!value.empty() && value.back() == '"') value.pop_back();
    while (!value.empty() && value.front() == '\'') value.erase(0, 1);
    while (!value.empty() && value.back() == '\'') value.pop_back();
    if (value.starts_with("${")) {
        auto close = value.find('}');
        if (close != std::string::npos) {
            const std::string inner = value.substr(2, close - 2);
            auto colon = inner.find(':');
            if (colon != std::string::npos) return core::trim(inner.substr(colon + 1));
        }
    }
    return value;
}

// The files are tried in this order and the first usable port wins, so the general configuration
// goes before the dev profile. Each file is read for both notations, whatever its extension. None
// leaves the default to the caller.
std::optional<std::uint16_t> spring_port(const fs::path& module) {
    const fs::path resources = module / "src" / "main" / "resources";
    for (const char* file : {"application.yml", "application.yaml", "application.properties", "application-dev.yml",
                             "application-dev.yaml", "application-dev.properties"}) {
        auto text = read_text(resources / file);
        if (!text) continue;
        bool in_server = false;
        std::size_t block_indent = 0;
        for (auto raw : text_lines(*text)) {
            const std::string_view unindented = raw.substr(indent_of(raw));
            // The properties notation, tested on each line before any YAML block is considered.
            if (unindented.starts_with("server.port") && unindented.find('=') != std::string_view::npos) {
                const auto value = clean_port_value(unindented.substr(unindented.find('=') + 1));
                if (auto port = parse_port(value)) return port;
            }
            // Cuts a trailing comment, so that a line holding nothing else counts as blank and
            // does not end a block.
            const std::string_view line = raw.substr(0, raw.find('#'));
            if (core::is_blank(line)) continue;
            const std::size_t indent = indent_of(line);
            const std::string_view body = line.substr(indent);
            if (!in_server) {
                if (body.starts_with("server:")) {
                    in_server = true;
                    block_indent = indent;
                }
                continue;
            }
            // A key at the indent of `server:` or further left ends the block, unless it is
            // `server:` itself. List items may stand at the same indent as their key, so they do
            // not end it.
            if (indent <= block_indent && body.find(':') != std::string_view::npos && !body.starts_with("-")) {
                in_server = body.starts_with("server:");
                continue;
            }
            // With `server:` at indent 0 and `port: 8081` at indent 2, the text after the key is "
            // 8081", which is trimmed and parsed to 8081.
            if (body.starts_with("port:"))
                if (auto port = parse_port(clean_port_value(body.substr(5)))) return port;
        }
    }
    return std::nullopt;
}

// Answers the full name of the first class found, in the order of the file system. `source_root`
// is passed down unchanged because the name is built relative to it, and `depth` starts at 0 and
// bounds the recursion.
std::optional<std::string> has_spring_main(const fs::path& dir, const fs::path& source_root, int depth) {
    if (depth > limits::kSpringMainDepth) return std::nullopt;
    for (const auto& entry : list_dir(dir)) {
        std::error_code ec;
        if (entry.is_directory(ec)) {
            if (auto found = has_spring_main(entry.path(), source_root, depth + 1)) return found;
        } else if (entry.path().extension() == ".java") {
            auto text = read_text(entry.path());
            if (!text || text->find("@SpringBootApplication") == std::string::npos) continue;
            // The class is named after its path, not its `package` line: `demo/App.java` gives
            // `demo.App`.
            std::string rel = entry.path().lexically_relative(source_root).generic_string();
            rel = rel.substr(0, rel.find(".java"));
            return core::replace_all(core::replace_all(rel, "\\", "."), "/", ".");
        }
    }
    return std::nullopt;
}

void detect_maven(const ScanFolder& f, Candidates& out) {
    if (!is_file(f.dir / "pom.xml")) return;
    // A module its parent's pom lists is proposed from the parent's scan.
    const fs::path dir = f.dir.lexically_normal();
    // The root of the scan is exempt, so it is proposed even if a pom above it lists it. Only the
    // folder directly above is asked.
    if (dir != f.root.lexically_normal() && dir.has_parent_path() &&
        names_module(dir.parent_path() / "pom.xml", dir.filename().string()))
        return;
    auto pom = read_text(f.dir / "pom.xml");
    if (!pom) return;
    const std::string mvn = maven_word(f.dir);
    // `rel` is "." even for a sub-folder, because `add` already makes the commands run inside it.
    const MavenModule own{f.label.empty() ? "." : f.label, ".", f.dir};
    MavenModules lists;
    // Has to come before the walk, so that the scanned folder stands first in the lists;
    // `own_listed` below looks only at the front.
    add_by_plugins(*pom, own, lists);
    scan_maven_module(f.dir, *pom, f.label, ".", lists);

    for (const auto& m : lists.spring) {
        const std::uint16_t port = spring_port(m.dir).value_or(limits::kDefaultJavaPort);
        const fs::path sources = m.dir / "src" / "main" / "java";
        if (auto main = is_dir(sources) ? has_spring_main(sources, sources, 0) : std::nullopt) {
            // For a class without a package `rfind` answers npos, and adding 1 wraps it to 0, so
            // the whole name is kept.
            const std::string short_name = main->substr(main->rfind('.') + 1);
            f.add(out,
                  m.label == "." ? core::say("project_task.start_idea_style", "启动 {name} (IDEA style)", {short_name})
                                 : core::say("project_task.start_module", "启动 {name} · {module}", {short_name, m.label}),
                  idea_style_launch(port, mvn, m.rel, *main), port, m.label + ": @SpringBootApplication " + *main);
        }
        // The command names no module, so it fits only the scanned folder at the root.
        if (m.label == ".")
            f.add(out, "spring-boot:run", free_port(port) + "; " + mvn + " spring-boot:run", port,
                  m.label + "/pom.xml:spring-boot-maven-plugin");
    }
    for (const auto& m : lists.quarkus) {
        // `-pl` picks the module and `-am` also builds the modules it depends on, so the command
        // runs from the scanned folder.
        const std::string command =
            m.rel == "." ? mvn + " quarkus:dev" : mvn + " -pl " + core::shell_quote(m.rel) + " -am quarkus:dev";
        f.add(out, m.label == "." ? "quarkus:dev" : "quarkus:dev · " + m.label, command, quarkus_port(m.dir),
              m.label + "/pom.xml:quarkus-maven-plugin");
    }
    // Compares `rel` and not `label`, since the label of a scanned sub-folder is its own name.
    const bool own_listed = (!lists.spring.empty() && lists.spring.front().rel == ".") ||
                            (!lists.quarkus.empty() && lists.quarkus.front().rel == ".");
    // A folder already listed as Spring Boot or Quarkus is not proposed as a plain Java
    // application too.
    if (auto main_class = own_listed ? std::nullopt : xml_tag_text(*pom, "mainClass")) {
        // Without a built jar or a name worked out from the pom, both the package and the jar
        // proposal are left out.
        if (auto jar = choose_jar(f.dir / "target", expected_jar(*pom))) {
            const std::string in_label = f.label.empty() ? "" : f.label + "/";
            f.add(out, f.label.empty() ? "mvn clean package" : "mvn clean package · " + f.label,
                  mvn + " clean package -DskipTests", std::nullopt, in_label + "pom.xml:mainClass " + *main_class);
            f.add(out, "java -jar " + *jar, "java -jar " + core::shell_quote("target/" + *jar),
                  main_class_port(f.dir, *main_class), in_label + "target/" + *jar);
        }
    }
    f.add(out, "mvn test", mvn + " test", std::nullopt, "pom.xml");
    f.add(out, "mvn clean install", mvn + " clean install -DskipTests", std::nullopt, "pom.xml");
    // A second pass, so that built jars follow the usual goals in the list. A module without a
    // `target` folder adds nothing.
    for (const auto& m : lists.spring) {
        const std::uint16_t port = spring_port(m.dir).value_or(limits::kDefaultJavaPort);
        for (const auto& jar : built_jars(m.dir / "target", false)) {
            // The command needs the path from the folder it runs in, while the source shows the
            // label, which starts at the project folder.
            const std::string rel_path = m.rel == "." ? "target/" + jar.name : m.rel + "/target/" + jar.name;
            const std::string source = m.label == "." ? "target/" + jar.name : m.label + "/target/" + jar.name;
            f.add(out, "java -jar " + jar.name, "java -jar " + core::shell_quote(rel_path), port, source);
        }
    }
}

}  // namespace tarnlex::project_task::scanner

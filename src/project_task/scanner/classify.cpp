// The kind of a task, by the words of its name, command and source, else by its port.
#include "core/text.h"
#include "project_task/scanner/scanner.h"

namespace tarnlex::project_task::scanner {

namespace {

// Words have to be lower case, since they are searched in lowered text. A blank inside a word
// counts, so " dev" does not match within "mydev".
struct KindWords {
    std::string_view kind;
    std::vector<std::string_view> words;
};

// The order of the rows is their precedence. "pnpm tauri dev" holds both "tauri" and " dev" and
// becomes desktop because that row comes before frontend.
const std::vector<KindWords>& kind_words() {
    static const std::vector<KindWords> table = {
        {"mobile",
         {"android", "xcodebuild", "harmony", "hvigor", "uniapp", "unpackage", "react-native", "expo ", "flutter",
          "assembledebug", "installdebug", ".apk"}},
        {"desktop", {"tauri", "electron", "cmake", "qmake", "mingw32-make", ".exe", "构建 + 启动", "（已构建）"}},
        {"backend",
         {"spring-boot", "springboot", "bootrun", "java -jar", "java -cp", "-cp ", "quarkus", "cargo run", "go run",
          "uvicorn", "flask", "manage.py"}},
        {"frontend",
         {"vite", "next", "nuxt", "ng serve", "vue-cli", "react-scripts", "astro", "storybook", "webpack", " run dev",
          " run start", " dev", " start"}},
    };
    return table;
}

}  // namespace

std::string classify_task_kind(std::string_view name, std::string_view command, std::string_view source,
                               std::optional<std::uint16_t> port_hint) {
    // Joining with blanks lets a word with a leading blank, such as " start", match at the
    // beginning of the command or source.
    const std::string text = core::ascii_lower(fmt::format("{} {} {}", name, command, source));
    for (const auto& entry : kind_words()) {
        for (auto word : entry.words)
            if (text.find(word) != std::string::npos) return std::string(entry.kind);
        // A Gradle run is a server start.
        if (entry.kind == "backend" && text.find("gradle") != std::string::npos && text.find("run") != std::string::npos)
            return "backend";
    }
    // The port counts only when no word matched: a Vite task on 8080 is frontend, while an unknown
    // command on 8080 is backend.
    if (!port_hint) return "other";
    switch (*port_hint) {
        case 8080: case 8000: case 5000: case 5500: case 3001: return "backend";
        case 5173: case 3000: case 4200: case 4321: case 6006: return "frontend";
        default: return "other";
    }
}

}  // namespace tarnlex::project_task::scanner

// package.json scripts: one proposal per script, run with the folder's package manager.
#include "core/json_utils.h"
#include "core/text.h"
#include "project_task/scanner/detectors.h"

namespace tarnlex::project_task::scanner {

namespace {

struct DevServerPort {
    std::string_view word;
    std::uint16_t port;
};
// Dev servers by the tool the script runs; the first found in the script's text gives the port.
constexpr DevServerPort kDevServerPorts[] = {{"vite", 5173},         {"next", 3000},
                                             {"nuxt", 3000},         {"astro", 4321},
                                             {"react-scripts", 3000}, {"vue-cli-service", 8080},
                                             {"ng serve", 4200},     {"storybook", 6006}};

// "--port" and what follows: the first run of digits that makes a port.
std::optional<std::uint16_t> flag_port(std::string_view text) {
    auto at = text.find("--port");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at);
    while (!rest.empty()) {
        auto begin = rest.find_first_of("0123456789");
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        auto end = rest.find_first_not_of("0123456789");
        if (auto port = parse_port(rest.substr(0, end))) return port;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> script_value_port(const std::string& key, const std::string& script) {
    const std::string text = core::ascii_lower(script);
    if (text.find("--port") != std::string::npos)
        if (auto port = flag_port(text)) return port;
    for (const auto& known : kDevServerPorts)
        if (text.find(known.word) != std::string::npos) return known.port;
    if (key == "dev" || key == "start") return 3000;
    return std::nullopt;
}

}  // namespace

void detect_package_scripts(const ScanFolder& f, Candidates& out) {
    auto text = read_text(f.dir / "package.json");
    if (!text) return;
    const auto package = core::parse_json(*text);
    if (!package.is_object()) return;
    auto scripts = package.find("scripts");
    if (scripts == package.end() || !scripts->is_object()) return;
    const std::string pm = detect_package_manager(f.dir);
    // An object's keys come in ascending byte order.
    for (const auto& [key, value] : scripts->items()) {
        if (key.starts_with("pre") || key.starts_with("post")) continue;
        const std::string script = value.is_string() ? value.get<std::string>() : std::string();
        const std::string source = f.label.empty() ? "package.json:scripts." + key : f.label + "/package.json:scripts." + key;
        f.add(out, f.prefix + pm + " " + key, pm + " run " + core::shell_quote(key), script_value_port(key, script), source);
    }
}

}  // namespace tarnlex::project_task::scanner

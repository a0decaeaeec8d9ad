/*
 * Reads a folder's pom.xml by plain substring search, with no XML parser, and reports what it
 * finds together with the command that runs Maven there. detect_maven_project drives it: it checks
 * the folder, picks the command, reads the pom once and hands that text to the extractors. They
 * all rest on between and each_between, whose results are views into the pom text, and copy out
 * what they return. A missing element leaves its field empty and is no error.
 */
#include "project_task/maven.h"

#include <algorithm>

#include "core/child_process.h"
#include "core/files.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "project_task/scanner/detectors.h"

namespace tarnlex::project_task {

namespace fs = std::filesystem;

namespace {

// The text between the first `open` and the next `close` after it, or none.
std::optional<std::string_view> between(std::string_view text, std::string_view open, std::string_view close) {
    // The closing mark is sought only after the opening one, so a stray earlier one is ignored.
    auto start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    auto end = text.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(start, end - start);
}

// Every `open` ... `close` pair of text in order, as the text between them.
std::vector<std::string_view> each_between(std::string_view text, std::string_view open, std::string_view close) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (true) {
        auto start = text.find(open, from);
        if (start == std::string_view::npos) break;
        start += open.size();
        auto end = text.find(close, start);
        // An opening mark without a closing one ends the search; the pairs found before it are
        // kept.
        if (end == std::string_view::npos) break;
        out.push_back(text.substr(start, end - start));
        from = end + close.size();
    }
    return out;
}

// A version written as ${name}, looked up in the pom's properties block.
std::optional<std::string> resolve_version(const std::string& pom, const std::string& version) {
    // A literal version passes through unchanged. For "${revision}", 11 characters long, substr(2,
    // 8) gives "revision", the tag then looked up among the properties.
    if (!version.starts_with("${") || !version.ends_with("}")) return version;
    const std::string name = version.substr(2, version.size() - 3);
    auto properties = between(pom, "<properties>", "</properties>");
    if (!properties) return std::nullopt;
    auto value = xml_tag_text(*properties, name);
    // One step of lookup only: a property that itself starts with a placeholder gives none, so
    // that placeholder is not reported as a version.
    if (!value || value->starts_with("${")) return std::nullopt;
    return value;
}

}  // namespace

// The pointer is never read; its type alone selects this overload. The strings are the record's
// outward field names, so renaming one changes what readers of the record see.
constexpr auto fields_of(const MavenProjectInfo*) {
    using R = MavenProjectInfo;
    return std::tuple{core::field("isMaven", &R::is_maven),         core::field("artifactId", &R::artifact_id),
                      core::field("version", &R::version),          core::field("mvnCommand", &R::mvn_command),
                      core::field("usesWrapper", &R::uses_wrapper), core::field("mvnAvailable", &R::mvn_available),
                      core::field("mvnPath", &R::mvn_path),         core::field("modules", &R::modules),
                      core::field("profiles", &R::profiles)};
}
nlohmann::ordered_json to_json(const MavenProjectInfo& info) { return core::record_json(info); }
core::RecordType record_type(const MavenProjectInfo*) { return core::record_type_of<MavenProjectInfo>("MavenProjectInfo"); }

// The tag must be written exactly as <tag>: an opening tag with attributes is not found.
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    auto inner = between(text, open, close);
    if (!inner) return std::nullopt;
    std::string value = core::trim(*inner);
    if (value.empty() || value.find('<') != std::string::npos) return std::nullopt;
    return value;
}

std::optional<std::string> strip_xml_element(std::string_view pom, std::string_view tag) {
    std::string own(pom);
    auto start = own.find("<parent>");
    if (start != std::string::npos) {
        // A <parent> without its end tag is left in place, as there is no known range to cut.
        auto end = own.find("</parent>", start);
        if (end != std::string::npos) own.erase(start, end + std::string_view("</parent>").size() - start);
    }
    return xml_tag_text(own, tag);
}

std::vector<std::string> pom_modules(std::string_view pom) {
    std::vector<std::string> out;
    auto list = between(pom, "<modules>", "</modules>");
    if (!list) return out;
    for (auto entry : each_between(*list, "<module>", "</module>")) {
        std::string name = core::trim(entry);
        // An entry whose text begins with a comment mark is skipped, as in <module><!-- old
        // --></module>.
        if (!name.empty() && !name.starts_with("<!--")) out.push_back(std::move(name));
    }
    return out;
}

std::vector<std::string> pom_profiles(std::string_view pom) {
    std::vector<std::string> out;
    auto list = between(pom, "<profiles>", "</profiles>");
    if (!list) return out;
    for (auto block : each_between(*list, "<profile>", "</profile>")) {
        auto id = xml_tag_text(block, "id");
        // A profile without a usable id is skipped. The linear search drops repeats while keeping
        // the order, which a sorted set would lose.
        if (id && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(std::move(*id));
    }
    return out;
}

std::string maven_word(const fs::path& folder) { return scanner::is_file(folder / "mvnw") ? "./mvnw" : "mvn"; }

Result<MavenProjectInfo> detect_maven_project(const std::string& project_path, const std::string& path_value) {
    const fs::path folder(project_path);
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined counts as no folder
    // and gets the same message.
    if (!fs::is_directory(folder, ec)) return std::unexpected(AppError::invalid_input(core::say("project_task.not_folder", "不是有效目录: {path}", {project_path})));
    MavenProjectInfo info;
    // A folder without a pom is a success with is_maven false and the other fields at their
    // defaults.
    if (!scanner::is_file(folder / "pom.xml")) return info;
    info.is_maven = true;
    info.mvn_command = maven_word(folder);
    info.uses_wrapper = info.mvn_command != "mvn";
    // The PATH is searched even when the wrapper is chosen, so mvn_path may be set while
    // mvn_command is "./mvnw". Either one makes Maven available.
    if (auto found = core::find_in_path("mvn", path_value)) info.mvn_path = found->string();
    info.mvn_available = info.mvn_path.has_value() || info.uses_wrapper;
    // An unreadable pom is treated as empty text: is_maven stays true, while the coordinates,
    // modules and profiles stay empty.
    const std::string pom = core::read_file(folder / "pom.xml").value_or(std::string());
    info.artifact_id = strip_xml_element(pom, "artifactId");
    if (auto version = strip_xml_element(pom, "version")) info.version = resolve_version(pom, *version);
    info.modules = pom_modules(pom);
    info.profiles = pom_profiles(pom);
    return info;
}

}  // namespace tarnlex::project_task

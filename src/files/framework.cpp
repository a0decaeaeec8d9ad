/*
 * Scores a project folder by its marker files and folders and names one framework when the score
 * reaches 2, else returns nothing.
 */
#include "files/framework.h"

#include "core/file_kind.h"
#include "core/files.h"
#include "core/record_json.h"

namespace tarnlex::files {

namespace fs = std::filesystem;

using core::is_dir;
using core::is_file;

constexpr auto fields_of(const FrameworkInfo*) {
    return std::tuple{core::field("id", &FrameworkInfo::id), core::field("name", &FrameworkInfo::name)};
}
nlohmann::ordered_json to_json(const FrameworkInfo& info) { return core::record_json(info); }

std::optional<FrameworkInfo> detect_framework(const fs::path& project) {
    if (!is_dir(project)) return std::nullopt;
    // The pom text is enough alone with 2 points. The other markers give 1, so two are needed:
    // selvo-modules plus both plus- folders pass, selvo-modules alone stays at 1.
    int score = 0;
    if (is_file(project / "pom.xml")) {
        auto pom = core::read_file(project / "pom.xml");
        if (pom && pom->find("plus.selvo") != std::string::npos) score += 2;
    }
    if (is_file(project / ".claude" / "framework-config.json")) score += 1;
    if (is_dir(project / "plus-ui") && is_dir(project / "plus-uniapp")) score += 1;
    if (is_dir(project / "selvo-modules")) score += 1;
    if (score < 2) return std::nullopt;
    return FrameworkInfo{"selvo-plus-uniapp", "Selvo Plus UniApp"};
}

}  // namespace tarnlex::files

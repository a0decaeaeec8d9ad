/*
 * Walks project folders recursively and appends what it finds to a JSON array supplied by the
 * caller. Both walks read one folder at a time through sorted_entries(), which makes the order
 * repeatable, and write paths relative to the root. The array is shared by all levels of the
 * recursion, so its size is the running total against the cap and each level stops once it is
 * full.
 */
#include "project_broker/listing.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "core/path_text.h"
#include "core/text.h"
#include "project_broker/path_guard.h"

namespace tarnlex::project_broker {
namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string name;  // as text, invalid sequences replaced
    fs::path path;
    bool is_dir = false;   // following links
    bool is_link = false;
    std::uintmax_t bytes = 0;  // of the entry itself, as the folder lists it
};

// The folder's entries sorted by name (byte order of UTF-8 is code-point order); none when it
// cannot be read.
std::vector<Entry> sorted_entries(const fs::path& dir) {
    std::vector<Entry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A failed open or step sets ec and ends the loop; entries read before a failed step are kept.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        Entry e;
        e.path = it->path();
        e.name = core::lossy_utf8(e.path.filename().native());
        std::error_code kind_ec;
        e.is_link = it->is_symlink(kind_ec);
        e.is_dir = fs::is_directory(e.path, kind_ec);
        if (!e.is_link && !e.is_dir) e.bytes = it->file_size(kind_ec);
        // A failed size query yields the largest value of the type, so it is put back to 0. Links
        // are not measured and keep 0.
        if (kind_ec && !e.is_link) e.bytes = 0;
        out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

bool skipped_in_listing(std::string_view name) {
    static constexpr std::array<std::string_view, 6> kSkipped = {"node_modules", "target", ".git", "dist", ".idea", ".vscode"};
    return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

}  // namespace

void list_dir(const fs::path& root, const fs::path& dir, std::uint32_t max_depth, std::uint32_t depth, nlohmann::json& entries) {
    // With max_depth 2 and a first depth of 0, the folder's entries and those of its direct
    // subfolders are listed; the call at depth 2 returns at once.
    if (depth >= max_depth || entries.size() >= kListedEntriesMax) return;
    for (const auto& e : sorted_entries(dir)) {
        if (skipped_in_listing(e.name)) continue;
        entries.push_back({{"dir", e.is_dir}, {"path", core::path_to_text(relative_to_root(root, e.path))}});
        if (entries.size() >= kListedEntriesMax) return;
        if (e.is_dir && !e.is_link) {
            list_dir(root, e.path, max_depth, depth + 1, entries);
            if (entries.size() >= kListedEntriesMax) return;
        }
    }
}

void list_skill_references(const fs::path& root, const fs::path& dir, const fs::path& skip, std::uint32_t depth,
                           nlohmann::json& references) {
    if (depth > kSkillReferenceDepthMax || references.size() >= kSkillReferencesMax) return;
    for (const auto& e : sorted_entries(dir)) {
        // A link to a file is listed only if the project guard accepts it, so its target must
        // resolve inside the root and carry no denied name. skip is compared as written, without
        // resolving links, so it must be spelled with the same prefix as dir.
        if (e.is_dir) {
            if (!e.is_link) list_skill_references(root, e.path, skip, depth + 1, references);
        } else if (e.path != skip && !(e.is_link && !inside_project(root, relative_to_root(root, e.path)))) {
            references.push_back({{"bytes", e.bytes}, {"file", core::path_to_text(relative_to_root(root, e.path))}});
        }
        if (references.size() >= kSkillReferencesMax) return;
    }
}

}  // namespace tarnlex::project_broker

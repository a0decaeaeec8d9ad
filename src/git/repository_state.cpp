/*
 * Finds a work tree's repository folder by climbing from a path, then tells from the marker files
 * in it which operation is under way. The decision itself takes two callbacks and touches no disk;
 * read_operation supplies callbacks that look in a real folder. Nothing is kept between calls, and
 * unreadable files count as missing or empty.
 */
#include "git/repository_state.h"

#include "core/files.h"
#include "core/text.h"

namespace tarnlex::git {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kSmallFileBytes = 4096;

std::string first_line(const fs::path& file) {
    auto text = core::read_file(file, kSmallFileBytes);
    // Empty suits both uses: find_git_dir then misses its prefix, and the branch comes out empty.
    if (!text) return {};
    return core::trim(text->substr(0, text->find('\n')));
}

// "refs/heads/feature" to "feature"; a rebase of a detached HEAD names no branch.
std::string branch_of_head_name(std::string_view name) {
    // Only the prefix is cut, so "refs/heads/fix/login" gives "fix/login".
    constexpr std::string_view kHeads = "refs/heads/";
    return name.starts_with(kHeads) ? std::string(name.substr(kHeads.size())) : std::string();
}

}  // namespace

std::optional<fs::path> find_git_dir(const fs::path& project_path) {
    std::error_code ec;
    for (fs::path dir = fs::absolute(project_path, ec); !ec && !dir.empty(); dir = dir.parent_path()) {
        const auto dot_git = dir / ".git";
        const auto st = fs::status(dot_git, ec);
        if (fs::is_directory(st)) return dot_git;
        if (fs::is_regular_file(st)) {
            constexpr std::string_view kPrefix = "gitdir:";
            auto line = first_line(dot_git);
            // A `.git` file without the prefix ends the search; an enclosing repository is not
            // tried.
            if (!line.starts_with(kPrefix)) return std::nullopt;
            fs::path target = core::trim(std::string_view(line).substr(kPrefix.size()));
            // A relative target counts from the folder holding the file: "../.git/modules/sub" in
            // /w/sub gives /w/.git/modules/sub.
            return target.is_absolute() ? target : (dir / target).lexically_normal();
        }
        // A missing `.git` can leave an error in ec, which would stop the climb at the loop's
        // test.
        ec.clear();
        // The root is its own parent, so without this the loop would never end.
        if (dir == dir.root_path()) break;
    }
    return std::nullopt;
}

OperationState operation_from(const std::function<bool(std::string_view)>& exists,
                              const std::function<std::string(std::string_view)>& first_line) {
    // Tested first, so a rebase that also left CHERRY_PICK_HEAD is still reported as a rebase.
    if (exists("rebase-merge")) return {"rebase", branch_of_head_name(first_line("rebase-merge/head-name"))};
    if (exists("rebase-apply"))
        return {exists("rebase-apply/applying") ? "am" : "rebase", branch_of_head_name(first_line("rebase-apply/head-name"))};
    if (exists("MERGE_HEAD")) return {"merge", {}};
    if (exists("CHERRY_PICK_HEAD")) return {"cherry-pick", {}};
    if (exists("REVERT_HEAD")) return {"revert", {}};
    if (exists("BISECT_LOG")) return {"bisect", {}};
    return {};
}

OperationState read_operation(const fs::path& git_dir) {
    return operation_from(
        [&](std::string_view entry) {
            std::error_code ec;
            return fs::exists(git_dir / entry, ec);
        },
        [&](std::string_view file) { return first_line(git_dir / file); });
}

}  // namespace tarnlex::git

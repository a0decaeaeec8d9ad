/*
 * Lists a folder tree depth first and calls back for each entry. Every level of the recursion
 * holds its own folder open, while all share one path buffer, so an entry's fields are good only
 * while its callback runs. A folder that cannot be opened is passed over, and the caller is not
 * told.
 */
#include "files/project_walk.h"

#include <array>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "files/limits.h"

namespace tarnlex::files {
namespace {

constexpr std::array<std::string_view, 27> kIgnoredProjectDirs = {
    ".git", ".svn", ".hg", "node_modules", "target", "dist", "build", "out", ".next", ".nuxt", ".cache", ".turbo",
    ".parcel-cache", "__pycache__", ".venv", "venv", ".tox", ".pytest_cache", ".idea", ".vscode", ".vs", "vendor",
    ".gradle", ".mvn", "Pods", "DerivedData", ".terraform"};

struct WalkDirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

WalkKind kind_of_entry(int dir_fd, const dirent* e) {
    // The listing itself may name the type; DT_UNKNOWN, which some file systems give, costs a stat
    // that does not follow links.
    switch (e->d_type) {
        case DT_DIR: return WalkKind::Folder;
        case DT_REG: return WalkKind::File;
        case DT_UNKNOWN: break;
        default: return WalkKind::Other;
    }
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return WalkKind::Other;
    if (S_ISDIR(st.st_mode)) return WalkKind::Folder;
    return S_ISREG(st.st_mode) ? WalkKind::File : WalkKind::Other;
}

struct Walker {
    const std::function<bool()>& stop;
    const std::function<void(const WalkEntry&)>& on_entry;
    std::string relative;

    void walk(int fd, int depth) {
        // On success the DIR owns fd and closes it; on failure fd must still be closed by hand.
        std::unique_ptr<DIR, WalkDirCloser> dir(::fdopendir(fd));
        if (!dir) {
            ::close(fd);
            return;
        }
        const int dir_fd = ::dirfd(dir.get());
        const std::size_t base = relative.size();
        while (!stop()) {
            dirent* e = ::readdir(dir.get());
            if (!e) break;
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            // Cuts the path back to this folder: with base 3, "src/a.cpp" becomes "src" again
            // before "/b.cpp" is added.
            relative.resize(base);
            if (base) relative += '/';
            relative += name;
            const WalkKind kind = kind_of_entry(dir_fd, e);
            on_entry(WalkEntry{dir_fd, e->d_name, relative, kind});
            if (kind != WalkKind::Folder || is_ignored_project_dir(name) || depth + 1 > limits::kWalkMaxDepth) continue;
            // on_entry may just have met the cap, so no further folder is opened.
            if (stop()) break;
            // A folder replaced by a link since its kind was read fails to open here and is
            // skipped.
            int child = ::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) walk(child, depth + 1);
        }
        relative.resize(base);
    }
};

}  // namespace

bool is_ignored_project_dir(std::string_view name) {
    for (auto ignored : kIgnoredProjectDirs)
        if (name == ignored) return true;
    return false;
}

void walk_project(const std::string& root, const std::function<bool()>& stop,
                  const std::function<void(const WalkEntry&)>& on_entry) {
    if (stop()) return;
    // Without O_NOFOLLOW, so the project folder itself may be a link.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    Walker walker{stop, on_entry, {}};
    walker.walk(fd, 0);
}

}  // namespace tarnlex::files

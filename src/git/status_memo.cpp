#include "git/status_memo.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "core/child_env.h"
#include "git/file_stamps.h"
#include "git/limits.h"

namespace fs = std::filesystem;

namespace tarnlex::git {
namespace {

using Clock = std::chrono::steady_clock;

// Every change of a folder's entries or of a file in it. Reads (git hashing a file) send none.
constexpr std::uint32_t kFolderEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                        IN_EXCL_UNLINK;

// File systems whose every change passes through this kernel, so that its notices are complete.
// A network or FUSE file system changes under us unseen.
bool local_file_system(const fs::path& dir) {
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0) return false;
    constexpr std::array<unsigned long, 7> kLocal = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC,
                                                     OVERLAYFS_SUPER_MAGIC, F2FS_SUPER_MAGIC, 0x2fc12fc1 /* zfs */};
    for (auto magic : kLocal)
        if (static_cast<unsigned long>(fs.f_type) == magic) return true;
    return false;
}

// Where git keeps what a status reads, as git itself names it.
struct Layout {
    fs::path top, git_dir, common_dir;
    // Checked by their stamps: the global configuration, ignore and attributes files, and the
    // repository's files that decide this layout.
    std::vector<fs::path> outside;
};

std::vector<std::string> printed_lines(const GitRunOutput& out, char end) {
    std::vector<std::string> lines;
    std::string_view rest = out.stdout_bytes;
    while (!rest.empty()) {
        const auto at = rest.find(end);
        lines.emplace_back(rest.substr(0, at));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    return lines;
}

// The layout and the files outside it; none when the answer cannot be kept for this work tree.
std::optional<Layout> layout_of(const std::string& project_path, const core::EnvMap& env) {
    auto where = run_git(read_base_command(project_path).arg("rev-parse").arg("--path-format=absolute").arg("--show-toplevel")
                             .arg("--absolute-git-dir").arg("--git-common-dir"));
    if (!where || where->exit_code != 0) return std::nullopt;
    const auto lines = printed_lines(*where, '\n');
    // A path holding a line break reads as more lines: not kept.
    if (lines.size() != 3) return std::nullopt;
    Layout layout{fs::path(lines[0]), fs::path(lines[1]), fs::path(lines[2]), {}};
    if (!layout.top.is_absolute() || !layout.git_dir.is_absolute() || !layout.common_dir.is_absolute()) return std::nullopt;
    std::error_code ec;
    // A submodule's repository lives in its own folder, which no watch covers.
    if (fs::exists(layout.top / ".gitmodules", ec) || ec || fs::exists(layout.common_dir / "modules", ec) || ec) return std::nullopt;
    // An include reads a file that only its own line names, and that may appear at any time: no
    // answer is kept. The ignore and attributes files may be moved elsewhere.
    auto config = run_git(read_base_command(project_path).arg("config").arg("--null").arg("--type=path").arg("--get-regexp")
                              .arg(R"(^(include|includeif)\.|^core\.(excludesfile|attributesfile)$)"));
    if (!config || config->exit_code > 1) return std::nullopt;
    std::optional<fs::path> excludes, attributes;
    if (config->exit_code == 0) {
        for (const auto& entry : printed_lines(*config, '\0')) {
            if (entry.empty()) continue;
            const auto key = entry.substr(0, entry.find('\n'));
            if (!key.starts_with("core.")) return std::nullopt;
            fs::path value = entry.find('\n') == std::string::npos ? std::string() : entry.substr(entry.find('\n') + 1);
            if (!value.is_absolute()) return std::nullopt;
            (key == "core.excludesfile" ? excludes : attributes) = std::move(value);
        }
    }
    layout.outside = global_config_files(env);
    const auto xdg = env_value(env, "XDG_CONFIG_HOME");
    const auto home = env_value(env, "HOME");
    const fs::path own = !xdg.empty() ? fs::path(xdg) / "git" : !home.empty() ? fs::path(home) / ".config" / "git" : fs::path();
    if (!excludes && !own.empty()) excludes = own / "ignore";
    if (!attributes && !own.empty()) attributes = own / "attributes";
    for (auto* file : {&excludes, &attributes})
        if (*file) layout.outside.push_back(**file);
    layout.outside.push_back("/etc/gitattributes");
    // What decides this layout inside the repository: its configuration, the `.git` entry that
    // names the repository, and a submodule's traces. A folder counts by what it is.
    for (const auto& file : {layout.common_dir / "config", layout.common_dir / "config.worktree", layout.git_dir / "config.worktree",
                             layout.top / ".git", layout.top / ".gitmodules", layout.common_dir / "modules"})
        layout.outside.push_back(file);
    return layout;
}

// The user's inotify watches are shared by every program they run (editors, file managers,
// build tools): all work trees' watches together take no more than this share of the limit, so
// that the others still get theirs; past it git answers every time.
std::size_t watches_we_may_hold() {
    static const std::size_t share = [] {
        std::size_t limit = 8192;  // the kernel's smallest default
        if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
            unsigned long value = 0;
            if (std::fscanf(f, "%lu", &value) == 1 && value > 0) limit = value;
            std::fclose(f);
        }
        return limit / limits::kStatusWatchShareOfLimit;
    }();
    return share;
}
std::atomic<std::size_t> watches_held{0};

// One inotify instance over every folder a status reads.
class FolderWatch {
public:
    enum class Seen { nothing, change, reshaped };

    static std::unique_ptr<FolderWatch> start(const Layout& layout) {
        if (!local_file_system(layout.top) || !local_file_system(layout.common_dir)) return nullptr;
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return nullptr;
        std::unique_ptr<FolderWatch> watch(new FolderWatch(fd));
        struct stat top {};
        if (::stat(layout.top.c_str(), &top) != 0) return nullptr;
        std::size_t folders = 0;
        if (!watch->add_tree(layout.top, layout.top, top.st_dev, folders)) return nullptr;
        watch->adding_repository_ = true;
        for (const auto& dir : {layout.git_dir, layout.common_dir})
            if (!watch->add(dir)) return nullptr;
        std::error_code ec;
        if (fs::is_directory(layout.common_dir / "info", ec) && !watch->add(layout.common_dir / "info")) return nullptr;
        struct stat refs {};
        if (::stat((layout.common_dir / "refs").c_str(), &refs) != 0) return nullptr;
        if (!watch->add_tree(layout.common_dir / "refs", {}, refs.st_dev, folders)) return nullptr;
        return watch;
    }
    ~FolderWatch() {
        ::close(fd_);
        watches_held -= held_;
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // What the kernel queued since the last look.
    Seen drain() {
        Seen seen = Seen::nothing;
        alignas(struct inotify_event) char buffer[16 * 1024];
        for (;;) {
            const auto got = ::read(fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return errno == EAGAIN ? seen : Seen::reshaped;
            if (got == 0) return Seen::reshaped;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                // A folder made, moved or gone changes which folders there are to watch; so does a
                // lost notice.
                const bool folder_entry = (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO));
                if (folder_entry || (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)))
                    return Seen::reshaped;
                if (!lock_file_of_repository(*event)) seen = Seen::change;
            }
        }
    }

private:
    explicit FolderWatch(int fd) : fd_(fd) {}

    bool add(const fs::path& dir) {
        if (++watches_held > watches_we_may_hold()) {
            --watches_held;
            return false;
        }
        const int wd = ::inotify_add_watch(fd_, dir.c_str(), kFolderEvents);
        if (wd < 0) {
            --watches_held;
            return false;
        }
        ++held_;
        if (adding_repository_) repository_wds_.insert(wd);
        return true;
    }

    // git writes its index, refs and configuration to a "<name>.lock" that it either renames over
    // the file, which is noticed as the file's own change, or deletes unused: as every `git
    // status` of the user's does with the index lock when nothing needed writing. Such a lock
    // changes nothing. Only in the repository's folders: in the work tree "x.lock" is a file.
    bool lock_file_of_repository(const struct inotify_event& event) const {
        if (event.len == 0 || !repository_wds_.contains(event.wd)) return false;
        return std::string_view(event.name).ends_with(".lock");
    }

    // The folder and every folder below it, never through a link nor onto another device. Each is
    // watched before its entries are read, so a folder made meanwhile is either read or noticed.
    // In the work tree (top set) its own `.git` is left to the caller, and a `.git` file below
    // the top (a submodule or another work tree, whose repository lives elsewhere) or a file with
    // another link refuses.
    bool add_tree(const fs::path& root, const fs::path& top, dev_t device, std::size_t& folders) {
        std::vector<fs::path> pending{root};
        while (!pending.empty()) {
            const fs::path dir = std::move(pending.back());
            pending.pop_back();
            if (++folders > limits::kStatusWatchedFoldersMax || !add(dir)) return false;
            const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (dfd < 0) return false;
            struct stat st {};
            if (::fstat(dfd, &st) != 0 || st.st_dev != device) {
                ::close(dfd);
                return false;
            }
            DIR* entries = ::fdopendir(dfd);
            if (!entries) {
                ::close(dfd);
                return false;
            }
            bool ok = true;
            while (const dirent* e = ::readdir(entries)) {
                const std::string_view name = e->d_name;
                if (name == "." || name == "..") continue;
                if (!top.empty() && name == ".git" && dir == top) continue;
                bool folder = e->d_type == DT_DIR;
                if (e->d_type == DT_UNKNOWN || (!top.empty() && e->d_type == DT_REG)) {
                    struct stat entry {};
                    if (::fstatat(dfd, e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile: noticed
                    folder = S_ISDIR(entry.st_mode);
                    // A write through another link of the file, in a folder not watched, is
                    // noticed only there.
                    if (!top.empty() && S_ISREG(entry.st_mode) && entry.st_nlink > 1) {
                        ok = false;
                        break;
                    }
                }
                if (!top.empty() && name == ".git" && !folder) {
                    ok = false;
                    break;
                }
                if (folder) pending.push_back(dir / e->d_name);
            }
            ::closedir(entries);
            if (!ok) return false;
        }
        return true;
    }

    int fd_;
    std::size_t held_ = 0;  // of watches_held
    bool adding_repository_ = false;
    std::unordered_set<int> repository_wds_;  // the watches of the repository's own folders
};

struct Memo {
    std::mutex mutex;
    // Kept while the files it was read from (`outside`) keep their stamps.
    std::optional<Layout> layout;
    StampedFiles outside;
    std::unique_ptr<FolderWatch> watch;
    std::optional<GitStatus> answer;  // only while a watch has been set since before its run
    Clock::time_point built_at{}, retry_at{}, used{};
    int quick_reshapes = 0;
};

std::shared_ptr<Memo> memo_for(const std::string& key) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<Memo>> memos;
    std::lock_guard lock(mutex);
    auto& memo = memos[key];
    if (!memo) {
        memo = std::make_shared<Memo>();
        if (memos.size() > limits::kStatusAnswersKept) {
            auto oldest = memos.end();
            for (auto it = memos.begin(); it != memos.end(); ++it)
                if (it->second != memo && (oldest == memos.end() || it->second->used < oldest->second->used)) oldest = it;
            memos.erase(oldest);
        }
    }
    memo->used = Clock::now();
    return memo;
}

}  // namespace

Fallible<GitStatus> remembered_status(const std::string& project_path, Trust trust, const std::function<Fallible<GitStatus>()>& read) {
    const auto env = core::child_environment();
    auto key = keeping_key(project_path, env);
    if (!key) return read();
    *key += '\0';
    *key += trust == Trust::Trusted ? "trusted" : "untrusted";
    const auto memo = memo_for(*key);
    std::lock_guard lock(memo->mutex);
    const auto now = Clock::now();
    // A changed configuration file may move the work tree or the ignore files: the layout is
    // asked of git again.
    if (memo->layout && !memo->outside.unchanged()) {
        memo->layout.reset();
        memo->watch.reset();
    }
    if (memo->watch) {
        const auto seen = memo->watch->drain();
        if (seen != FolderWatch::Seen::nothing) memo->answer.reset();
        if (seen == FolderWatch::Seen::reshaped) {
            memo->watch.reset();
            // Folders made and removed all the time (a build's output) would cost a walk on
            // every status: after a few such with no answer served between, git alone answers
            // for a while.
            const bool quick = now - memo->built_at < limits::kStatusWatchSettle;
            memo->quick_reshapes = quick ? memo->quick_reshapes + 1 : 0;
            if (memo->quick_reshapes >= limits::kStatusQuickReshapesMax) {
                memo->quick_reshapes = 0;
                memo->retry_at = now + limits::kStatusWatchRetry;
            }
        }
    }
    if (!memo->watch) memo->answer.reset();
    if (memo->answer) {
        memo->quick_reshapes = 0;  // the watch is serving: its folders have settled
        return *memo->answer;
    }
    if (!memo->watch && now >= memo->retry_at) {
        // Watched and looked at before git reads, so that whatever changes while it reads is
        // noticed by the next status.
        if (!memo->layout) {
            memo->layout = layout_of(project_path, env);
            if (memo->layout && !memo->outside.look(memo->layout->outside, std::chrono::system_clock::now())) memo->layout.reset();
        }
        if (memo->layout) memo->watch = FolderWatch::start(*memo->layout);
        memo->built_at = Clock::now();
        if (!memo->watch) {
            memo->layout.reset();
            memo->retry_at = memo->built_at + limits::kStatusWatchRetry;
        }
    }
    auto status = read();
    if (status && status->is_repo && memo->watch) memo->answer = *status;
    return status;
}

}  // namespace tarnlex::git

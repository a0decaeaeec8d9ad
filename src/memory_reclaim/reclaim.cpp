/*
 * Groups running processes by the program at the top of their parent chain, and kills those the
 * caller picks. list_reclaim_candidates takes a snapshot, lets group_candidates sort it, and
 * stores the offered ids with their start times in g_listing, which a mutex guards.
 * close_processes_forcefully accepts only ids from that latest listing, so a listing has to come
 * first. own_tree keeps this program's own processes out of both steps.
 */
#include "memory_reclaim/reclaim.h"

#include "core/record_type_of.h"

#include <algorithm>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "core/file_logs.h"
#include "core/log.h"
#include "core/say.h"
#include "core/text.h"
#include "memory_reclaim/limits.h"

namespace tarnlex::memory_reclaim {

// Entries in these three lists must be lower case, since process names are lowered before the
// comparison. A process with one of these names counts as own even when it is no descendant of the
// current one.
const std::vector<std::string_view> OWN_EXECUTABLES = {"tarnlex", "tarnlex-pty-host", "tarnlex-mcp", "tarnlex-mcp-dev",
                                                       "tarnlex-watchdog"};
// The session and the machine stop working without these: init and the service manager, log-in,
// the display servers and desktop shells, audio, the message buses and the system daemons.
const std::vector<std::string_view> PROTECTED_NAMES = {
    "systemd", "init", "kthreadd", "systemd-journald", "systemd-logind", "systemd-udevd", "systemd-resolved",
    "systemd-timesyncd", "systemd-oomd", "systemd-userdbd", "login", "agetty", "sshd", "gdm", "gdm3",
    "gdm-session-worker", "gdm-wayland-session", "gdm-x-session", "lightdm", "sddm", "xorg", "xwayland", "xvfb",
    "gnome-shell", "gnome-session-binary", "gnome-session", "kwin_x11", "kwin_wayland", "plasmashell", "ksmserver",
    "xfwm4", "xfce4-session", "mutter", "pipewire", "pipewire-pulse", "wireplumber", "pulseaudio", "dbus-daemon",
    "dbus-broker", "dbus-broker-launch", "at-spi-bus-launcher", "at-spi2-registryd", "polkitd", "networkmanager",
    "wpa_supplicant", "udisksd", "upowerd", "accounts-daemon", "cron", "rsyslogd"};
// Editors, IDEs and office programs: closing them may lose unsaved work.
const std::vector<std::string_view> RISKY_NAMES = {
    "code", "code-insiders", "codium", "cursor", "idea", "pycharm", "webstorm", "goland", "clion", "rider",
    "studio", "android-studio", "sublime_text", "gedit", "gnome-text-editor", "kate", "kwrite", "mousepad", "atom",
    "zed", "zeditor", "emacs", "gvim", "nvim", "vim", "soffice.bin", "libreoffice", "wps", "et", "wpp", "gimp",
    "inkscape", "krita", "figma-linux", "obsidian", "typora"};

namespace {

bool listed(const std::vector<std::string_view>& list, const std::string& lowered) {
    return std::find(list.begin(), list.end(), lowered) != list.end();
}

// Drops the part MiB. Group totals add values already rounded, so three processes of 1.5 MiB make
// 3, not 4.
std::uint64_t mb(std::uint64_t bytes) { return bytes / limits::kMiB; }

// The offered ids of the last listing and their start times.
std::mutex g_listing_mutex;
// Empty until the first listing, so a close before that refuses each id that is still running or
// not. The start time tells the offered process from a later one that got the same id.
std::map<pid_t, std::uint64_t> g_listing;

}  // namespace

constexpr auto fields_of(const ProcessGroup*) {
    using R = ProcessGroup;
    return std::tuple{core::field("name", &R::name), core::field("count", &R::count),
                      core::field("commitMb", &R::commit_mb), core::field("workingSetMb", &R::working_set_mb),
                      core::field("pids", &R::pids), core::field("windowTitles", &R::window_titles),
                      core::field("blockedCount", &R::blocked_count), core::field("risky", &R::risky)};
}
nlohmann::ordered_json to_json(const ProcessGroup& v) { return core::record_json(v); }
core::RecordType record_type(const ProcessGroup*) { return core::record_type_of<ProcessGroup>("ProcessGroup"); }

constexpr auto fields_of(const ReclaimCandidates*) {
    using R = ReclaimCandidates;
    return std::tuple{core::field("groups", &R::groups), core::field("ownCommitMb", &R::own_commit_mb),
                      core::field("ownProcessCount", &R::own_process_count), core::field("shell", &R::shell)};
}
nlohmann::ordered_json to_json(const ReclaimCandidates& v) { return core::record_json(v); }
core::RecordType record_type(const ReclaimCandidates*) { return core::record_type_of<ReclaimCandidates>("ReclaimCandidates"); }

constexpr auto fields_of(const CloseResult*) {
    using R = CloseResult;
    return std::tuple{core::field("closed", &R::closed), core::field("survivors", &R::survivors)};
}
nlohmann::ordered_json to_json(const CloseResult& v) { return core::record_json(v); }
core::RecordType record_type(const CloseResult*) { return core::record_type_of<CloseResult>("CloseResult"); }

// Walks down from several roots, the current process and those with an own name, using a
// parent-to-children map built in the same pass that finds the roots.
std::vector<pid_t> own_tree(const std::vector<ProcEntry>& snapshot, pid_t self) {
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    std::vector<pid_t> stack;
    for (const auto& p : snapshot) {
        children[p.ppid].push_back(p.pid);
        if (p.pid == self || listed(OWN_EXECUTABLES, core::ascii_lower(p.name))) stack.push_back(p.pid);
    }
    // The current process belongs in the result even if the snapshot does not contain it.
    if (std::none_of(snapshot.begin(), snapshot.end(), [&](const ProcEntry& p) { return p.pid == self; }))
        stack.push_back(self);
    std::unordered_set<pid_t> seen;
    std::vector<pid_t> out;
    while (!stack.empty()) {
        pid_t pid = stack.back();
        stack.pop_back();
        // One root can be a descendant of another, and parent ids could form a loop; the set lists
        // each id once and ends the walk.
        if (!seen.insert(pid).second) continue;
        out.push_back(pid);
        for (pid_t child : children[pid]) stack.push_back(child);
    }
    return out;
}

// Puts each process in one of three places: own, left out, or a group. The own tests run first, so
// an own process adds to own_commit_mb even if it is a zombie.
ReclaimCandidates group_candidates(const std::vector<ProcEntry>& snapshot, std::uint64_t min_mb, const GroupingInput& in) {
    ReclaimCandidates result;
    std::unordered_map<pid_t, const ProcEntry*> by_pid;
    // The pointers refer into the snapshot, which must stay unchanged while the map is in use.
    for (const auto& p : snapshot) by_pid[p.pid] = &p;
    std::unordered_set<pid_t> own;
    // own_tree can return the current id without a matching entry; this filter keeps
    // own_process_count to processes in the snapshot.
    for (pid_t pid : own_tree(snapshot, in.self))
        if (by_pid.contains(pid)) own.insert(pid);
    result.own_process_count = static_cast<std::uint32_t>(own.size());

    std::optional<std::string> data_form;
    if (in.data_dir && !in.data_dir->empty()) {
        data_form = core::ascii_lower(*in.data_dir);
        // The closing slash keeps "/home/u/app" from matching "/home/u/app2/profile", while
        // folders below it still match.
        if (!data_form->ends_with('/')) *data_form += '/';
    }
    auto is_protected = [](const ProcEntry& p) { return listed(PROTECTED_NAMES, core::ascii_lower(p.name)); };

    std::vector<std::string> order;  // group keys in creation order
    std::unordered_map<std::string, ProcessGroup> groups;
    for (const auto& p : snapshot) {
        const std::uint64_t commit = mb(p.commit_bytes);
        if (own.contains(p.pid)) {
            result.own_commit_mb += commit;
            continue;
        }
        // Catches processes outside the own tree whose --user-data-dir argument points below our
        // data folder. Their commit goes to own_commit_mb, but own_process_count stays as it is.
        if (data_form && std::any_of(p.args.begin(), p.args.end(), [&](const std::string& a) {
                auto l = core::ascii_lower(a);
                return l.starts_with("--user-data-dir") && l.find(*data_form) != std::string::npos;
            })) {
            result.own_commit_mb += commit;
            continue;
        }
        // The user test applies only when both ids are known.
        if (p.zombie || p.pid == 1 || is_protected(p) || (in.uid && p.uid && *p.uid != *in.uid)) continue;
        const ProcEntry* top = &p;
        // With init starting code 300, which starts code 310, which starts bash 320, the climb
        // from 320 ends at 300 and bash is counted under "code". The step limit also ends a loop
        // of parent ids. No own process can turn up as a parent, since its children are own too.
        for (int step = 0; step < limits::kMaxClimb; ++step) {
            auto parent = by_pid.find(top->ppid);
            // Init (pid 1, whatever a container calls it) adopts every orphan: never a program's top.
            if (parent == by_pid.end() || parent->second == top || top->ppid == 1 || is_protected(*parent->second)) break;
            top = parent->second;
        }
        // Keyed by name, not by id, so separate instances of one program share a group, shown with
        // the spelling met first.
        const std::string key = core::ascii_lower(top->name);
        auto [it, fresh] = groups.try_emplace(key);
        ProcessGroup& g = it->second;
        if (fresh) {
            // The map has no fixed order; this list lets groups of equal size keep the order of
            // the snapshot.
            order.push_back(key);
            g.name = top->name;
            g.risky = listed(RISKY_NAMES, key);
        }
        ++g.count;
        if (p.blocked) ++g.blocked_count;
        g.commit_mb += commit;
        g.working_set_mb += mb(p.working_set_bytes);
        g.pids.push_back(static_cast<std::uint32_t>(p.pid));
        // Repeated titles are dropped before they use up one of the few places.
        if (auto titles = in.titles.find(p.pid); titles != in.titles.end())
            for (const auto& title : titles->second)
                if (g.window_titles.size() < limits::kMaxTitles &&
                    std::find(g.window_titles.begin(), g.window_titles.end(), title) == g.window_titles.end())
                    g.window_titles.push_back(title);
    }
    // The minimum applies to the whole group: three processes of 80 MiB make 240 and pass a
    // minimum of 200.
    for (const auto& key : order)
        if (groups[key].commit_mb >= min_mb) result.groups.push_back(std::move(groups[key]));
    std::stable_sort(result.groups.begin(), result.groups.end(),
                     [](const ProcessGroup& a, const ProcessGroup& b) { return a.commit_mb > b.commit_mb; });
    return result;
}

// Replaces the earlier listing entirely, so ids offered only there can no longer be closed.
void remember_listing(const std::vector<ProcEntry>& offered) {
    std::lock_guard lock(g_listing_mutex);
    g_listing.clear();
    for (const auto& p : offered) g_listing[p.pid] = p.start_time;
}

ReclaimCandidates list_reclaim_candidates(std::optional<std::uint64_t> min_mb, const TitleMap& titles) {
    auto snapshot = take_snapshot();
    GroupingInput in{::getpid(), std::nullopt, titles, ::getuid()};
    if (auto dir = core::app_data_dir()) in.data_dir = dir->string();
    auto result = group_candidates(snapshot, min_mb.value_or(limits::kDefaultMinMb), in);
    // Remembers just the groups returned. A process in a group below the minimum was not shown and
    // is refused later, and the start times come from the same snapshot.
    std::unordered_set<pid_t> offered_ids;
    for (const auto& g : result.groups)
        for (auto pid : g.pids) offered_ids.insert(static_cast<pid_t>(pid));
    std::vector<ProcEntry> offered;
    for (const auto& p : snapshot)
        if (offered_ids.contains(p.pid)) offered.push_back(p);
    remember_listing(offered);
    return result;
}

std::expected<CloseResult, std::string> close_processes_forcefully(const std::vector<std::uint32_t>& pids) {
    if (pids.empty()) return std::unexpected(core::say("diagnostics.no_pids", "没有指定要结束的进程"));
    std::map<pid_t, std::uint64_t> listing;
    {
        // Works on a copy, so the lock is not held during the wait below and a listing made
        // meanwhile does not change this run.
        std::lock_guard lock(g_listing_mutex);
        listing = g_listing;
    }
    // A fresh snapshot, because own processes may have started since the listing.
    const auto own = own_tree(take_snapshot(), ::getpid());
    const std::unordered_set<pid_t> own_set(own.begin(), own.end());
    std::vector<std::pair<pid_t, std::uint64_t>> killed;  // id and the start time it had
    std::unordered_set<pid_t> refused;
    for (auto raw : pids) {
        const auto pid = static_cast<pid_t>(raw);
        auto listed_at = listing.find(pid);
        auto now = live_start_time(pid);
        // Ids of 0 or less must not reach kill, where they address whole process groups; a large
        // unsigned value can turn negative in the cast. An id listed with start time 500 that now
        // shows 900 belongs to another process and is refused.
        if (pid <= 0 || own_set.contains(pid) || listed_at == listing.end() || (now && *now != listed_at->second)) {
            core::log::debug("tarnlex_lib::services::memory_reclaim", "拒绝终止进程 {}: 不在上次列表中或已是别的进程", raw);
            refused.insert(pid);
            continue;
        }
        // In neither set, so it counts as closed.
        if (!now) continue;  // already gone
        // A failed kill is only logged. The id is still watched, and the check below decides
        // whether it survived.
        if (::kill(pid, SIGKILL) != 0)
            core::log::debug("tarnlex_lib::services::memory_reclaim", "终止进程 {} 失败: errno {}", raw, errno);
        killed.emplace_back(pid, *now);
    }
    // A different start time under the same id means the killed process is gone and the id was
    // reused.
    auto still_there = [&] {
        std::unordered_set<pid_t> alive;
        for (auto [pid, start] : killed)
            if (live_start_time(pid) == start) alive.insert(pid);
        return alive;
    };
    const auto deadline = std::chrono::steady_clock::now() + limits::kCloseDeadline;
    std::unordered_set<pid_t> alive;
    // SIGKILL takes effect with a delay, so each check follows a pause, and at least one check is
    // made. With 150 ms pauses the 14th check, at about 2.1 s, is the last. Nothing killed means
    // no wait.
    if (!killed.empty()) do {
            std::this_thread::sleep_for(limits::kClosePoll);
            alive = still_there();
        } while (!alive.empty() && std::chrono::steady_clock::now() < deadline);
    CloseResult r;
    // Survivors are both the refused and the still running, in the order asked for. Of five
    // different ids with one refused and one alive, survivors holds two and closed is 3.
    for (auto raw : pids)
        if (refused.contains(static_cast<pid_t>(raw)) || alive.contains(static_cast<pid_t>(raw))) r.survivors.push_back(raw);
    r.closed = static_cast<std::uint32_t>(pids.size() - r.survivors.size());
    return r;
}

}  // namespace tarnlex::memory_reclaim

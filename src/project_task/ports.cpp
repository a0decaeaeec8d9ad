#include "project_task/ports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/files.h"
#include "core/log.h"
#include "core/say.h"
#include "project_task/store.h"

namespace tarnlex::project_task {

namespace {

constexpr std::string_view kTcpListenState = "0A";

// The inodes of the listening sockets on the port in one of /proc/net/tcp and tcp6.
void collect_listening_inodes(const char* table, std::uint16_t port, std::unordered_set<std::uint64_t>& inodes) {
    auto text = core::read_file(table);
    if (!text) return;
    std::string_view rest(*text);
    bool header = true;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (std::exchange(header, false)) continue;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        std::string_view fields[10];
        std::size_t count = 0;
        while (count < 10) {
            auto begin = line.find_first_not_of(' ');
            if (begin == std::string_view::npos) break;
            line.remove_prefix(begin);
            auto stop = line.find(' ');
            fields[count++] = line.substr(0, stop);
            line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
        }
        if (count < 10 || fields[3] != kTcpListenState) continue;
        auto colon = fields[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        if (std::strtoul(std::string(fields[1].substr(colon + 1)).c_str(), nullptr, 16) != port) continue;
        const auto inode = std::strtoull(std::string(fields[9]).c_str(), nullptr, 10);
        if (inode != 0) inodes.insert(inode);
    }
}

// The kernel's socket table by netlink: only listening TCP sockets of one family, as binary
// records. False when it cannot be asked (then the text tables are read instead).
bool ask_listening_inodes(int family, std::uint16_t port, std::unordered_set<std::uint64_t>& inodes) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_LISTEN;
    // The kernel then leaves out listening sockets of other ports, instead of sending them all.
    message.request.id.idiag_sport = htons(port);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return false;
    }
    alignas(nlmsghdr) char buffer[32 * 1024];
    bool complete = false;
    bool failed = false;
    while (!complete && !failed) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        auto* h = reinterpret_cast<nlmsghdr*>(buffer);
        for (auto left = static_cast<unsigned>(n); NLMSG_OK(h, left) && !complete && !failed; h = NLMSG_NEXT(h, left)) {
            complete = h->nlmsg_type == NLMSG_DONE;
            failed = h->nlmsg_type == NLMSG_ERROR;
            if (complete || failed) break;
            const auto* record = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(record->id.idiag_sport) == port && record->idiag_inode != 0) inodes.insert(record->idiag_inode);
        }
    }
    ::close(fd);
    return complete;
}

// "socket:[<inode>]" as a link target, or 0.
std::uint64_t socket_inode(std::string_view target) {
    constexpr std::string_view prefix = "socket:[";
    if (!target.starts_with(prefix) || !target.ends_with("]")) return 0;
    std::uint64_t inode = 0;
    std::from_chars(target.data() + prefix.size(), target.data() + target.size() - 1, inode);
    return inode;
}

// Descriptor `fd` of the process scan.pids[process].
struct Link {
    std::uint32_t process = 0;
    int fd = 0;
};

// Every process's descriptor links, first named (one folder read per process), then read (a
// kernel path walk per link, most of the time), each step shared out among a few threads.
struct LinkScan {
    int proc_fd = -1;
    const std::unordered_set<std::uint64_t>* inodes = nullptr;
    std::vector<pid_t> pids;
    std::vector<std::vector<int>> names;  // by process: its descriptors when the folder was read
    std::vector<Link> links;
    std::vector<std::atomic<bool>> found;  // by process: set once, by the thread that found it
    std::vector<std::optional<std::uint64_t>> start_times;  // by process, written by that thread
    std::atomic<std::size_t> next_process{0};  // the first one no thread has taken yet
    std::atomic<std::size_t> next_link{0};
};

// Runs `work` on the calling thread and `threads - 1` more, and returns once all are done; what
// a helper threw (running out of memory) is thrown here then, as it would be without helpers.
template <class Work>
void on_threads(std::size_t threads, Work work) {
    std::mutex mutex;
    std::exception_ptr failure;
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back([&] {
                    try {
                        work();
                    } catch (...) {
                        std::lock_guard lock(mutex);
                        if (!failure) failure = std::current_exception();
                    }
                });
            } catch (const std::system_error&) {
                break;  // no thread to spare: the ones there take its share
            }
        }
        work();
    }
    if (failure) std::rethrow_exception(failure);
}

// A thread more for every `per_thread` items, up to limits::kPortScanThreads and the cores.
std::size_t scan_threads(std::size_t items, std::size_t per_thread) {
    const std::size_t cap = std::min<std::size_t>(limits::kPortScanThreads, std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp<std::size_t>(items / per_thread, 1, cap);
}

int open_descriptor_folder(const LinkScan& scan, std::uint32_t process) {
    char dir_name[32];
    std::snprintf(dir_name, sizeof dir_name, "%d/fd", scan.pids[process]);
    return ::openat(scan.proc_fd, dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// One thread's share of the naming: processes taken one at a time. A folder that cannot be
// opened (the process is gone, or another user's) names nothing.
void name_links(LinkScan& scan) {
    while (true) {
        const std::size_t process = scan.next_process.fetch_add(1);
        if (process >= scan.pids.size()) break;
        int fd_dir = open_descriptor_folder(scan, static_cast<std::uint32_t>(process));
        if (fd_dir < 0) continue;
        DIR* dir = ::fdopendir(fd_dir);
        if (!dir) {
            ::close(fd_dir);
            continue;
        }
        while (auto* ent = ::readdir(dir)) {
            int fd = -1;
            const char* end = ent->d_name + std::strlen(ent->d_name);
            if (std::from_chars(ent->d_name, end, fd).ptr == end && fd >= 0) scan.names[process].push_back(fd);
        }
        ::closedir(dir);
    }
}

// One thread's share of the reading: runs of links taken in turn. A process already found is
// passed over; its folder is opened again by each thread that reaches it, and one that exited
// meanwhile fails to open and is passed over too.
void read_links(LinkScan& scan) {
    int fd_dir = -1;
    std::uint32_t open_process = 0;
    char target[64];
    while (true) {
        const std::size_t from = scan.next_link.fetch_add(limits::kPortScanRun);
        if (from >= scan.links.size()) break;
        const std::size_t to = std::min(from + limits::kPortScanRun, scan.links.size());
        for (std::size_t i = from; i < to; ++i) {
            const Link link = scan.links[i];
            if (scan.found[link.process].load(std::memory_order_relaxed)) continue;
            if (fd_dir < 0 || link.process != open_process) {
                if (fd_dir >= 0) ::close(fd_dir);
                fd_dir = open_descriptor_folder(scan, link.process);
                open_process = link.process;
            }
            if (fd_dir < 0) continue;
            char name[16];
            *std::to_chars(name, name + sizeof name - 1, link.fd).ptr = '\0';
            auto n = ::readlinkat(fd_dir, name, target, sizeof target);
            if (n <= 0 || !scan.inodes->contains(socket_inode(std::string_view(target, static_cast<std::size_t>(n)))))
                continue;
            // Read when found, so a later kill can tell this process from one that reuses its id.
            if (!scan.found[link.process].exchange(true))
                scan.start_times[link.process] = process_start_time(static_cast<std::uint32_t>(scan.pids[link.process]));
        }
    }
    if (fd_dir >= 0) ::close(fd_dir);
}

// The processes holding any of the sockets, each once, in /proc order.
std::vector<PortOwner> socket_holders(const std::unordered_set<std::uint64_t>& inodes) {
    std::vector<PortOwner> out;
    LinkScan scan;
    scan.proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan.proc_fd < 0) return out;
    scan.inodes = &inodes;
    scan.pids = all_pids();
    scan.names.resize(scan.pids.size());
    on_threads(scan_threads(scan.pids.size(), limits::kPortScanFoldersPerThread), [&scan] { name_links(scan); });
    for (std::size_t p = 0; p < scan.pids.size(); ++p)
        for (int fd : scan.names[p]) scan.links.push_back({static_cast<std::uint32_t>(p), fd});
    scan.found = std::vector<std::atomic<bool>>(scan.pids.size());
    scan.start_times.resize(scan.pids.size());
    on_threads(scan_threads(scan.links.size(), limits::kPortScanLinksPerThread), [&scan] { read_links(scan); });
    ::close(scan.proc_fd);
    for (std::size_t p = 0; p < scan.pids.size(); ++p)
        if (scan.start_times[p]) out.push_back({static_cast<std::uint32_t>(scan.pids[p]), *scan.start_times[p]});
    return out;
}

}  // namespace

bool check_port_listening(std::uint16_t port) {
    if (port == 0) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        connected = ::poll(&p, 1, static_cast<int>(limits::kPortProbeTimeout.count())) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    ::close(fd);
    return connected;
}

std::vector<PortOwner> listening_owners(std::uint16_t port) {
    std::vector<PortOwner> out;
    if (port == 0) return out;
    std::unordered_set<std::uint64_t> inodes;
    if (!ask_listening_inodes(AF_INET, port, inodes) || !ask_listening_inodes(AF_INET6, port, inodes)) {
        inodes.clear();
        collect_listening_inodes("/proc/net/tcp", port, inodes);
        collect_listening_inodes("/proc/net/tcp6", port, inodes);
    }
    if (inodes.empty()) return out;
    return socket_holders(inodes);
}

Result<std::uint32_t> stop_port_process(std::uint16_t port) {
    if (port == 0) return std::unexpected(AppError::invalid_input(core::say("project_task.bad_port", "端口号无效")));
    return stop_port_owners(port, listening_owners(port));
}

Result<std::uint32_t> stop_port_owners(std::uint16_t port, const std::vector<PortOwner>& owners,
                                       const PortKillOptions& options) {
    if (port == 0) return std::unexpected(AppError::invalid_input(core::say("project_task.bad_port", "端口号无效")));
    const auto protected_ids = protected_pids();
    std::uint32_t gone = 0;
    bool refused_own = false;
    for (const auto& owner : owners) {
        if (protected_ids.contains(static_cast<pid_t>(owner.pid))) {
            refused_own = true;
            continue;
        }
        auto process = ProcessHandle::open(static_cast<pid_t>(owner.pid), owner.start_time);
        if (!process) {
            core::log::debug(kLogTarget, "端口 {} 的进程 {} 已退出或已换成别的进程，跳过", port, owner.pid);
            continue;
        }
        options.kill_tree(*process);
        // Only a process that is gone counts: a refused kill is not a freed port.
        if (wait_process_exit(*process, options.exit_wait)) ++gone;
    }
    if (gone == 0 && refused_own)
        return std::unexpected(AppError::custom(core::say("project_task.port_is_ours", "端口 {port} 被本应用自身占用，已拒绝终止", {std::to_string(port)})));
    return gone;
}

}  // namespace tarnlex::project_task

#include "core/crash_hook.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/file_logs.h"
#include "core/limits.h"

// Everything reachable from a signal handler here uses only write(2), open(2) and fixed buffers.
namespace tarnlex::core {
namespace {

constexpr std::size_t kPathMax = 4096;
constexpr std::string_view kDestroyedMarker = "cannot move state from Destroyed";

struct Paths {
    char dir[kPathMax] = {};
    char panic_log[kPathMax] = {};
    char startup_log[kPathMax] = {};
    long utc_offset_seconds = 0;
};
Paths g_paths;
// Who reports the fatal error (the first thread to fail), and whether the report is written.
std::atomic<bool> g_reporting{false};
std::atomic<long> g_reporter{0};
std::atomic<bool> g_reported{false};

// A small append-only buffer that never allocates.
struct Line {
    char data[8192];
    std::size_t len = 0;
    Line& add(std::string_view s) {
        std::size_t n = std::min(s.size(), sizeof data - len);
        std::memcpy(data + len, s.data(), n);
        len += n;
        return *this;
    }
    Line& add_uint(unsigned long v, int min_width = 1) {
        char digits[24];
        int n = 0;
        do { digits[n++] = static_cast<char>('0' + v % 10); v /= 10; } while (v);
        while (n < min_width) digits[n++] = '0';
        while (n) add(std::string_view(&digits[--n], 1));
        return *this;
    }
    std::string_view view() const { return {data, len}; }
};

void copy_path(char (&into)[kPathMax], const std::string& from) {
    std::size_t n = std::min(from.size(), kPathMax - 1);
    std::memcpy(into, from.data(), n);
    into[n] = '\0';
}

void refresh_paths() {
    auto dir = log_dir();
    copy_path(g_paths.dir, dir.string());
    copy_path(g_paths.panic_log, (dir / "tarnlex-panic.log").string());
    copy_path(g_paths.startup_log, (dir / "tarnlex-startup.log").string());
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    g_paths.utc_offset_seconds = tm.tm_gmtoff;
}

// Local time "%Y-%m-%d %H:%M:%S.mmm" from the clock and the offset taken at install time.
void add_timestamp(Line& line) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long t = ts.tv_sec + g_paths.utc_offset_seconds;
    long long days = t / 86400;
    long long secs = t % 86400;
    if (secs < 0) { secs += 86400; --days; }
    // Civil date from days since the epoch (Howard Hinnant's algorithm).
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = static_cast<long long>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    line.add_uint(static_cast<unsigned long>(y), 4).add("-").add_uint(m, 2).add("-").add_uint(d, 2).add(" ");
    line.add_uint(static_cast<unsigned long>(secs / 3600), 2).add(":").add_uint(static_cast<unsigned long>(secs % 3600 / 60), 2);
    line.add(":").add_uint(static_cast<unsigned long>(secs % 60), 2).add(".").add_uint(static_cast<unsigned long>(ts.tv_nsec / 1'000'000), 3);
}

void write_best_effort(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

void append_to(const char* file, std::string_view s) {
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_best_effort(fd, s);
    ::close(fd);
}

void make_dirs(const char* dir) {
    char buf[kPathMax];
    std::size_t n = std::strlen(dir);
    std::memcpy(buf, dir, n + 1);
    for (std::size_t i = 1; i <= n; ++i) {
        if (buf[i] == '/' || buf[i] == '\0') {
            char saved = buf[i];
            buf[i] = '\0';
            ::mkdir(buf, 0700);
            buf[i] = saved;
        }
    }
}

void startup_line(std::string_view message) {
    Line line;
    line.add("[");
    add_timestamp(line);
    line.add("] ").add(message).add("\n");
    append_to(g_paths.startup_log, line.view());
}

// The hook's body; returns unless the message is the shell's teardown race.
void report(std::string_view message, std::string_view file, unsigned line_no, unsigned column) {
    Line where;
    where.add(file).add(":").add_uint(line_no).add(":").add_uint(column);
    Line text;
    text.add(where.view()).add("\n").add(message);

    write_best_effort(2, Line().add("[tarnlex] PANIC: ").add(text.view()).add("\n").view());
    write_best_effort(2, Line().add("[tarnlex] 日志目录: ").add(g_paths.dir).add("\n").view());
    make_dirs(g_paths.dir);

    int fd = ::open(g_paths.panic_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        Line first;
        first.add("[");
        add_timestamp(first);
        first.add("] PANIC: ").add(text.view()).add("\n");
        write_best_effort(fd, first.view());
        write_best_effort(fd, Line().add("  at ").add(where.view()).add("\n").view());
        ::close(fd);
    }
    startup_line(Line().add("PANIC: ").add(text.view()).view());

    if (text.view().find(kDestroyedMarker) != std::string_view::npos) {
        startup_line("检测到 shell 事件循环销毁态 panic（cannot move state from Destroyed），按优雅退出处理");
        ::_exit(0);
    }
    g_reported.store(true);
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
    }
    return "signal";
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Whether the calling thread is the one to report. A second thread that fails meanwhile waits
// (bounded) for the first report to be written, since whichever thread dies first ends the
// process; the reporting thread itself (abort after a panic) goes straight on.
bool claim_report() {
    const long self = ::syscall(SYS_gettid);
    if (!g_reporting.exchange(true)) {
        g_reporter.store(self);
        return true;
    }
    if (g_reporter.load() != self) {
        const timespec step{0, 10'000'000};
        for (auto waited = std::chrono::milliseconds(0); !g_reported.load() && waited < limits::kCrashPeerReportWait;
             waited += std::chrono::milliseconds(10))
            ::nanosleep(&step, nullptr);
    }
    return false;
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
    // A panic already reported (abort after terminate) must not be reported twice.
    if (claim_report()) report(Line().add("fatal signal ").add(signal_name(sig)).view(), "<signal>", 0, 0);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void on_terminate() {
    std::string message = "terminate called without an active exception";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            message = std::string("uncaught exception: ") + ex.what();
        } catch (...) {
            message = "uncaught exception of unknown type";
        }
    }
    if (claim_report()) report(message, "<terminate>", 0, 0);
    std::abort();
}

// Gives the calling thread a signal stack, unless it has one, with a guard page below it so an
// overrun faults instead of writing over other memory.
void install_signal_stack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* base = ::mmap(nullptr, page + limits::kCrashSignalStackBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    ::mprotect(base, page, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(base) + page;
    ss.ss_size = limits::kCrashSignalStackBytes;
    ::sigaltstack(&ss, nullptr);
}

}  // namespace

void install_crash_hook() {
    refresh_paths();
    std::set_terminate(on_terminate);
    install_signal_stack();
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

void panic(std::string_view message, std::source_location where) {
    if (claim_report()) {
        refresh_paths();
        report(message, where.file_name(), where.line(), where.column());
    }
    std::abort();
}

}  // namespace tarnlex::core

// The desktop toast through libnotify against a stand-in notification server on a private
// session bus: summary and body as given, & < > escaped only for a server that reads markup,
// nothing before the shell runs, and a warning (no crash, no hang) without any server.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "core/long_lived_child.h"
#include "notification/toast.h"
#include "platform/desktop_notification.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"
#include "support/paths.h"

namespace tarnlex::notification {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;

// The stand-in server on a private bus; the process talks to that bus only.
class StandInServer {
public:
    explicit StandInServer(std::vector<std::string> caps) : bus(dir.path()), env("DBUS_SESSION_BUS_ADDRESS", nullptr) {
        if (!bus.skip().empty()) {
            skip = bus.skip();
            return;
        }
        env_on.emplace("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
        auto probe = core::hidden_command("/usr/bin/python3");
        probe.args = {"-c", "import dbus, gi"};
        // A separate run of the imports turns a missing Python package into a skip with its own
        // reason.
        auto probed = core::run_hidden(probe, std::chrono::seconds(20));
        if (!probed || probed->exit_code != 0) {
            skip = "python3-dbus or python3-gi is not installed";
            return;
        }
        auto cmd = core::hidden_command("/usr/bin/python3");
        cmd.args = {::tarnlex::testing::fixtures_dir().string() + "/notification/notify_daemon.py", (dir / "record").string(),
                    (dir / "ready").string()};
        cmd.args.insert(cmd.args.end(), caps.begin(), caps.end());
        cmd.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
        auto started = core::spawn_long_lived(cmd, {true, false});
        if (!started) {
            skip = "the stand-in server did not start";
            return;
        }
        pid = *started;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The ready file says that the server holds its name on the bus, and a toast sent earlier
        // would find nobody. An exit of the process ends the wait before the 20 seconds are over.
        while (!fs::exists(dir / "ready") && std::chrono::steady_clock::now() < deadline)
            if (core::wait_for_exit(pid, std::chrono::milliseconds(50))) break;
        if (!fs::exists(dir / "ready")) skip = "the stand-in server did not take its name";
    }
    ~StandInServer() {
        if (pid > 0) core::stop_child(pid, std::chrono::seconds(3));
    }
    // The server appends one JSON object per notification. No file yet means nothing was shown.
    // The loop relies on every record ending in a line break, since it moves on from there.
    std::vector<nlohmann::json> shown() const {
        std::vector<nlohmann::json> out;
        if (!fs::exists(dir / "record")) return out;
        const std::string text = tarnlex::testing::read_file(dir / "record");
        for (std::size_t at = 0; at < text.size();) {
            const auto end = text.find('\n', at);
            out.push_back(core::parse_json(text.substr(at, end - at)));
            at = end + 1;
        }
        return out;
    }

    TempDir dir;
    tarnlex::testing::PrivateBus bus;
    ScopedEnv env;
    // Set only once the bus has an address. It is declared after env and so destroyed before it,
    // which undoes the two changes to the same variable in reverse order.
    std::optional<ScopedEnv> env_on;
    std::string skip;
    pid_t pid = -1;
};

struct MarkupCase {
    const char* name;
    std::vector<std::string> caps;
    std::string body;
};

// GoogleTest finds this function by its name and prints the case by it instead of dumping the
// bytes of the struct.
void PrintTo(const MarkupCase& c, std::ostream* os) { *os << c.name; }

class ToastMarkup : public ::testing::TestWithParam<MarkupCase> {};

TEST_P(ToastMarkup, SummaryAndBodyReachTheServer) {
    StandInServer server(GetParam().caps);
    if (!server.skip.empty()) GTEST_SKIP() << server.skip;
    // The body has the three characters that markup treats specially and a line break, so both
    // kinds of server get the same input and only the expected body differs.
    const ToastText toast{"回答完成 · Claude Code", "a < b & c > d\n第二行"};
    show_toast(toast);
    // This has to be checked before the publish call below, which opens the way for toasts.
    EXPECT_TRUE(server.shown().empty()) << "nothing is shown before the shell runs";
    publish_desktop_shell();
    show_toast(toast);
    const auto shown = server.shown();
    // Exactly one: the toast from before the shell was dropped, not kept for later.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["app"], "Tarnlex");
    EXPECT_EQ(shown[0]["summary"], toast.title);
    EXPECT_EQ(shown[0]["body"], GetParam().body);
}

// A server that announces body-markup would read "<" as the start of a tag, so it gets the escaped
// form; the plain one would show "&lt;" literally. The case name becomes part of the test name, so
// it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Servers, ToastMarkup,
                         ::testing::Values(MarkupCase{"markup", {"body", "body-markup"}, "a &lt; b &amp; c &gt; d\n第二行"},
                                           MarkupCase{"plain", {"body"}, "a < b & c > d\n第二行"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Toast, NoServerOnTheBusIsAFailureNotAHang) {
    TempDir dir;
    tarnlex::testing::PrivateBus bus(dir.path());
    if (!bus.skip().empty()) GTEST_SKIP() << bus.skip();
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    // The bus itself answers, but no notification service has been started on it, so the call has
    // to come back with an error text.
    auto shown = platform::show_desktop_notification("t", "b");
    ASSERT_FALSE(shown);
    EXPECT_FALSE(shown.error().empty());
    // The dispatch's form only logs it.
    publish_desktop_shell();
    // There is no result to check; the test passes if the call returns without a crash.
    show_toast({"t", "b"});
}

}  // namespace
}  // namespace tarnlex::notification

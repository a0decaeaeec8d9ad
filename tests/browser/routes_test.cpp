// Routes against a real headless Chromium: started on first use, reached over its DevTools pipe, ended
// with nothing left behind, and a route killed from outside reported as dead.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>

#include "browser/cdp_channel.h"
#include "browser/chromium_fixture.h"
#include "support/eventually.h"

namespace tarnlex::browser {
namespace {

using testing::eventually;

// Each test starts, stops or kills routes itself.
class BrowserRoutes : public testing::ChromiumTest {
protected:
    void SetUp() override {
        ChromiumTest::SetUp();
        // These tests must not disturb a browser shared with others, so each asks for its own, but
        // only when the base has not skipped.
        if (!IsSkipped()) own_browser();
    }
};

// Signal 0 is not delivered; the call only checks that the process exists. One that has ended but
// is not yet reaped still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(BrowserRoutes, StartsOnFirstUseInItsOwnFolderAndEvaluates) {
    auto& routes = Routes::instance();
    auto pipe = routes.ensure({RouteKind::Direct}, {});
    ASSERT_TRUE(pipe) << pipe.error();
    auto again = routes.ensure({RouteKind::Direct}, {});
    ASSERT_TRUE(again);
    // A second ensure finds the running route and hands out the same pipe instead of starting
    // another browser.
    EXPECT_EQ(*again, *pipe);
    EXPECT_EQ(routes.pipe({RouteKind::Direct}), *pipe);
    auto folder = data_root() / route_folder({RouteKind::Direct}, instance());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: the folder is open to its owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The stored version is already in its core form, so reducing it again changes nothing.
    EXPECT_EQ(routes.version({RouteKind::Direct}), chromium_version_core(routes.version({RouteKind::Direct}).value_or("")));

    auto address = choose_target("embed-x", "about:blank", *pipe, nullptr);
    ASSERT_TRUE(address) << address.error();
    // The promise is awaited, so the reply holds 2 and not a promise object.
    auto reply = cdp_read_reply(*address, "Runtime.evaluate", evaluate_params("Promise.resolve(1+1)"), std::chrono::seconds(15));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*evaluation_value(*reply), 2);
}

TEST_F(BrowserRoutes, StopEndsTheWholeGroupAndLeavesNoTemporaryFolder) {
    testing::TempDir tmp;
    // Set before the route starts, because the browser takes its environment at launch.
    testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string().c_str());
    auto& routes = Routes::instance();
    ASSERT_TRUE(routes.ensure({RouteKind::Proxy}, {}));
    auto pid = routes.pid({RouteKind::Proxy});
    ASSERT_TRUE(pid);
    ASSERT_FALSE(std::filesystem::is_empty(tmp.path())) << "the browser made no temporary folder, so this shows nothing";
    routes.stop({RouteKind::Proxy});
    EXPECT_FALSE(routes.pid({RouteKind::Proxy}));
    // Holds without waiting, so stop returns only once the main process has been reaped.
    EXPECT_FALSE(alive(*pid));
    // Helpers end with the group; the system reaps them a moment later.
    EXPECT_TRUE(eventually([&] { return ::kill(-*pid, 0) != 0; })) << "a helper of the route outlived it";
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(BrowserRoutes, AKilledRouteIsReportedDeadAndStartsAgain) {
    auto& routes = Routes::instance();
    std::atomic<int> dead{0};
    // The handler captures a local by reference, so it is removed at the end of the test. The
    // counter is atomic because the report may come on another thread.
    routes.set_dead_route_handler([&](Route r) {
        if (r == Route{RouteKind::Tunnel, 1}) ++dead;
    });
    ASSERT_TRUE(routes.ensure({RouteKind::Tunnel, 1}, {}));
    auto pid = routes.pid({RouteKind::Tunnel, 1});
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return dead.load() == 1; }));
    // Once the death is reported, the route has neither pid nor pipe, and the next ensure starts a
    // new process.
    EXPECT_FALSE(routes.pid({RouteKind::Tunnel, 1}));
    EXPECT_FALSE(routes.pipe({RouteKind::Tunnel, 1}));
    ASSERT_TRUE(routes.ensure({RouteKind::Tunnel, 1}, {}));
    EXPECT_NE(routes.pid({RouteKind::Tunnel, 1}), pid);
    routes.set_dead_route_handler(nullptr);
}

}  // namespace
}  // namespace tarnlex::browser

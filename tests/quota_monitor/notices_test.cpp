// The monitor's notices leave through the notification dispatch: a low-quota notice reaches a
// webhook channel subscribed to it, and nothing goes out while the master switch is off.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "notification/channels.h"
#include "quota_monitor/fixture.h"
#include "quota_monitor/monitor.h"
#include "support/http_stub.h"

namespace tarnlex::quota_monitor {
namespace {

using testing::QuotaDb;

class Notices : public QuotaDb {};

TEST_F(Notices, ReachTheSubscribedChannels) {
    tarnlex::testing::HttpStub stub([](const tarnlex::testing::StubRequest&) { return tarnlex::testing::StubResponse{200, "{}", {}}; });
    notification::CreateNotificationInput in;
    in.name = "quota hook";
    in.provider = "generic";
    in.webhook_url = stub.base_url() + "/quota";
    in.events = {"quota_low"};
    ASSERT_TRUE(notification::create_notification(*db, in));
    set("notifications_desktop", "false");
    const notification::NotificationPayload notice{"quota_low", "Claude Code", "me@x.io", "5 小时", "90%", "快用完了", std::nullopt};
    auto monitor = make_monitor(db);

    ASSERT_TRUE(monitor.notify(notice));
    EXPECT_TRUE(stub.requests().empty()) << "the master switch is off";

    set("notifications_enabled", "true");
    ASSERT_TRUE(monitor.notify(notice));
    ASSERT_EQ(stub.requests().size(), 1u);
    const auto body = core::parse_json(stub.requests()[0].body);
    EXPECT_EQ(body["event"], "quota_low");
    EXPECT_EQ(body["text"], "额度即将用完 · me@x.io\n5 小时 · 已用 90%");
}

}  // namespace
}  // namespace tarnlex::quota_monitor

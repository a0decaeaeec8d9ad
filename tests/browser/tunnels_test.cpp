// Tunnel slots: four hosts at a time, a host's tabs share its listener and slot, a failed tab
// gives both back.
#include <gtest/gtest.h>

#include "browser/fake_surfaces.h"
#include "browser/tabs.h"
#include "browser/tunnels.h"
#include "ssh/pool.h"
#include "ssh/socks.h"

namespace tarnlex::browser {
namespace {

// Every label and host opened through open() is remembered here, so TearDown can undo a test even
// when an ASSERT leaves it halfway.
class BrowserTunnels : public ::testing::Test {
protected:
    void SetUp() override { set_tunnel_pool(&pool); }
    // Labels are released before listeners are stopped, and the pool is unset last, while the pool
    // member still exists.
    void TearDown() override {
        for (const auto& label : labels) release_tunnel(label);
        for (const auto& host : hosts) ssh::socks::stop_listener(host);
        set_tunnel_pool(nullptr);
        set_tab_surfaces(nullptr);
    }
    // Both names are recorded before the call, so a refused setup is cleaned up too; a host opened
    // twice is listed twice.
    Fallible<TunnelEntry> open(const std::string& label, const std::string& host) {
        labels.push_back(label);
        hosts.push_back(host);
        return set_up_tunnel(label, host);
    }
    ssh::SshConnectionPool pool;
    std::vector<std::string> labels, hosts;
};

TEST_F(BrowserTunnels, FourHostsAtATimeEachOnItsOwnSlot) {
    std::vector<std::uint8_t> slots;
    for (int i = 0; i < 4; ++i) {
        auto t = open("embed-t" + std::to_string(i), "host" + std::to_string(i));
        ASSERT_TRUE(t) << t.error();
        slots.push_back(t->slot);
    }
    EXPECT_EQ(slots, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    auto fifth = open("embed-t4", "host4");
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error(), "同时最多 4 台远程主机开隧道标签页，已用满。关掉其它主机的隧道标签页再试。");

    // A second tab of a host shares its listener and slot; the slot is freed with the last one.
    auto again = open("embed-t1b", "host1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->slot, 1);
    EXPECT_EQ(again->socks_port, find_tunnel_entry("embed-t1")->socks_port);
    release_tunnel("embed-t1");
    // host1 still has embed-t1b, so its slot stays taken and host4 is refused again.
    EXPECT_FALSE(open("embed-t4", "host4"));
    release_tunnel("embed-t1b");
    auto freed = open("embed-t4", "host4");
    ASSERT_TRUE(freed) << freed.error();
    // Hosts 0, 2 and 3 keep their slots, which leaves 1 as the free one.
    EXPECT_EQ(freed->slot, 1);
}

TEST_F(BrowserTunnels, AFailedTabGivesItsSlotAndRecordBack) {
    set_tab_surfaces(std::make_shared<testing::FakeSurfaces>());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(open("embed-f" + std::to_string(i), "fhost" + std::to_string(i)));
    // add_tab() bypasses open(), so its host has to be listed for cleanup by hand.
    hosts.push_back("fhost3");
    // Three slots are taken, so one is free. If a failed attempt kept it, a later open for another
    // host would be refused, and a record left behind would show up under the label.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto added = add_tab({.url = "ht tp://a b", .forceChildLabel = "embed-failing", .remoteHostId = "fhost3"});
        ASSERT_FALSE(added);
        EXPECT_TRUE(added.error().starts_with("无效地址 ")) << added.error();
        EXPECT_FALSE(find_tunnel_entry("embed-failing"));
    }
    auto last = open("embed-f3", "fhost3");
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->slot, 3);
}

}  // namespace
}  // namespace tarnlex::browser

// The global keys and the typing of a Wayland desktop through the desktop portal's GlobalShortcuts
// and RemoteDesktop interfaces, against a stand-in portal on a private session bus (Debian 12's
// portal is older than both): not offered without it; offered, the chords are bound in one session
// with the portal's own trigger texts, a person's press and release reach the handler, a
// refused key is said, the session is closed when they are let go; keys are typed in a session
// that asked for the keyboard alone, started once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/child_process.h"
#include "core/json_utils.h"
#include "core/long_lived_child.h"
#include "platform/shortcut_portal.h"
#include "platform/typing_portal.h"
#include "support/eventually.h"
#include "support/paths.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace tarnlex::platform {
namespace {

namespace fs = std::filesystem;
using tarnlex::testing::eventually;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::TempDir;

std::vector<nlohmann::json> calls(const fs::path& file) {
    std::vector<nlohmann::json> out;
    if (!fs::exists(file)) return out;
    const std::string text = tarnlex::testing::read_file(file);
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        out.push_back(core::parse_json(text.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

TEST(ShortcutPortal, BindsThroughTheDesktopPortalAndHearsThePersonsKeys) {
    TempDir dir;
    tarnlex::testing::PrivateBus bus(dir.path());
    if (!bus.skip().empty()) GTEST_SKIP() << bus.skip();
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    auto probe = core::hidden_command("/usr/bin/python3");
    probe.args = {"-c", "import dbus, gi"};
    if (auto probed = core::run_hidden(probe, std::chrono::seconds(20)); !probed || probed->exit_code != 0)
        GTEST_SKIP() << "python3-dbus or python3-gi is not installed";

    // Debian 12's portal, or none: no global keys are offered.
    EXPECT_FALSE(shortcut_portal::offered());

    const fs::path record = dir.path() / "record", ready = dir.path() / "ready";
    auto cmd = core::hidden_command("/usr/bin/python3");
    cmd.args = {::tarnlex::testing::fixtures_dir().string() + "/voice/shortcut_portal.py", record.string(), ready.string(), "ALT+F7"};
    cmd.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    auto started = core::spawn_long_lived(cmd, {true, false});
    ASSERT_TRUE(started);
    const auto pid = *started;
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
    EXPECT_TRUE(shortcut_portal::offered());

    EXPECT_EQ(shortcut_portal::trigger_of({kModControl | kModShift, "h"}), "CTRL+SHIFT+h");
    EXPECT_EQ(shortcut_portal::trigger_of({kModSuper | kModAlt, "space"}), "ALT+LOGO+space");
    EXPECT_EQ(shortcut_portal::trigger_of({0, "F9"}), "F9");

    std::atomic<int> presses{0}, releases{0};
    auto count = [&](bool pressed) { ++(pressed ? presses : releases); };
    ASSERT_TRUE(shortcut_portal::bind({0, "F9"}, count));
    ASSERT_TRUE(shortcut_portal::bind({kModControl | kModShift, "h"}, [](bool) {}));
    auto again = shortcut_portal::bind({0, "F9"}, count);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "快捷键已被本程序注册");
    auto refused = shortcut_portal::bind({kModAlt, "F7"}, count);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "快捷键未被允许");

    auto seen = calls(record);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0]["call"], "CreateSession");
    // Each bind asks for the whole set, in one session.
    EXPECT_EQ(seen[1]["triggers"], nlohmann::json::parse(R"(["F9"])"));
    EXPECT_EQ(seen[2]["triggers"], nlohmann::json::parse(R"(["F9","CTRL+SHIFT+h"])"));
    EXPECT_EQ(seen[3]["triggers"], nlohmann::json::parse(R"(["F9","CTRL+SHIFT+h","ALT+F7"])"));
    EXPECT_EQ(seen[1]["session"], seen[3]["session"]);

    // The person's key: held, then let go.
    auto press = [&](const char* id, bool down) {
        auto send = core::hidden_command("/usr/bin/dbus-send");
        send.args = {"--session", "--print-reply", "--dest=org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                     "org.tarnlex.Test.Press", fmt::format("string:{}", id), down ? "boolean:true" : "boolean:false"};
        send.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
        auto sent = core::run_hidden(send, std::chrono::seconds(20));
        ASSERT_TRUE(sent && sent->exit_code == 0);
    };
    press("F9", true);
    ASSERT_TRUE(eventually([&] { return presses == 1; }));
    press("F9", false);
    ASSERT_TRUE(eventually([&] { return releases == 1; }));

    // Let go: the session is closed.
    shortcut_portal::unbind_all();
    seen = calls(record);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[4]["call"], "Close");
    EXPECT_EQ(presses, 1);

    // Typing: Ctrl+V as the voice input's paste sends it (0xffe3 Control_L, 0x76 v).
    EXPECT_TRUE(typing_portal::offered());
    for (auto [sym, down] : {std::pair{0xffe3u, true}, {0x76u, true}, {0x76u, false}, {0xffe3u, false}}) {
        auto typed = typing_portal::key(sym, down);
        ASSERT_TRUE(typed) << typed.error();
    }
    seen = calls(record);
    ASSERT_EQ(seen.size(), 12u);
    EXPECT_EQ(seen[5]["call"], "CreateSession");
    EXPECT_EQ(seen[5]["interface"], "org.freedesktop.portal.RemoteDesktop");
    EXPECT_EQ(seen[6]["call"], "SelectDevices");
    EXPECT_EQ(seen[6]["types"], 1) << "the keyboard alone";
    EXPECT_EQ(seen[7]["call"], "Start");
    nlohmann::json typed = nlohmann::json::array();
    for (std::size_t i = 8; i < seen.size(); ++i) typed.push_back({seen[i]["keysym"], seen[i]["state"]});
    EXPECT_EQ(typed, nlohmann::json::parse("[[65507,1],[118,1],[118,0],[65507,0]]"));
    core::stop_child(pid, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tarnlex::platform

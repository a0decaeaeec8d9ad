// The saved geometry of the main window: the record, the monitor choice with its fitting, the
// close behaviour table and the saver's rounds.
#include <gtest/gtest.h>

#include "window/geometry.h"
#include "window/native.h"
#include "window/state.h"

using namespace tarnlex;
using namespace tarnlex::window;

namespace {

TEST(MainWindowState, ReadsObjectsAndArraysAndWritesOnlyWhatIsPresent) {
    auto s = parse_main_window_state(
        R"({"v":3,"width":1200,"height":800,"offset_x":100,"offset_y":100,)"
        R"("monitor":{"name":"DP-1","x":1920,"y":0,"width":3840,"height":2160,"scale":1.5},"maximized":false,"extra":1})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->monitor->name, "DP-1");
    EXPECT_EQ(parse_main_window_state(main_window_state_json(*s)).value(), *s);

    auto arr = parse_main_window_state(R"([3,1200.5,800,null,null,[null,0,0,1920,1080,1.0],true])");
    ASSERT_TRUE(arr);
    EXPECT_TRUE(arr->maximized);
    EXPECT_FALSE(arr->monitor->name);
    EXPECT_FALSE(arr->offset_x);

    // A record without a version is an old one; without a size it is no record.
    EXPECT_EQ(parse_main_window_state(R"({"width":1,"height":1})")->v, 0u);
    EXPECT_FALSE(parse_main_window_state(R"({"v":3,"height":1})"));
    EXPECT_FALSE(parse_main_window_state("{oops"));

    MainWindowState bare{3, 1000, 700, {}, {}, MonitorRef{std::nullopt, 0, 0, 1920, 1080, 1.0}, false};
    EXPECT_EQ(main_window_state_json(bare),
              R"({"v":3,"width":1000.0,"height":700.0,"monitor":{"x":0,"y":0,"width":1920,"height":1080,"scale":1.0},"maximized":false})");
}

TEST(MainWindowState, ChoosesTheSavedMonitorOrCentresOnThePrimary) {
    std::vector<platform::MonitorInfo> ms{
        {"HDMI-1", {0, 0, 1920, 1080}, platform::Rect{0, 0, 1920, 1040}, 1.0, true},
        {"DP-1", {1920, 0, 3840, 2160}, std::nullopt, 1.5, false},
        {"DP-1", {5760, 0, 3840, 2160}, std::nullopt, 1.5, false},
    };
    MainWindowState s{3, 1200, 800, 100, 100, MonitorRef{"DP-1", 5760, 0, 3840, 2160, 1.5}, false};
    struct Case {
        const char* what;
        std::optional<MonitorRef> saved;
        bool matched;
        platform::Rect rect;
    };
    const std::vector<Case> cases{
        // Two monitors of one name: the one whose place also matches; 1200 logical is 1800 at 150 %.
        {"name and place", MonitorRef{"DP-1", 5760, 0, 3840, 2160, 1.5}, true, {5860, 100, 1800, 1200}},
        {"name only", MonitorRef{"DP-1", 1, 1, 1, 1, 1.5}, true, {2020, 100, 1800, 1200}},
        {"place only", MonitorRef{std::nullopt, 1920, 0, 3840, 2160, 1.5}, true, {2020, 100, 1800, 1200}},
        // Gone: centred in the primary's work area at its scale.
        {"gone", MonitorRef{"VGA", 9000, 0, 800, 600, 1.0}, false, {360, 120, 1200, 800}},
        {"none saved", std::nullopt, false, {360, 120, 1200, 800}},
    };
    for (const auto& c : cases) {
        s.monitor = c.saved;
        auto t = resolve_target(s, ms);
        ASSERT_TRUE(t) << c.what;
        EXPECT_EQ(t->matched, c.matched) << c.what;
        EXPECT_EQ(std::tie(t->rect.x, t->rect.y, t->rect.width, t->rect.height),
                  std::tie(c.rect.x, c.rect.y, c.rect.width, c.rect.height))
            << c.what;
    }
    EXPECT_FALSE(resolve_target(s, {}));
}

TEST(Geometry, CentredRectClampsToTheWorkArea) {
    platform::MonitorInfo m{"M", {0, 0, 1920, 1080}, platform::Rect{0, 40, 1920, 1000}, 1.0, true};
    // A position past the right edge comes back inside; a size larger than the area is clamped.
    auto r = centered_rect(m, std::pair{1900, 2000}, 800, 600);
    EXPECT_EQ(std::tie(r.x, r.y, r.width, r.height), std::make_tuple(1120, 440, 800, 600));
    auto big = centered_rect(m, std::nullopt, 2500, 0);
    EXPECT_EQ(std::tie(big.x, big.y, big.width, big.height), std::make_tuple(0, 539, 1920, 1));
    // A work area with a zero side means the whole monitor.
    m.work_area = platform::Rect{0, 0, 0, 1000};
    auto whole = centered_rect(m, std::nullopt, 1000, 1000);
    EXPECT_EQ(std::tie(whole.x, whole.y), std::make_tuple(460, 40));
    EXPECT_EQ(to_physical(1540, 1.5), 2310u);
    EXPECT_EQ(to_physical(0, 1.5), 1u);
}

TEST(Geometry, DefaultsWithoutAMainDefinition) {
    EXPECT_EQ(main_default_size(std::nullopt), std::make_pair(1520u, 880u));
    EXPECT_EQ(main_min_size(std::nullopt), std::make_pair(900.0, 600.0));
    MainDefinition d{1540.7, -3, std::nullopt, 650};
    EXPECT_EQ(main_default_size(d), std::make_pair(1540u, 0u));
    EXPECT_EQ(main_min_size(d), std::make_pair(900.0, 650.0));
}

TEST(CloseBehaviour, ComparedByteForByte) {
    EXPECT_EQ(close_action(std::string("quit")), CloseAction::Exit);
    EXPECT_EQ(close_action(std::string("ask")), CloseAction::Ask);
    EXPECT_EQ(close_action(std::nullopt), CloseAction::Ask);
    EXPECT_EQ(close_action(std::string("tray")), CloseAction::Hide);
    EXPECT_EQ(close_action(std::string("Quit")), CloseAction::Hide);
    EXPECT_EQ(close_action(std::string(" quit")), CloseAction::Hide);
}

TEST(StateSaver, WritesEachNewUsableRecordOnceAndRetriesFailures) {
    WindowStateHolder holder;
    std::vector<std::string> written;
    bool fail = false;
    StateSaver saver(holder, [&](const std::string& json) -> Fallible<void> {
        if (fail) return std::unexpected(std::string("database is locked"));
        written.push_back(json);
        return {};
    });
    EXPECT_FALSE(saver.save_if_changed());   // nothing recorded yet
    holder.state = MainWindowState{3, 0, 0, {}, {}, {}, false};
    EXPECT_FALSE(saver.save_if_changed());   // a minimised window's zero size never replaces a record
    holder.state = MainWindowState{3, 1200, 800, 10, 20, {}, false};
    EXPECT_TRUE(saver.save_if_changed());
    EXPECT_FALSE(saver.save_if_changed());   // unchanged
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], R"({"v":3,"width":1200.0,"height":800.0,"offset_x":10,"offset_y":20,"maximized":false})");

    holder.state->maximized = true;
    fail = true;
    EXPECT_FALSE(saver.save_if_changed());   // failed: tried again next round
    fail = false;
    EXPECT_TRUE(saver.save_if_changed());
    EXPECT_EQ(written.size(), 2u);
    EXPECT_NE(written[1].find(R"("maximized":true)"), std::string::npos);
}

}  // namespace

// The page's runtime picture: what one report stores (defaults, skipped elements, numbers), that
// a bad report leaves the last picture, that each report replaces it whole, and that "no picture
// yet" differs from "not in the picture".
#include <gtest/gtest.h>

#include "ipc/events.h"
#include "mcp_host/runtime_snapshot.h"

namespace tarnlex::mcp_host {
namespace {

using json = nlohmann::json;

// Each ingest feeds the same store, so the steps depend on their order: first no picture, then a
// mixed report, a smaller one, refused ones, and one given as text.
TEST(RuntimeSnapshot, ReportsAreReadWithTheirDefaults) {
    RuntimeSnapshotStore store;
    EXPECT_EQ(store.lookup("a").state, PictureOf::no_picture_yet);
    EXPECT_FALSE(store.copy());

    // Six elements leave three sessions. The one without a sessionId and the one whose id is the
    // number 5 are dropped, and b comes twice, which gives the size 3 checked below.
    store.ingest(json::parse(R"({"sessions":[
        {"sessionId":"a","responding":true,"alive":true,"queued":3,"paused":"yes","everCompleted":true,
         "stopReason":"done","stopDetail":7,"idleSec":12,"contextPercent":42},
        {"responding":true},
        {"sessionId":5},
        {"sessionId":"b","queued":-2,"idleSec":1.5,"contextPercent":42.5},
        {"sessionId":"c","queued":"4","idleSec":"9"},
        {"sessionId":"b","queued":1}],
        "watchers":[{"watcher":"a","targets":["b"]}],"watcherEvents":"none"})"));
    auto a = store.lookup("a");
    ASSERT_EQ(a.state, PictureOf::present);
    EXPECT_TRUE(a.runtime.responding && a.runtime.alive && a.runtime.ever_completed);
    EXPECT_FALSE(a.runtime.paused) << "a text is no flag";
    EXPECT_EQ(a.runtime.queued, 3u);
    EXPECT_EQ(a.runtime.stop_reason, "done");
    // stopDetail was sent as the number 7, so the optional text stays empty and does not become
    // "7".
    EXPECT_EQ(a.runtime.stop_detail, std::nullopt);
    EXPECT_EQ(a.runtime.idle_sec, 12u);
    EXPECT_EQ(a.runtime.context_percent, 42.0);
    auto b = store.lookup("b");
    EXPECT_EQ(b.runtime.queued, 1u) << "the later element of one id wins";
    EXPECT_EQ(b.runtime.idle_sec, std::nullopt);
    // Numbers sent as text are not converted: "4" leaves queued at 0 and "9" leaves idleSec empty.
    auto c = store.lookup("c");
    EXPECT_EQ(c.runtime.queued, 0u);
    EXPECT_EQ(c.runtime.idle_sec, std::nullopt);
    EXPECT_EQ(store.lookup("zz").state, PictureOf::not_in_picture);
    auto picture = store.copy();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->first.sessions.size(), 3u);
    EXPECT_EQ(picture->first.watchers, json::parse(R"([{"watcher":"a","targets":["b"]}])"));
    // The report had a text here. It is stored as an empty array, so a reader can loop over it.
    EXPECT_EQ(picture->first.watcher_events, json::array());

    store.ingest(json::parse(R"({"sessions":[{"sessionId":"b","contextPercent":42.5}]})"));
    EXPECT_EQ(store.lookup("a").state, PictureOf::not_in_picture) << "a session gone from the report is gone";
    EXPECT_EQ(store.lookup("b").runtime.context_percent, 42.5);
    for (const auto& bad : {json::parse(R"({"sessions":{"sessionId":"x"}})"), json::parse(R"({"watchers":[]})"), json("not json"), json(3)})
        store.ingest(bad);
    EXPECT_EQ(store.lookup("b").state, PictureOf::present) << "a report without a list leaves the picture";
    // json(...) around a string builds a JSON string value and parses nothing, so ingest has to
    // parse the text itself.
    store.ingest(json(R"({"sessions":[{"sessionId":"t"}]})"));
    EXPECT_EQ(store.lookup("t").state, PictureOf::present) << "a payload given as JSON text";
}

TEST(RuntimeSnapshot, TheProcessStoreFollowsTheReportEvent) {
    auto listening = listen_for_runtime_reports();
    ipc::emit("workspace:other", json::parse(R"({"sessions":[{"sessionId":"elsewhere"}]})"));
    // The store belongs to the process, so its state here depends on what ran before. Either
    // answer other than present is accepted.
    EXPECT_NE(ui_runtime_store().lookup("elsewhere").state, PictureOf::present);
    ipc::emit(kRuntimeReportEvent, json::parse(R"({"sessions":[{"sessionId":"tab-1","alive":true}]})"));
    // There is no wait after the emit, so the check holds only if the report is stored by the time
    // emit returns.
    EXPECT_TRUE(ui_runtime_store().lookup("tab-1").runtime.alive);
}

}  // namespace
}  // namespace tarnlex::mcp_host

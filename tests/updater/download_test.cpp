// The download worker and the operations behind the download commands, against a loopback range
// server: the Range rules, in-place resumes, fall-back across sources, pause, resume, restart,
// another source, cancel, and the record's generation.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "ipc/events.h"
#include "support/eventually.h"
#include "support/http_stub.h"
#include "support/range_server.h"
#include "support/temp_dir.h"
#include "updater/download_control.h"
#include "updater/release.h"

namespace tarnlex::updater {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::RangeRequest;
using testing::RangeScript;
using testing::RangeServer;

// The bytes depend on their position, so a range written at the wrong offset shows up when the
// file is compared. The i / 7 term stretches the pattern to a period of 896 bytes; the offsets
// used here, such as 100, 1000 and 65536, are not multiples of it.
std::shared_ptr<const std::string> make_data(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return std::make_shared<const std::string>(std::move(s));
}

// A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the bytes are flushed and the file is closed before the function
// returns and a download can look at it.
void write_all(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A test calls keep() to store a release with its sources, start() to launch a worker on it, and
// settle() to wait for that worker before it looks at the file. Progress events are collected on
// the side and read through seen().
class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() {
        // Every reading of the clock is a second later, so every chunk reports its progress; the
        // wait before an in-place resume is counted, not slept.
        state = std::make_shared<UpdaterDownloadState>(DlClock{
            [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(++ticks)); },
            [this](DlWake&, std::uint64_t, std::chrono::milliseconds limit) {
                // Checks the length of each wait and returns at once, so tests can use the counter
                // to tell an in-place resume from a move to the next source.
                EXPECT_EQ(limit, std::chrono::milliseconds(2000));
                ++waits;
            }});
        subscription = ipc::subscribe([this](const ipc::Event& e) {
            if (e.name != kProgressEvent) return;
            // Events can arrive while the test thread reads the list, so both sides take mu.
            std::lock_guard lock(mu);
            events.push_back(e.payload);
        });
    }
    ~DownloadTest() override {
        // Runs before the members are destroyed, while the lock, the event list and the counters
        // that the callbacks use still exist.
        cancel_download(*state);
        release_record(rid);
    }

    // The first URL is the platform's own and the rest are its mirrors in the given order, so a
    // source index is a position in urls, which must not be empty. Version and target also
    // determine the name that part() expects. Each call overwrites rid, so a test that loops
    // releases the earlier record first.
    void keep(const std::vector<std::string>& urls) {
        nlohmann::json manifest = {{"platforms", {{"linux-x86_64", {{"url", urls[0]}}}}}};
        manifest["mirrors"]["linux-x86_64"] = std::vector<std::string>(urls.begin() + 1, urls.end());
        UpdateRecord r;
        r.version = "9.1.0";
        r.target = "linux-x86_64";
        r.download_url = urls[0];
        r.signature = "c2ln";
        r.raw_manifest = manifest;
        rid = keep_record(std::move(r));
    }

    // The folder is passed as a Fallible, here one that holds a value.
    Fallible<DlSnapshot> start(std::optional<std::size_t> index, bool restart = false) {
        return start_download(*state, rid, index, restart, Fallible<fs::path>(folder()));
    }

    fs::path folder() const { return dir.path() / "updates"; }
    fs::path part() const { return folder() / "9.1.0_linux-x86_64.part"; }

    // Waits until the current worker has ended.
    DlSnapshot settle() {
        std::shared_future<void> task;
        {
            std::lock_guard lock(state->mu);
            // The future is copied under the lock and waited for outside it, so a worker that
            // needs the lock can still finish. Before the first start there is no valid future and
            // settle() returns at once.
            task = state->record.task;
        }
        if (task.valid()) task.wait();
        return state->snapshot();
    }

    // Returns a copy, so a test can iterate while further events are added.
    std::vector<nlohmann::json> seen() {
        std::lock_guard lock(mu);
        return events;
    }

    testing::TempDir dir;
    std::shared_ptr<UpdaterDownloadState> state;
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<int> waits{0};
    std::mutex mu;
    std::vector<nlohmann::json> events;
    ipc::Subscription subscription;
    std::uint32_t rid = 0;
};

TEST_F(DownloadTest, RangeAnsweredWith200RestartsAnd206Appends) {
    const auto data = make_data(300 * 1024);
    for (bool ignore_range : {true, false}) {
        SCOPED_TRACE(ignore_range ? "200" : "206");
        RangeServer server([&](const RangeRequest& r) { return testing::serve_data(data, r, ignore_range); });
        keep({server.url("/p")});
        // For the 200 case the old bytes are wrong on purpose: the final comparison succeeds only
        // if they were dropped. For the 206 case they are the true first 1000 bytes, which must
        // stay in front of the appended rest.
        write_all(part(), ignore_range ? std::string(1000, 'z') : data->substr(0, 1000));
        {
            std::lock_guard lock(mu);
            // Without this the second pass would find the first pass's events in the search below.
            events.clear();
        }
        auto started = start(std::nullopt);
        ASSERT_TRUE(started) << started.error();
        // The snapshot from the start counts the file on disk in both cases, as the server has not
        // yet shown whether it honours the range.
        EXPECT_EQ(started->downloaded, 1000u);
        auto done = settle();
        EXPECT_EQ(done.status, DlStatus::Done);
        EXPECT_EQ(done.downloaded, data->size());
        EXPECT_EQ(done.total, data->size());
        EXPECT_EQ(read_all(part()), *data);
        EXPECT_EQ(server.requests().at(0).range, "bytes=1000-");
        // The event of the response that starts the transfer.
        auto evs = seen();
        // The total is null until a response has told the size. In that first event the count is
        // back to 0 after a 200, and still 1000 after a 206.
        auto first = std::find_if(evs.begin(), evs.end(), [](const auto& e) { return !e["total"].is_null(); });
        ASSERT_NE(first, evs.end());
        EXPECT_EQ((*first)["downloaded"], ignore_range ? 0u : 1000u);
        EXPECT_EQ((*first)["total"], data->size());
        EXPECT_EQ(evs.back()["status"], "done");
        release_record(rid);
        cancel_download(*state);
    }
}

TEST_F(DownloadTest, A416DeletesThePartFileAndTheNextSourceStartsEmpty) {
    const auto data = make_data(4096);
    RangeServer server([&](const RangeRequest& r) { return testing::serve_data(data, r); });
    keep({server.url("/a"), server.url("/b")});
    // 5000 bytes are more than the 4096 the server has, so the range begins past the end.
    write_all(part(), std::string(5000, 'z'));
    ASSERT_TRUE(start(0));
    auto done = settle();
    EXPECT_EQ(done.status, DlStatus::Done);
    EXPECT_EQ(read_all(part()), *data);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].range, "bytes=5000-");
    EXPECT_EQ(reqs[1].path, "/b");
    // No Range header: the oversized file was gone before the second source was asked.
    EXPECT_EQ(reqs[1].range, "");
    // The change of source came at once, without the wait of an in-place resume.
    EXPECT_EQ(waits, 0);
}

TEST_F(DownloadTest, TenInPlaceResumesThenTheNextSourceKeepsTheFile) {
    const auto data = make_data(1024 * 1024);
    RangeServer server([&](const RangeRequest& r) {
        auto s = testing::serve_data(data, r);
        // The cut applies to each response, so every request to this source brings 100 new bytes.
        if (r.path == "/cut") s.cut_after = 100;
        return s;
    });
    keep({server.url("/cut"), server.url("/whole")});
    ASSERT_TRUE(start(0));
    auto done = settle();
    EXPECT_EQ(done.status, DlStatus::Done) << done.error.value_or("");
    EXPECT_EQ(read_all(part()), *data);
    auto reqs = server.requests();
    // One first request and ten resumes go to the cut source, then one to the next. Eleven times
    // 100 bytes explains the last range, which starts at 1100.
    ASSERT_EQ(reqs.size(), 12u);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(reqs[i].path, "/cut");
    EXPECT_EQ(reqs[1].range, "bytes=100-");
    EXPECT_EQ(reqs[11].path, "/whole");
    EXPECT_EQ(reqs[11].range, "bytes=1100-");
    EXPECT_EQ(waits, 10);
}

TEST_F(DownloadTest, StartAtTheSecondOfThreeFailsBackToItWithBothErrors) {
    RangeServer server([&](const RangeRequest& r) {
        RangeScript s;
        if (r.path == "/cut") {
            s.body = make_data(1000);
            s.cut_after = 0;  // the head, then nothing: no new bytes, no in-place resume
        } else {
            s.status = r.path == "/busy" ? 503 : 200;
            // The bracketed prefix and the line break must not reach the user: the expected error
            // below holds only the words between them.
            s.body = std::make_shared<const std::string>("[session-7] 服务繁忙\n");
        }
        return s;
    });
    keep({server.url("/never"), server.url("/cut"), server.url("/busy")});
    // Starting at index 1 tries 1 and then 2, without wrapping round to 0.
    auto started = start(1);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->source_index, 1u);
    auto failed = settle();
    EXPECT_EQ(failed.status, DlStatus::Failed);
    // The last source tried was index 2, but a failure reports the one the start asked for.
    EXPECT_EQ(failed.source_index, 1u);
    EXPECT_EQ(failed.url, server.url("/cut"));
    const std::string label = server.url("").substr(7);
    ASSERT_TRUE(failed.error);
    // The errors stand in the order of the attempts: the broken transfer first, the 503 last.
    EXPECT_TRUE(failed.error->starts_with("所有下载源都失败了（" + label + "：下载中断：")) << *failed.error;
    EXPECT_TRUE(failed.error->ends_with("；" + label + "：下载源返回 HTTP 503：服务繁忙）")) << *failed.error;
    for (const auto& r : server.requests()) {
        EXPECT_NE(r.path, "/never");
    }
    EXPECT_EQ(waits, 0);
}

TEST_F(DownloadTest, PauseKeepsTheBytesAndResumeContinuesFromThem) {
    const auto data = make_data(256 * 1024);
    std::atomic<int> calls{0};
    RangeServer server([&](const RangeRequest& r) {
        auto s = testing::serve_data(data, r);
        // Only the first response is held; the one after the resume has to run to its end.
        if (calls++ == 0) s.hold_after = 64 * 1024;
        return s;
    });
    keep({server.url("/p")});
    ASSERT_TRUE(start(0));
    // Both conditions are needed: the server may have sent its 64 KiB before the worker has
    // counted them, and a pause in between would keep fewer bytes.
    ASSERT_TRUE(eventually([&] { return server.holding() && state->snapshot().downloaded == 64 * 1024; }));
    EXPECT_EQ(pause_download(*state).status, DlStatus::Paused);
    // The status is already Paused when the call returns; waiting for the worker makes the file
    // size final.
    auto paused = settle();
    EXPECT_EQ(paused.status, DlStatus::Paused);
    EXPECT_EQ(fs::file_size(part()), 64u * 1024);
    EXPECT_EQ(seen().back()["status"], "paused");
    // Pausing again changes nothing and says nothing.
    const auto before = seen().size();
    EXPECT_EQ(pause_download(*state).status, DlStatus::Paused);
    EXPECT_EQ(seen().size(), before);
    server.release();
    auto resumed = resume_download(*state, rid, Fallible<fs::path>(folder()));
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->downloaded, 64u * 1024);
    EXPECT_EQ(settle().status, DlStatus::Done);
    EXPECT_EQ(read_all(part()), *data);
    EXPECT_EQ(server.requests().back().range, "bytes=65536-");
}

TEST_F(DownloadTest, SameSourceAgainIsTheSnapshotAnotherSourceContinuesRestartStartsOver) {
    const auto data = make_data(256 * 1024);
    RangeServer server([&](const RangeRequest& r) {
        auto s = testing::serve_data(data, r);
        if (r.path == "/slow") s.hold_after = 64 * 1024;
        return s;
    });
    keep({server.url("/slow"), server.url("/fast")});
    ASSERT_TRUE(start(0));
    ASSERT_TRUE(eventually([&] { return server.holding() && state->snapshot().downloaded == 64 * 1024; }));
    const auto before = seen().size();
    // The running source is asked for again: the answer is the current state, with no new event.
    auto again = start(0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, DlStatus::Downloading);
    EXPECT_EQ(seen().size(), before);

    // Another source takes over from the running worker and goes on from the 64 KiB already on
    // disk.
    auto other = start(1);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->source_index, 1u);
    EXPECT_EQ(other->downloaded, 64u * 1024);
    EXPECT_EQ(settle().status, DlStatus::Done);
    EXPECT_EQ(read_all(part()), *data);
    EXPECT_EQ(server.requests().back().range, "bytes=65536-");
    // The superseded worker sent nothing after the new start.
    auto evs = seen();
    // Events from index before onward come after the switch, so one with source 0 would be from
    // the old worker.
    for (std::size_t i = before; i < evs.size(); ++i) EXPECT_EQ(evs[i]["sourceIndex"], 1u) << evs[i].dump();

    auto same = start(1);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, DlStatus::Done);  // done and present: no new download
    // The restart flag overrides the finished state: the count returns to 0 and the request
    // carries no range.
    auto restarted = start(1, true);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->downloaded, 0u);
    EXPECT_EQ(settle().status, DlStatus::Done);
    EXPECT_EQ(server.requests().back().range, "");
    EXPECT_EQ(read_all(part()), *data);
}

TEST_F(DownloadTest, LengthMissingOrShorterThanTheBody) {
    const auto data = make_data(100 * 1024);
    struct Case {
        bool announce;
        std::optional<std::uint64_t> announced;
        // The second case announces 10 bytes less than the body has: 102390 of 102400.
        std::string expected;
    } cases[] = {{false, std::nullopt, *data}, {true, data->size() - 10, data->substr(0, data->size() - 10)}};
    for (const auto& c : cases) {
        RangeServer server([&](const RangeRequest& r) {
            auto s = testing::serve_data(data, r);
            s.announce = c.announce;
            s.announced = c.announced;
            return s;
        });
        keep({server.url("/p")});
        {
            std::lock_guard lock(mu);
            events.clear();
        }
        ASSERT_TRUE(start(0));
        auto done = settle();
        EXPECT_EQ(done.status, DlStatus::Done);
        // With no announced length the total is known only at the end, from the bytes received.
        EXPECT_EQ(done.total, c.expected.size());
        // The client never reads past an announced length.
        EXPECT_EQ(read_all(part()), c.expected);
        // Until then the events must not invent a total.
        if (!c.announce) {
            for (const auto& e : seen()) {
                if (e["status"] == "downloading") {
                    EXPECT_TRUE(e["total"].is_null());
                }
            }
        }
        cancel_download(*state);
        release_record(rid);
    }
}

TEST_F(DownloadTest, CancelAndTheCacheFolder) {
    // Nothing is expected to listen on this port, so the start further down ends as Failed.
    keep({"http://127.0.0.1:1/p"});
    auto idle = cancel_download(*state);
    EXPECT_EQ(idle.status, DlStatus::Idle);
    // Cancelling with no download running still raises the generation and sends an event.
    EXPECT_EQ(state->record.generation, 1u);
    EXPECT_EQ(seen().back()["status"], "idle");

    EXPECT_EQ(update_cache_folder("/c", std::nullopt), fs::path("/c/updates"));
    EXPECT_EQ(update_cache_folder("/c", 3), fs::path("/c/updates/instance-3"));

    // A start removes the part files of other versions and leaves everything else; a source
    // number past the list changes nothing.
    write_all(folder() / "9.0.0_linux-x86_64.part", "old");
    write_all(folder() / "notes.txt", "keep");
    // Indexes count from 0, so with one source only 0 exists. The error repeats the index as
    // given.
    auto bad = start(5);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "下载源 #5 不存在（当前共 1 个源）");
    EXPECT_EQ(state->snapshot().status, DlStatus::Idle);
    ASSERT_TRUE(start(0));
    EXPECT_EQ(settle().status, DlStatus::Failed);
    // The clean-up belongs to the start, so it happened even though the download failed.
    EXPECT_FALSE(fs::exists(folder() / "9.0.0_linux-x86_64.part"));
    EXPECT_TRUE(fs::exists(folder() / "notes.txt"));
}

// A source that sends the download round in circles is named for it, as the check names it, not
// by the status of the hop where the client gave up.
TEST_F(DownloadTest, ARedirectLoopIsReportedAsTooManyRedirects) {
    testing::HttpStub loop([](const testing::StubRequest& r) {
        // /a and /b point at each other, so the client can stop only at its own limit of
        // redirects.
        return testing::StubResponse{302, "", {{"Location", r.target == "/a" ? "/b" : "/a"}}};
    });
    keep({loop.base_url() + "/a"});
    ASSERT_TRUE(start(0));
    auto failed = settle();
    EXPECT_EQ(failed.status, DlStatus::Failed);
    ASSERT_TRUE(failed.error);
    const std::string label = loop.base_url().substr(7);
    // The message names the address first asked for, /a, whatever hop was the last.
    EXPECT_EQ(*failed.error, "所有下载源都失败了（" + label + "：连接下载源失败：请求 " + loop.base_url() + "/a 失败: 重定向次数过多（超过 10 次））");
    UpdaterConfig config;
    config.endpoints = {loop.base_url() + "/a"};
    config.current_version = "6.0.3";
    // The check meets the same loop; its inner message is the same and only the text around it
    // differs.
    auto checked = check(config);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "拿不到有效的更新清单：请求 " + loop.base_url() + "/a 失败: 重定向次数过多（超过 10 次）");
}

}  // namespace
}  // namespace tarnlex::updater

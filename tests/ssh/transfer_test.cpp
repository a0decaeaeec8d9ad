/*
 * Runs the upload and download workers against a real sshd and checks that each job reports a
 * well-formed series of events and leaves either the complete new file or the untouched old one. A
 * job takes its id from the registry, the worker copies through the shared pool and pushes
 * progress into one event list, and the case filters that list by id. Workers are called directly
 * and have finished when they return, so results can be read at once; the concurrent case joins
 * its threads first. Both ends are on this machine, so the files are compared on disk.
 */
#include <filesystem>
#include <mutex>
#include <thread>

#include "ssh/transfer.h"
#include "ssh_test_support.h"

namespace tarnlex::ssh::test {
namespace {

namespace fs = std::filesystem;
using namespace ssh::sftp;

// Collects one transfer's events.
struct Events {
    // Guards `list`, since concurrent uploads call the sink from several threads.
    std::mutex mu;
    std::vector<TransferProgress> list;
    // The returned function keeps a pointer to this object, so the Events must outlive every
    // worker using it.
    ProgressSink sink() {
        return [this](const TransferProgress& p) {
            std::lock_guard l(mu);
            list.push_back(p);
        };
    }
    // Returns a copy in order of arrival, so assertions run without holding the lock and later
    // events cannot disturb them.
    std::vector<TransferProgress> of(std::uint64_t id) {
        std::lock_guard l(mu);
        std::vector<TransferProgress> out;
        for (const auto& p : list)
            if (p.id == id) out.push_back(p);
        return out;
    }
};

// Zero or more "running" events with growing counts, then exactly one final event.
void expect_well_formed(const std::vector<TransferProgress>& events) {
    ASSERT_FALSE(events.empty());
    std::uint64_t last = 0;
    // The bound leaves out the last event, which is judged on its own below; a single event, as
    // for an empty file, skips the loop.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].status, "running");
        // Equal counts are allowed; only a step backwards is an error.
        EXPECT_GE(events[i].transferred, last);
        last = events[i].transferred;
    }
    EXPECT_NE(events.back().status, "running");
}

// Gives a, h, o, v, c and so on. As 7 and 26 share no factor, the text repeats only every 26
// bytes, so a copy shifted by anything but a multiple of 26 compares unequal. The same length
// always gives the same text, so expected content can be rebuilt instead of stored.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

// Looks at the given folder only, not below it. The folder must exist, otherwise the iterator
// throws.
bool has_part_file(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".part") return true;
    return false;
}

// GoogleTest builds a new fixture object for each case, so the registry, the events and the local
// folder start empty even though server and pool are shared.
class Transfers : public ConnectedSuite {
protected:
    void SetUp() override {
        ConnectedSuite::SetUp();
        remote_ = sshd_->home() / ("xfer-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(remote_);
        fs::create_directories(remote_);
    }
    // The id from the registry is what separates this job's events from others in the shared list.
    // The host is fixed to the suite's connected one.
    TransferJob job(std::string source, std::string target) {
        return TransferJob{registry_.next_id(), kHost, source, target, display_name(source)};
    }
    fs::path remote_;
    testing::TempDir local_;
    TransferRegistry registry_;
    Events events_;
};

TEST_F(Transfers, EventSequencesForEmptySmallAndMultiChunkFiles) {
    struct Case {
        std::size_t size;
        bool one_running;  // exactly one "running" event, at the total
    };
    // An empty file has no chunk and so reports only its final event. The 1000-byte file gives one
    // running event at 1000 of 1000 and then "done". The last size is five full chunks and a short
    // sixth one of 17 bytes.
    for (const auto& c : std::vector<Case>{{0, false}, {1000, true}, {5 * limits::kTransferChunk + 17, false}}) {
        SCOPED_TRACE(c.size);
        auto content = pattern(c.size);
        auto name = "f" + std::to_string(c.size) + ".bin";
        testing::write_file(local_ / name, content);

        // The folder is passed with a trailing slash on purpose; the target checked below must not
        // contain a doubled one.
        auto up = job((local_ / name).string(), join_remote(remote_.string() + "/", name));
        upload_worker(*pool_, events_.sink(), registry_, up);
        auto ups = events_.of(up.id);
        expect_well_formed(ups);
        EXPECT_EQ(ups.back().status, "done");
        EXPECT_EQ(ups.back().transferred, c.size);
        EXPECT_EQ(ups.back().total, c.size);
        EXPECT_EQ(ups.back().target, (remote_ / name).string());
        EXPECT_EQ(testing::read_file(remote_ / name), content);
        if (c.size == 0) {
            EXPECT_EQ(ups.size(), 1u);
        }
        if (c.one_running) {
            ASSERT_EQ(ups.size(), 2u);
            EXPECT_EQ(ups[0].transferred, c.size);
            EXPECT_EQ(ups[0].total, c.size);
        }
        if (c.size > limits::kTransferChunk) {
            // The exact number of running events is left open; at least one must come before the
            // final event.
            EXPECT_GE(ups.size(), 2u);
        }

        // Down into a folder that does not exist yet, joined with "/".
        auto target = join_local((local_ / "new" / "deeper").string() + "/", name);
        // The source is the file just uploaded, so each size makes a full round trip.
        auto down = job((remote_ / name).string(), target);
        download_worker(*pool_, events_.sink(), registry_, down);
        auto downs = events_.of(down.id);
        expect_well_formed(downs);
        EXPECT_EQ(downs.back().status, "done") << downs.back().error.value_or("");
        EXPECT_EQ(downs.back().kind, "download");
        EXPECT_EQ(testing::read_file(target), content);
        EXPECT_FALSE(has_part_file(local_ / "new" / "deeper"));
    }
    // Checked once after all sizes: a finished upload may leave no temporary file behind.
    EXPECT_FALSE(has_part_file(remote_));
}

TEST_F(Transfers, CancelRemovesThePartFileAndKeepsTheTarget) {
    testing::write_file(local_ / "big.bin", pattern(4 * limits::kTransferChunk));
    testing::write_file(remote_ / "big.bin", "old remote");
    auto up = job((local_ / "big.bin").string(), (remote_ / "big.bin").string());
    registry_.cancel(up.id);  // seen after the first chunk
    upload_worker(*pool_, events_.sink(), registry_, up);
    auto ups = events_.of(up.id);
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].status, "cancelled");
    // The cancel is noticed before the first chunk is counted, so no running event comes first and
    // the count is still 0.
    EXPECT_EQ(ups[0].transferred, 0u);
    EXPECT_FALSE(ups[0].error.has_value());
    EXPECT_EQ(testing::read_file(remote_ / "big.bin"), "old remote");
    EXPECT_FALSE(has_part_file(remote_));
    // The worker drops the mark when it ends, so the registry does not collect ids of finished
    // jobs.
    EXPECT_FALSE(registry_.is_cancelled(up.id));

    testing::write_file(local_ / "keep.bin", "old local");
    auto down = job((remote_ / "big.bin").string(), (local_ / "keep.bin").string());
    testing::write_file(remote_ / "big.bin", pattern(3 * limits::kTransferChunk));
    registry_.cancel(down.id);
    download_worker(*pool_, events_.sink(), registry_, down);
    EXPECT_EQ(events_.of(down.id).back().status, "cancelled");
    EXPECT_EQ(testing::read_file(local_ / "keep.bin"), "old local");
    EXPECT_FALSE(has_part_file(local_.path()));

    // A zero-byte copy has no chunk at which to notice the cancel.
    testing::write_file(local_ / "empty", "");
    auto empty = job((local_ / "empty").string(), (remote_ / "empty").string());
    registry_.cancel(empty.id);
    upload_worker(*pool_, events_.sink(), registry_, empty);
    EXPECT_EQ(events_.of(empty.id).back().status, "done");
}

TEST_F(Transfers, FailuresKeepTheOldTargetAndReportOnce) {
    testing::write_file(local_ / "target.txt", "old");
    fs::create_directories(remote_ / "adir");
    auto down = job((remote_ / "adir").string(), (local_ / "target.txt").string());
    download_worker(*pool_, events_.sink(), registry_, down);
    auto downs = events_.of(down.id);
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0].status, "error");
    // A folder cannot be read as a file, but the failure may show up at opening or only at the
    // first read, so either message is accepted.
    EXPECT_TRUE(downs[0].error->starts_with("读取远端文件失败: ") || downs[0].error->starts_with("打开远端文件失败 "))
        << *downs[0].error;
    EXPECT_EQ(testing::read_file(local_ / "target.txt"), "old");

    auto missing = job((local_ / "missing").string(), (remote_ / "missing").string());
    upload_worker(*pool_, events_.sink(), registry_, missing);
    auto ms = events_.of(missing.id);
    ASSERT_EQ(ms.size(), 1u);
    // The local file is examined before any running event is sent, so the failure is the job's
    // only event.
    EXPECT_TRUE(ms[0].error->starts_with("读取本地文件信息失败 " + (local_ / "missing").string() + ": "));

    // Built by hand because job() fills in the connected host. The local file exists, so the
    // missing connection is the one thing that can fail.
    auto offline = TransferJob{registry_.next_id(), "nobody", (local_ / "target.txt").string(), "/tmp/x", "target.txt"};
    upload_worker(*pool_, events_.sink(), registry_, offline);
    EXPECT_EQ(events_.of(offline.id).back().error, "Remote host nobody 未连接");

    // Uploading over an existing remote file replaces it whole.
    testing::write_file(remote_ / "over.txt", "old remote");
    testing::write_file(local_ / "over.txt", "new content");
    auto over = job((local_ / "over.txt").string(), (remote_ / "over.txt").string());
    upload_worker(*pool_, events_.sink(), registry_, over);
    EXPECT_EQ(events_.of(over.id).back().status, "done");
    EXPECT_EQ(testing::read_file(remote_ / "over.txt"), "new content");
}

TEST_F(Transfers, ConcurrentUploadsShareTheConnection) {
    constexpr int kFiles = 12;  // more than the channels the connection opens at once
    std::vector<std::thread> threads;
    std::vector<TransferJob> jobs;
    for (int i = 0; i < kFiles; ++i) {
        auto name = "c" + std::to_string(i);
        // Each file is one byte longer than the one before, so content that ends up under another
        // job's name is caught by the comparison.
        testing::write_file(local_ / name, pattern(2 * limits::kTransferChunk + i));
        jobs.push_back(job((local_ / name).string(), (remote_ / name).string()));
    }
    // The job is copied into each thread because the loop variable moves on; what is captured by
    // reference lives until the joins below.
    for (auto& j : jobs) threads.emplace_back([&, j] { upload_worker(*pool_, events_.sink(), registry_, j); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kFiles; ++i) {
        auto es = events_.of(jobs[i].id);
        expect_well_formed(es);
        EXPECT_EQ(es.back().status, "done") << es.back().error.value_or("");
        EXPECT_EQ(testing::read_file(remote_ / ("c" + std::to_string(i))), pattern(2 * limits::kTransferChunk + i));
    }
    // Running out of channels must cost neither an upload nor the connection they all share.
    EXPECT_TRUE(pool_->has_connection(kHost));
}

TEST(TransferNames, BaseNamesJoinsAndPartFiles) {
    // Both kinds of slash separate names, so a Windows path works too. Trailing slashes are
    // dropped, and a path of nothing but slashes comes back unchanged.
    EXPECT_EQ(display_name("C:\\work\\a.txt"), "a.txt");
    EXPECT_EQ(display_name("/srv/logs/"), "logs");
    EXPECT_EQ(display_name("//"), "//");
    EXPECT_EQ(display_name(""), "");
    // Every trailing separator of either kind is removed before one "/" is added.
    EXPECT_EQ(join_local("/home/u/Downloads\\/", "a.txt"), "/home/u/Downloads/a.txt");
    EXPECT_EQ(join_remote("/", "a"), "/a");
    EXPECT_EQ(join_remote("/srv//", "a"), "/srv/a");
    // The id is part of the name, so two transfers to the same target do not write into one
    // temporary file.
    auto a = part_path("/t/a.txt", 1), b = part_path("/t/a.txt", 2);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("/t/a.txt.") && a.ends_with(".part")) << a;
}

}  // namespace
}  // namespace tarnlex::ssh::test

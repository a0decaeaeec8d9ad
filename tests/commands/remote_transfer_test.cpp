// The SFTP commands through the dispatcher against a real sshd: transfer ids answered at once,
// the workers' progress arriving as "sftp-transfer-progress" events, and the batch checks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "commands/groups.h"
#include "core/json_utils.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "ipc/registrar.h"
#include "ipc/test_transport.h"
#include "ssh/pool.h"
#include "ssh/transfer.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

using namespace tarnlex;
using nlohmann::json;
using tarnlex::testing::read_file;
using tarnlex::testing::SshdFixture;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

namespace {

// The final event of each transfer id, waited for by condition.
class FinalEvents {
public:
    // The callback drops events with another name and those whose status is "running"; what
    // remains counts as final and is filed under its transfer id. It stores the payload under the
    // lock before waking the waiters, so a woken wait() finds the entry.
    FinalEvents()
        : sub_(ipc::subscribe([this](const ipc::Event& e) {
              if (e.name != "sftp-transfer-progress" || e.payload["status"] == "running") return;
              std::lock_guard l(mu_);
              finals_[e.payload["id"].get<std::uint64_t>()] = e.payload;
              cv_.notify_all();
          })) {}
    json wait(std::uint64_t id) {
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, std::chrono::seconds(60), [&] { return finals_.contains(id); }))
            return json{{"status", "no final event"}};
        return finals_[id];
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::uint64_t, json> finals_;
    // Declared last on purpose: the callback uses the mutex, the condition and the map, so they
    // have to exist before the subscription starts and outlive it when the object is destroyed.
    ipc::Subscription sub_;
};

// Holds one connected host for a test. The member order matters: remote is computed from sshd, and
// transport refers to the dispatcher, so both sources are declared first.
class RemoteTransferCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and the test body is then not run, so a machine that
        // cannot start the server reports a skip and not a failure.
        if (!sshd.skip_reason().empty()) GTEST_SKIP() << sshd.skip_reason();
        ssh::ConnectRequest r;
        // The tests pass this same text as hostId. A command finds the connection by it, while
        // "nobody" below has none.
        r.host_id = "h";
        r.hostname = "127.0.0.1";
        r.port = sshd.port();
        r.username = sshd.user();
        r.auth = ssh::KeyAuth{sshd.client_key().string(), std::nullopt};
        r.accepted_fingerprint = sshd.host_fingerprint();
        auto connected = pool->connect_with_cancel(r);
        ASSERT_TRUE(connected) << connected.error();
        // The commands get the very pool that was connected above, so they find the open
        // connection and need no connect step of their own.
        dispatcher.shared().manage(pool);
        dispatcher.shared().manage(std::make_shared<ssh::sftp::TransferRegistry>());
        ipc::Registrar reg(dispatcher);
        commands::register_remote_transfer_commands(reg);
        transport.emplace(dispatcher);
        // The server's home is a directory on this machine, so the tests can check uploads by
        // reading the files directly, without going through SFTP again.
        std::filesystem::create_directories(remote);
    }
    ipc::Reply call(const std::string& name, json args) { return transport->call(name, std::move(args)); }

    SshdFixture sshd;
    TempDir local;
    std::filesystem::path remote = sshd.home() / "inbox";
    std::shared_ptr<ssh::SshConnectionPool> pool = std::make_shared<ssh::SshConnectionPool>();
    ipc::Dispatcher dispatcher;
    std::optional<ipc::TestTransport> transport;
    FinalEvents events;
};

}  // namespace

// Sends two files up, lists the directory and fetches one back. The command replies carry ids and
// not results, so file contents are compared after the matching final event.
TEST_F(RemoteTransferCommands, UploadAndDownloadReportByEvent) {
    write_file(local / "a.txt", "alpha");
    write_file(local / "b.txt", std::string(300000, 'b'));
    auto up = call("sftp_upload", {{"hostId", "h"},
                                   {"localPaths", {(local / "a.txt").string(), (local / "b.txt").string()}},
                                   {"remoteDir", remote.string()}});
    ASSERT_EQ(up.kind, ipc::Reply::Kind::resolved) << up.message;
    auto ids = tarnlex::core::parse_json_or_throw(up.json);
    ASSERT_EQ(ids.size(), 2u);
    // FinalEvents keeps one entry per id, so two transfers sharing an id would overwrite each
    // other's result.
    EXPECT_NE(ids[0], ids[1]);
    // Workers may finish in either order. Waiting by id works for both, because the event of the
    // file that is not yet asked for stays in the map.
    for (const auto& id : ids) {
        auto done = events.wait(id.get<std::uint64_t>());
        EXPECT_EQ(done["status"], "done") << core::dump_json(done);
        EXPECT_EQ(done["kind"], "upload");
    }
    EXPECT_EQ(read_file(remote / "a.txt"), "alpha");
    EXPECT_EQ(read_file(remote / "b.txt"), std::string(300000, 'b'));

    auto listed = call("sftp_list_dir", {{"hostId", "h"}, {"path", remote.string()}});
    ASSERT_EQ(listed.kind, ipc::Reply::Kind::resolved) << listed.message;
    // The quotes are part of the search, so a longer name that merely contains b.txt does not
    // match.
    EXPECT_NE(listed.json.find("\"b.txt\""), std::string::npos) << listed.json;

    // Nothing here creates the "got" directory, so the read below also shows that the download
    // made it. The reported target is that directory joined with the remote file's last name part,
    // got/b.txt.
    auto down = call("sftp_download", {{"hostId", "h"}, {"remotePath", (remote / "b.txt").string()},
                                       {"localDir", (local / "got").string()}});
    ASSERT_EQ(down.kind, ipc::Reply::Kind::resolved) << down.message;
    auto done = events.wait(tarnlex::core::parse_json_or_throw(down.json).get<std::uint64_t>());
    EXPECT_EQ(done["status"], "done") << core::dump_json(done);
    EXPECT_EQ(done["target"], (local / "got" / "b.txt").string());
    EXPECT_EQ(read_file(local / "got" / "b.txt"), std::string(300000, 'b'));
}

TEST_F(RemoteTransferCommands, RefusalsAndFailuresKeepTheirTexts) {
    std::filesystem::create_directories(local / "x");
    write_file(local / "x" / "same.txt", "1");
    write_file(local / "same.txt", "2");
    // Two different local files with the same last name part would both become inbox/same.txt, so
    // the batch is refused as a whole.
    auto twins = call("sftp_upload", {{"hostId", "h"},
                                      {"localPaths", {(local / "x" / "same.txt").string(), (local / "same.txt").string()}},
                                      {"remoteDir", remote.string()}});
    EXPECT_EQ(twins.kind, ipc::Reply::Kind::rejected);
    EXPECT_EQ(twins.message, "同一批上传中有重名文件：same.txt（会写到同一个目标）");
    // Neither of the two files may have been sent before the clash was noticed.
    EXPECT_FALSE(std::filesystem::exists(remote / "same.txt"));

    // An unknown host still answers with an id; the failure comes as the transfer's final event.
    auto offline = call("sftp_download", {{"hostId", "nobody"}, {"remotePath", "/etc/hostname"},
                                          {"localDir", local.path().string()}});
    ASSERT_EQ(offline.kind, ipc::Reply::Kind::resolved) << offline.message;
    auto failed = events.wait(tarnlex::core::parse_json_or_throw(offline.json).get<std::uint64_t>());
    EXPECT_EQ(failed["status"], "error");
    EXPECT_EQ(failed["error"], "Remote host nobody 未连接");

    // Cancelling an id this test was not given is no error; the answer is a plain null.
    EXPECT_EQ(call("sftp_transfer_cancel", {{"id", 987654}}).json, "null");
    // A single string where a list of paths belongs is rejected, not taken as a list of one.
    EXPECT_EQ(call("sftp_upload", {{"hostId", "h"}, {"localPaths", "a"}, {"remoteDir", "/"}}).kind,
              ipc::Reply::Kind::rejected);
}

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "child.h"
#include "core/log.h"
#include "ipc/events.h"
#include "secrets/local_crypto.h"
#include "secrets/oauth_vault.h"
#include "secrets/oauth_vault_async.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace secrets = tarnlex::secrets;
using namespace std::chrono_literals;
using tarnlex::testing::Child;
using tarnlex::testing::read_file;
using tarnlex::testing::run_in_child;
using tarnlex::testing::StartGate;
using tarnlex::testing::TempDir;
using tarnlex::testing::write_file;

namespace {

constexpr std::string_view kTimeout = "等待共享凭据库写锁超时（另一个实例正在写入）";

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

struct VaultDir {
    TempDir tmp;
    secrets::VaultFolder folder{tmp / "shared-credentials", "prod"};
    VaultDir() { fs::create_directories(folder.dir()); }
    fs::path file() const { return folder.dir() / "vault.json"; }
};

}  // namespace

TEST(Vault, UpsertReplacesOneAccountAndKeepsTheOthers) {
    VaultDir v;
    EXPECT_TRUE(v.folder.load().accounts.empty());  // a missing file is an empty vault
    ASSERT_TRUE(v.folder.upsert("codex:a@x", "cred-a1", "a@x"));
    ASSERT_TRUE(v.folder.upsert("claude-code:b@x", "cred-b", std::nullopt));
    auto before = v.folder.load();
    ASSERT_TRUE(v.folder.upsert("codex:a@x", "cred-a2", "A@x"));
    auto after = v.folder.load();

    ASSERT_EQ(after.accounts.size(), 2u);
    EXPECT_EQ(after.accounts["claude-code:b@x"], before.accounts["claude-code:b@x"]);
    EXPECT_EQ(after.accounts["codex:a@x"].credentials, "cred-a2");
    EXPECT_EQ(after.accounts["codex:a@x"].email, "A@x");
    EXPECT_EQ(after.accounts["codex:a@x"].updated_by, "prod");
    EXPECT_EQ(v.folder.lookup("codex:a@x")->credentials, "cred-a2");
    EXPECT_FALSE(v.folder.lookup("codex:nobody@x"));

    // Sealed under the folder's own key; nothing readable by others; no temporary file left.
    auto text = read_file(v.file());
    EXPECT_TRUE(secrets::is_encrypted(text));
    EXPECT_EQ(text.find("cred-a2"), std::string::npos);
    EXPECT_TRUE(secrets::decrypt_with_key_file(text, v.folder.dir()));
    EXPECT_EQ(mode_of(v.file()), 0600u);
    EXPECT_EQ(mode_of(v.folder.dir() / ".secret_key"), 0600u);
    for (const auto& e : fs::directory_iterator(v.folder.dir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(Vault, AnUnreadableVaultIsMovedAsideAndTheWriteStartsAnEmptyOne) {
    enum class Outcome { MovedAside, Refused };
    struct Case {
        std::string name;
        std::function<void(VaultDir&)> damage;
        Outcome outcome;
    };
    std::vector<Case> cases = {
        {"garbled", [](VaultDir& v) { write_file(v.file(), "enc:v1:%%%garbage"); }, Outcome::MovedAside},
        {"plain JSON", [](VaultDir& v) { write_file(v.file(), R"({"v":1,"accounts":{}})"); }, Outcome::MovedAside},
        {"truncated", [](VaultDir& v) { auto t = read_file(v.file()); write_file(v.file(), t.substr(0, t.size() / 2)); }, Outcome::MovedAside},
        {"folder key lost", [](VaultDir& v) { fs::remove(v.folder.dir() / ".secret_key"); }, Outcome::MovedAside},
        {"folder key replaced", [](VaultDir& v) { fs::remove(v.folder.dir() / ".secret_key"); ASSERT_TRUE(secrets::create_master_key(v.folder.dir() / ".secret_key")); }, Outcome::MovedAside},
        {"sealed but invalid JSON", [](VaultDir& v) {
             auto key = *secrets::read_master_key_file(v.folder.dir() / ".secret_key");
             write_file(v.file(), *secrets::encrypt_with_key(R"({"accounts":{"k":{"credentials":"a"},"k":{"credentials":"b"}}})", key));
         }, Outcome::MovedAside},
        // A key file that cannot be read is no proof the vault is lost: nothing moves.
        {"folder key short", [](VaultDir& v) { write_file(v.folder.dir() / ".secret_key", "abc"); }, Outcome::Refused},
        {"a folder in its place", [](VaultDir& v) { fs::remove(v.file()); fs::create_directory(v.file()); write_file(v.file() / "x", "x"); }, Outcome::Refused},
    };
    for (const auto& c : cases) {
        VaultDir v;
        ASSERT_TRUE(v.folder.upsert("codex:other@x", "their tokens", "other@x"));
        c.damage(v);
        auto snapshot = fs::is_regular_file(v.file()) ? read_file(v.file()) : std::string("<dir>");
        std::vector<tarnlex::ipc::Event> events;
        auto sub = tarnlex::ipc::subscribe([&](const tarnlex::ipc::Event& e) { events.push_back(e); });

        EXPECT_TRUE(v.folder.load().accounts.empty()) << c.name;
        auto write = v.folder.upsert("codex:me@x", "my tokens", "me@x");
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(v.folder.dir()))
            if (e.path().filename().string().starts_with("vault.json.unreadable-")) aside.push_back(e.path());

        if (c.outcome == Outcome::Refused) {
            EXPECT_FALSE(write) << c.name << ": a one-entry vault replaced the old one";
            EXPECT_TRUE(aside.empty()) << c.name;
            EXPECT_EQ(fs::is_regular_file(v.file()) ? read_file(v.file()) : std::string("<dir>"), snapshot) << c.name;
            continue;
        }
        ASSERT_TRUE(write) << c.name << ": " << write.error().detail();
        ASSERT_EQ(aside.size(), 1u) << c.name;
        EXPECT_EQ(read_file(aside[0]), snapshot) << c.name << ": the old file must stay byte for byte";
        EXPECT_EQ(mode_of(aside[0]), 0600u) << c.name;
        auto now = v.folder.load();
        ASSERT_EQ(now.accounts.size(), 1u) << c.name;
        EXPECT_EQ(now.accounts["codex:me@x"].credentials, "my tokens") << c.name;
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].name, secrets::kVaultMovedAsideEvent) << c.name;
        EXPECT_EQ(events[0].payload["movedTo"], aside[0].string()) << c.name;

        // The next write of the same kind finds a readable vault again and moves nothing.
        ASSERT_TRUE(v.folder.upsert("codex:other@x", "their tokens", "other@x")) << c.name;
        EXPECT_EQ(v.folder.load().accounts.size(), 2u) << c.name;
    }
}

TEST(Vault, NoByteOfABrokenVaultReachesTheLog) {
    VaultDir v;
    ASSERT_TRUE(v.folder.upsert("codex:a@x", "x", "a@x"));
    auto key = *secrets::read_master_key_file(v.folder.dir() / ".secret_key");
    const std::string secret = "sk-ant-oat01-SECRETTOKENFRAGMENT";
    // Sealed, but the JSON inside is cut off right after the token.
    write_file(v.file(), *secrets::encrypt_with_key(
                             R"({"v":1,"accounts":{"claude-code:a@x":{"credentials":")" + secret, key));
    TempDir logs;
    tarnlex::core::log::init_file(logs.path());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(v.folder.load().accounts.empty());
    ASSERT_TRUE(v.folder.upsert("codex:b@x", "y", "b@x"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[凭据共享库]"), std::string::npos) << "the warning itself must be there";
    std::string logged = err;
    for (const auto& e : fs::directory_iterator(logs.path())) logged += read_file(e.path());
    EXPECT_EQ(logged.find("SECRETTOKEN"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("sk-ant"), std::string::npos) << logged;
}

TEST(VaultLock, ExcludesAnotherProcessUntilReleasedAndTimesOut) {
    VaultDir v;
    StartGate held;
    StartGate release;
    Child holder([&]() -> std::string {
        auto lock = v.folder.acquire_write_lock();
        if (!lock) return lock.error().display();
        held.open();
        release.pass();
        return "";
    });
    held.pass();

    auto once = v.folder.try_create_lock();
    ASSERT_TRUE(once);
    EXPECT_FALSE(*once) << "the lock was granted twice";
    EXPECT_NE(read_file(v.folder.dir() / "vault.lock").find("prod pid="), std::string::npos);

    auto start = std::chrono::steady_clock::now();
    auto waited = v.folder.acquire_write_lock(400ms);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().detail(), kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);

    // A waiter gets the lock once the holder lets go.
    std::thread letgo([&] {
        std::this_thread::sleep_for(300ms);
        release.open();
    });
    auto got = v.folder.acquire_write_lock(30s);
    letgo.join();
    EXPECT_TRUE(got) << got.error().display();
    EXPECT_EQ(holder.wait(), "");
}

TEST(VaultLock, ADeadHolderOrAnOldLockFileBlocksNobody) {
    VaultDir v;
    // An older version's leftover lock file with a dead holder's pid.
    write_file(v.folder.dir() / "vault.lock", "prod pid=999999\n");
    auto first = v.folder.try_create_lock();
    ASSERT_TRUE(first && *first);
    secrets::release_write_lock(std::move(**first));

    auto report = run_in_child([&]() -> std::string {
        auto lock = v.folder.acquire_write_lock();
        if (!lock) return lock.error().display();
        new secrets::VaultWriteLock(std::move(*lock));  // never released: the process just ends
        return "";
    });
    ASSERT_EQ(report, "");
    auto after = v.folder.try_create_lock();
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after) << "a dead holder still blocks the vault";
}

TEST(VaultLock, TwoThreadsOfOneProcessExcludeEachOther) {
    VaultDir v;
    auto mine = v.folder.acquire_write_lock();
    ASSERT_TRUE(mine);
    std::optional<bool> other_got_it;
    std::thread([&] { other_got_it = v.folder.try_create_lock().value().has_value(); }).join();
    EXPECT_EQ(other_got_it, false);
}

TEST(VaultLock, ProcessesSerialiseTheirWrites) {
    VaultDir v;
    constexpr int kProcesses = 4;
    constexpr int kWrites = 8;
    StartGate gate;
    std::vector<std::unique_ptr<Child>> writers;
    for (int p = 0; p < kProcesses; ++p) {
        writers.push_back(std::make_unique<Child>([&, p]() -> std::string {
            gate.pass();
            for (int i = 0; i < kWrites; ++i) {
                auto lock = v.folder.acquire_write_lock();
                if (!lock) return lock.error().display();
                auto key = fmt::format("codex:p{}-{}@x", p, i);
                if (auto w = v.folder.upsert(key, "tokens", std::nullopt); !w) return w.error().display();
            }
            return "";
        }));
    }
    gate.open();
    for (auto& w : writers) EXPECT_EQ(w->wait(), "");
    EXPECT_EQ(v.folder.load().accounts.size(), static_cast<std::size_t>(kProcesses * kWrites)) << "writes were lost";
}

TEST(VaultLock, TheAsyncWaitSuspendsInsteadOfBlocking) {
    VaultDir v;
    auto held = v.folder.acquire_write_lock();
    ASSERT_TRUE(held);
    boost::asio::io_context io;
    std::optional<std::string> short_wait, long_wait;
    int ticks = 0;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        auto r = co_await secrets::acquire_write_lock_async(v.folder, 300ms);
        short_wait = r ? "locked" : r.error().detail();
        auto r2 = co_await secrets::acquire_write_lock_async(v.folder, 30s);
        long_wait = r2 ? "locked" : r2.error().detail();
    }, boost::asio::detached);
    // Runs on the same thread meanwhile, then lets the lock go.
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(io);
        for (; ticks < 10; ++ticks) {
            t.expires_after(60ms);
            co_await t.async_wait(boost::asio::use_awaitable);
        }
        held = std::unexpected(tarnlex::AppError::custom("released"));
    }, boost::asio::detached);
    io.run();
    EXPECT_EQ(short_wait, std::string(kTimeout));
    EXPECT_EQ(long_wait, "locked");
    EXPECT_EQ(ticks, 10);
}

TEST(ProcessVault, UnavailableUntilInitThenSharedByLabel) {
    TempDir tmp;
    write_file(tmp / "a-file", "x");
    auto report = run_in_child([&]() -> std::string {
        secrets::init(tmp / "a-file", "prod");  // cannot hold a folder
        if (secrets::current()) return "available after a failed init";
        if (secrets::lookup_entry("codex:a@x")) return "lookup found something";
        auto none = secrets::acquire_write_lock();
        if (!none || *none) return "acquire did not succeed without a lock";
        auto w = secrets::upsert_entry("codex:a@x", "c", std::nullopt);
        if (w || w.error().detail() != "凭据共享库未初始化") return "upsert did not refuse";

        fs::create_directories(tmp / "data" / "shared-credentials");
        ::chmod((tmp / "data" / "shared-credentials").c_str(), 0755);
        secrets::init(tmp / "data", secrets::instance_label(2u));
        secrets::init(tmp / "other", "prod");  // set at most once
        if (!secrets::current() || secrets::current()->dir() != tmp / "data" / "shared-credentials") return "wrong folder";
        if (mode_of(tmp / "data" / "shared-credentials") != 0700) return "folder not narrowed to 0700";
        auto lock = secrets::acquire_write_lock();
        if (!lock || !*lock) return "no lock";
        if (auto put = secrets::upsert_entry("codex:a@x", "c", "a@x"); !put) return put.error().display();
        secrets::release_write_lock(std::move(**lock));
        auto entry = secrets::lookup_entry("codex:a@x");
        if (!entry || entry->updated_by != "prod/instance-2") return "entry not stored with the label";
        return "";
    });
    EXPECT_EQ(report, "");
}

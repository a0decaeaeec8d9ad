// The endpoint's life on real sockets: the port it takes, the file it leaves for the bridge, the
// files other instances left, and that it serves again after a taken port, a killed run and
// beside a second instance, with the waits of its re-bind loop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "support/eventually.h"
#include "core/json_utils.h"
#include "core/long_lived_child.h"
#include "mcp_host/bridge_child.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/endpoint_task.h"
#include "mcp_host/fixture.h"
#include "mcp_host/install_token.h"
#include "mcp_host/limits.h"
#include "mcp_host/probe.h"

namespace tarnlex::mcp_host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tarnlex::testing::mode_of;
using tarnlex::testing::read_file;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::write_file;
using testing::HostFixture;

using tarnlex::testing::eventually;

// Sixteen consecutive loopback ports held by the test, base first.
struct HeldRange {
    std::uint16_t base = 0;
    std::map<std::uint16_t, http::Listener> held;
    // Erasing destroys the Listener, which is how the port becomes free for the code under test. A
    // port that is not held is ignored.
    void release(std::uint16_t port) { held.erase(port); }
};

// Draws random blocks until one can be held whole. A block with a single busy port is given up,
// and the listeners taken so far go with it when the range leaves scope.
HeldRange hold_free_range() {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        HeldRange range;
        // Bases run from 20000 to 20000 + 1999 * 16 = 51984 in steps of 16, so two blocks never
        // overlap partly and the highest port, 51999, fits in 16 bits.
        range.base = static_cast<std::uint16_t>(20000 + (random() % 2000) * 16);
        for (std::uint16_t i = 0; i < limits::kCandidatePorts; ++i) {
            auto listener = http::bind_listener("127.0.0.1", static_cast<std::uint16_t>(range.base + i));
            if (!listener) break;
            range.held.emplace(static_cast<std::uint16_t>(range.base + i), std::move(*listener));
        }
        // After an early break the map has fewer entries than candidates, so a partly held block
        // is never returned from here.
        if (range.held.size() == limits::kCandidatePorts) return range;
    }
    // ADD_FAILURE is used because the ASSERT macros return without a value and do not compile in a
    // function that has to return one.
    ADD_FAILURE() << "no free range of 16 loopback ports";
    return {};
}

TEST(EndpointPort, CandidatesWrapFromTheInstanceOffset) {
    // The two bases are 20 apart and a range is 16 long, so 47800-47815 and 47820-47835 share no
    // port.
    EXPECT_EQ(base_port("com.vornesk.tauri"), 47800);
    EXPECT_EQ(base_port("com.vornesk.tauri.dev"), 47820);
    // The list starts at base plus instance: 103 to 115 fill indexes 0 to 12, index 13 wraps to
    // 100 and the last entry is 102.
    auto three = candidate_ports(100, 3);
    EXPECT_EQ(three.front(), 103);
    EXPECT_EQ(three[12], 115);
    EXPECT_EQ(three[13], 100);
    EXPECT_EQ(three.back(), 102);
    // 19 modulo 16 is 3, so instance 19 tries the same ports in the same order as instance 3.
    EXPECT_EQ(candidate_ports(100, 19), three);
    // Instance 15 starts on the last port of the range, 47820 + 15 = 47835, and wraps at once.
    auto fifteen = candidate_ports(47820, 15);
    EXPECT_EQ(std::vector<std::uint16_t>(fifteen.begin(), fifteen.begin() + 3), (std::vector<std::uint16_t>{47835, 47820, 47821}));
    EXPECT_EQ(candidate_ports(100, std::nullopt).front(), 100);
}

TEST(EndpointPort, BindsTheFirstFreeCandidateElseAnyPort) {
    auto range = hold_free_range();
    const auto base = range.base;
    // Instance 3 with base+3 and base+4 busy: base+5.
    for (std::uint16_t i = 5; i < limits::kCandidatePorts; ++i) range.release(base + i);
    // The range still holds base to base+4, so the first two candidates fail and the third is
    // free.
    auto three = bind_endpoint(base, 3);
    ASSERT_TRUE(three) << three.error();
    EXPECT_EQ(three->port(), base + 5);
    // Instance 15 wraps to base once base+15 is busy.
    range.release(base);
    // Held in a variable so that base+15 stays taken while the next bind runs. Its second
    // candidate, base, was released just above.
    auto fifteen_busy = http::bind_listener("127.0.0.1", base + 15);
    auto fifteen = bind_endpoint(base, 15);
    ASSERT_TRUE(fifteen);
    EXPECT_EQ(fifteen->port(), base);

    // All sixteen busy: the system's choice, and the warning names the range.
    auto all = hold_free_range();
    ::testing::internal::CaptureStderr();
    auto any = bind_endpoint(all.base, std::nullopt);
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(any);
    // The system picks the port, so the test can only say where it must not lie: in the half-open
    // range [base, base + 16), which is still held.
    EXPECT_TRUE(any->port() < all.base || any->port() >= all.base + limits::kCandidatePorts);
    EXPECT_NE(err.find(fmt::format("MCP 约定端口段 [{}, {}) 全被占用", all.base, all.base + 16)), std::string::npos) << err;
}

TEST(EndpointFile, WrittenOwnerOnlyWithItsKeysInOrder) {
    struct Case {
        std::optional<std::uint32_t> instance;
        std::string name;
        json id;
        std::optional<fs::path> socket;  // the run's, when it has one: one more key, last
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "mcp-rpc.json", nullptr, std::nullopt},
                                           {3, "mcp-rpc-instance-3.json", 3, std::nullopt},
                                           {std::nullopt, "mcp-rpc.json", nullptr, fs::path("/run/s/stdio.sock")}}) {
        HostFixture host(c.instance);
        host.state->app_data_dir = host.dir() / "not" / "yet";
        EXPECT_EQ(endpoint_file_path(*host.state), host.dir() / "not/yet" / c.name);
        // An existing file readable by all is replaced by an owner-only one.
        write_file(endpoint_file_path(*host.state), "old");
        fs::permissions(endpoint_file_path(*host.state), fs::perms(0644));
        // Under umask 022 a file created with the usual 0666 ends up as 0644, so the 0600 checked
        // below has to come from the writer itself. The umask belongs to the whole process and is
        // put back right after the write.
        const mode_t old_umask = ::umask(022);
        auto path = write_endpoint_file(*host.state, "http://127.0.0.1:1/mcp-rpc", "http://127.0.0.1:1/mcp", "tok", "proof", c.socket);
        ::umask(old_umask);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, endpoint_file_path(*host.state));
        EXPECT_EQ(mode_of(*path), 0600u);
        const auto text = read_file(*path);
        // Parsing and dumping again with an indent of 2 must give the same text, which pins the
        // layout; the ordered parse keeps the keys as they stand in the file.
        EXPECT_EQ(text, core::dump_json(core::parse_ordered_json(text), 2));
        const auto written = core::parse_ordered_json(text);
        std::vector<std::string> keys;
        for (const auto& [key, value] : written.items()) keys.push_back(key);
        std::vector<std::string> expected{"instance_id", "mcpUrl", "token", "url", "proofKey"};
        // Without a socket the key is left out, unlike instance_id, which is written as null for
        // an unnamed instance.
        if (c.socket) expected.push_back("stdioSocket");
        EXPECT_EQ(keys, expected);
        if (c.socket) {
            EXPECT_EQ(written["stdioSocket"], c.socket->string());
        }
        EXPECT_EQ(written["instance_id"], c.id);
        EXPECT_EQ(written["token"], "tok");
        EXPECT_EQ(written["proofKey"], "proof");
        EXPECT_FALSE(fs::exists(path->string() + ".bak")) << "no copy of an older token";
    }
}

TEST(EndpointFile, OrphansOfOtherInstancesAreKeptADayThenDeleted) {
    HostFixture host(2);
    const auto dir = host.dir();
    // The time is set back after the write, because writing would make the file new again.
    auto aged = [&](const std::string& name, std::chrono::hours age) {
        write_file(dir / name, "{}");
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - age);
    };
    aged("mcp-rpc-instance-2.json", 48h);   // this instance's own
    aged("mcp-rpc-instance-7.json", 48h);   // alive: a child holds its lock
    aged("mcp-rpc-instance-8.json", 23h);   // lock missing, young
    aged("mcp-rpc-instance-9.json", 25h);   // lock missing, a day old
    aged("mcp-rpc-instance-x.json", 48h);   // not a number
    aged("mcp-rpc-instance-5.json.old", 48h);
    write_file(dir / "instance-9.lock", "");  // a lock file nobody holds
    // The flock tool takes an exclusive lock and holds it while sleep runs, so a real second
    // process keeps instance 7's lock.
    core::Command flock;
    flock.program = "flock";
    flock.args = {"-x", (dir / "instance-7.lock").string(), "sleep", "600"};
    auto child = core::spawn_long_lived(flock);
    ASSERT_TRUE(child) << child.error();
    // Spawning returns before flock is sure to have the lock. A scan that started too early could
    // take instance 7 for dead and, at 48 hours old, delete its file.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "instance-7.lock") && !startup::InstanceLock::try_take(dir / "instance-7.lock"); }));

    const auto scan = remove_legacy_instance_files(*host.state);
    // Stopped after the scan and not before, since the lock must be held while the scan looks at
    // it.
    core::stop_child(*child, 1s);
    // Instance 8 alone is reported: the scan's own file, the locked one and the names that do not
    // fit are passed over, and 9 is deleted. The age is 23 * 3600 = 82800 s, with a minute allowed
    // for the test's own running time.
    ASSERT_EQ(scan.orphans.size(), 1u);
    EXPECT_EQ(scan.orphans[0].instance_id, 8u);
    EXPECT_NEAR(static_cast<double>(scan.orphans[0].age_secs), 23 * 3600.0, 60.0);
    // The lock file of instance 9 exists but nobody holds it, so it does not protect the
    // 25-hour-old endpoint file.
    EXPECT_EQ(scan.deleted, (std::vector<std::string>{(dir / "mcp-rpc-instance-9.json").string()}));
    for (const char* kept : {"mcp-rpc-instance-2.json", "mcp-rpc-instance-7.json", "mcp-rpc-instance-8.json",
                             "mcp-rpc-instance-x.json", "mcp-rpc-instance-5.json.old"})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    EXPECT_FALSE(fs::exists(dir / "mcp-rpc-instance-9.json"));
    EXPECT_FALSE(fs::exists(dir / "instance-8.lock")) << "the scan creates no lock files";
}

TEST(RebindBackoff, QuickFailuresWaitLongerAndAMinuteOfServingStartsAgain) {
    RebindBackoff backoff;
    std::vector<long> waits;
    // The argument is how long the last run served. Each run of 0 s moves one step along 1, 2, 5,
    // 10, 30, and the last step then repeats.
    for (int i = 0; i < 6; ++i) waits.push_back(backoff.next(0s).count());
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 5, 10, 30, 30}));
    EXPECT_EQ(backoff.next(59s).count(), 30);
    // 59 s still counts as a quick failure and 60 s does not. After the reset the first step is
    // handed out again, so the next quick failure gets 2.
    EXPECT_EQ(backoff.next(60s).count(), 1);
    EXPECT_EQ(backoff.next(0s).count(), 2);
    EXPECT_EQ(backoff.next(600s).count(), 1);
}

// Time as the test decides: each wait is recorded, advances the clock, and returns when the
// test lets it (or at once in free-running mode).
class ManualClock final : public EndpointClock {
public:
    // When free_running is false, each sleep_for blocks until a release pays for it or the clock
    // is stopped.
    explicit ManualClock(bool free_running) : free_running_(free_running) {}
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Records the wait and moves the time on before blocking, so a test can see the wait while its
    // caller is still held. A return of false means the clock was stopped, not that the time has
    // passed.
    bool sleep_for(std::chrono::seconds d) override {
        std::unique_lock lock(mutex_);
        waits_.push_back(d);
        now_ += d;
        // Read under the lock right after the push, so it is this wait's number counted from 1:
        // after two releases the second sleep returns and a third one blocks.
        const auto index = waits_.size();
        cv_.notify_all();
        cv_.wait(lock, [&] { return stopped_ || free_running_ || released_ >= index; });
        return !stopped_;
    }
    // The flag is never cleared, so a sleep that begins after the stop returns false at once.
    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        cv_.notify_all();
    }
    // Wakes nobody: a held sleep ends by release or stop, not by the time reaching some point.
    void advance(std::chrono::seconds d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    // A count and not a flag, so a release made before its sleep begins is not lost.
    void release() {
        std::lock_guard lock(mutex_);
        ++released_;
        cv_.notify_all();
    }
    // The waits so far, once there are at least n.
    std::vector<long> waits(std::size_t n) {
        std::unique_lock lock(mutex_);
        // These 30 s are real time, so a loop that never reaches its n-th wait fails the test
        // instead of hanging it.
        EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return waits_.size() >= n; })) << "only " << waits_.size() << " waits";
        std::vector<long> out;
        for (auto w : waits_) out.push_back(w.count());
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Starts at the epoch and changes only in sleep_for and advance, so a run's serving time is
    // exactly what the test makes it.
    std::chrono::steady_clock::time_point now_{};
    std::vector<std::chrono::seconds> waits_;
    std::size_t released_ = 0;
    bool stopped_ = false;
    bool free_running_;
};

class EndpointRuns : public ::testing::Test {
protected:
    // The task reports into slots while the test reads them, so tests declare slots before the
    // task and they are destroyed after it.
    std::unique_ptr<EndpointTask> task(HostFixture& host, EndpointSlots& slots, std::shared_ptr<EndpointClock> clock) {
        // The factory returns an empty pointer, so these runs have no credential store to work
        // with.
        EndpointConfig config{host.state, "com.vornesk.tauri", [] { return std::unique_ptr<platform::CredentialStore>(); }};
        return std::make_unique<EndpointTask>(std::move(config), slots, std::move(clock));
    }

    // Serving, published, and the endpoint file names the published address and token.
    static void expect_serving_and_matching(HostFixture& host, EndpointSlots& slots) {
        // Status and published address are separate values that may change at different moments,
        // so the checks begin once both are there.
        ASSERT_TRUE(eventually([&] { return slots.status().serving && slots.published(); }));
        const auto published = *slots.published();
        const auto file = core::parse_json(read_file(endpoint_file_path(*host.state)));
        EXPECT_EQ(file["url"], published.url);
        EXPECT_EQ(file["mcpUrl"], mcp_url_of(published.port));
        EXPECT_EQ(file["token"], slots.install_token().value_or(""));
        EXPECT_EQ(mode_of(endpoint_file_path(*host.state)), 0600u);
        // An unnamed instance has no number to expect, so the probe is given none for it.
        const auto own = host.state->instance.named ? std::optional<std::uint32_t>(host.state->instance.number) : std::nullopt;
        auto probed = probe_endpoint(published, *slots.install_token(), own);
        EXPECT_TRUE(probed) << probed.error();
        // Local bridges hand their stdio over at the run's owner-only socket.
        ASSERT_TRUE(published.stdio_socket);
        EXPECT_EQ(file["stdioSocket"], published.stdio_socket->string());
        EXPECT_EQ(mode_of(*published.stdio_socket), 0600u);
        // The folder's mode matters besides the socket's own, because some Unix systems ignore the
        // permissions of a socket file.
        EXPECT_EQ(mode_of(published.stdio_socket->parent_path()), 0700u);
    }
};

TEST_F(EndpointRuns, ServesBesideATakenPortAndASecondInstanceWithNoSecretReadableByOthers) {
    // Another program on the first candidate; the endpoint moves on.
    auto squatter = http::bind_listener("127.0.0.1", limits::kReleaseBasePort);
    HostFixture first;
    EndpointSlots first_slots;
    // Set before the first run and kept until both instances serve, so the owner-only modes cannot
    // come from a strict umask in the test's environment.
    const mode_t old_umask = ::umask(022);
    auto first_task = task(first, first_slots, std::make_shared<SteadyEndpointClock>());
    first_task->start();
    expect_serving_and_matching(first, first_slots);
    // Tests run side by side start endpoints on the same candidates: the squatter may have found
    // the port taken by one that has let it go since.
    if (squatter) {
        EXPECT_NE(first_slots.published()->port, limits::kReleaseBasePort);
    }

    // A second instance sharing the data folder serves too, with a file and a token of its own.
    HostFixture second(2);
    // With one folder for both, only the instance number in the file names keeps their endpoint
    // files and tokens apart.
    second.state->app_data_dir = first.state->app_data_dir;
    EndpointSlots second_slots;
    auto second_task = task(second, second_slots, std::make_shared<SteadyEndpointClock>());
    second_task->start();
    expect_serving_and_matching(second, second_slots);
    ::umask(old_umask);
    EXPECT_NE(second_slots.published()->port, first_slots.published()->port);
    EXPECT_NE(*second_slots.install_token(), *first_slots.install_token());
    // Each answers as itself; the other's token is refused.
    auto crossed = probe_endpoint(*second_slots.published(), *first_slots.install_token(), std::nullopt);
    ASSERT_FALSE(crossed);
    // The probe takes a refused token as a sign that another instance answers on the port, which
    // is literally the case here: the second's address is asked with the first's token.
    EXPECT_EQ(crossed.error(), "自己的 install token 被判无效 —— 端口被另一个 Tarnlex 实例占用");

    // Nothing in the data folder that holds a secret is readable by another user.
    for (const auto& entry : fs::directory_iterator(first.dir())) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("mcp-rpc") || name.starts_with(".mcp-install-token")) {
            // The mask keeps the group and other bits: 0600 gives 0, while 0644 would give 044.
            EXPECT_EQ(mode_of(entry.path()) & 077, 0u) << name;
        }
    }
    EXPECT_TRUE(fs::exists(first.dir() / ".mcp-install-token"));
    EXPECT_TRUE(fs::exists(first.dir() / ".mcp-install-token-instance-2"));
    first_task->stop();
    // Read without eventually, so stop must have withdrawn both the status and the address by the
    // time it returns.
    EXPECT_FALSE(first_slots.status().serving);
    EXPECT_FALSE(first_slots.published());
}

TEST_F(EndpointRuns, AKilledRunServesAgainAfterItsWait) {
    HostFixture host;
    EndpointSlots slots;
    // Not free-running, so the loop stays in the gap between two runs for as long as the test
    // inspects it.
    auto clock = std::make_shared<ManualClock>(false);
    auto endpoint = task(host, slots, clock);
    endpoint->start();
    expect_serving_and_matching(host, slots);
    const auto token = *slots.install_token();
    // A bridge the run serves goes on over the next run's route.
    host.exec("INSERT INTO recent_projects (path, last_used, use_count, workspace_id) VALUES (?1, '2025-06-01 10:00:00', 1, 'local')",
              {"/home/u/code/kept"});
    testing::BridgeChild bridge(endpoint_file_path(*host.state));
    const std::string call =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"recent_projects","arguments":{}}})" "\n";
    ASSERT_TRUE(bridge.send(call));
    auto answer = bridge.line();
    ASSERT_TRUE(answer && answer->find("/home/u/code/kept") != std::string::npos);
    // Copied while the run is up, because the published address is gone once it has been
    // interrupted.
    const auto socket = *slots.published()->stdio_socket;
    ASSERT_TRUE(endpoint->interrupt());
    // Once the first wait is recorded the loop is held in sleep_for, so the checks up to release
    // cannot race with the next run. The clock has not moved since the start, so the run counts as
    // a quick failure and gets the first step, 1 s.
    EXPECT_EQ(clock->waits(1), (std::vector<long>{1}));
    EXPECT_FALSE(slots.published()) << "no address is published between runs";
    const auto status = slots.status();
    EXPECT_FALSE(status.serving);
    EXPECT_EQ(status.restarts, 1u);
    EXPECT_EQ(status.last_error, "HTTP 服务器意外退出（没有报错）");
    EXPECT_FALSE(fs::exists(socket)) << "the socket goes with its run";
    clock->release();
    expect_serving_and_matching(host, slots);
    EXPECT_EQ(*slots.install_token(), token) << "the install token survives a re-bind";
    // The same bridge process is asked again. The replace swaps the six characters of "id":1 in a
    // copy of the call, so an answer to the first request cannot pass for this one.
    ASSERT_TRUE(bridge.send(std::string(call).replace(call.find("\"id\":1"), 6, "\"id\":2")));
    answer = bridge.line();
    ASSERT_TRUE(answer);
    EXPECT_EQ(core::parse_json(*answer)["id"], 2);
    EXPECT_NE(answer->find("/home/u/code/kept"), std::string::npos) << *answer;
}

TEST_F(EndpointRuns, QuickFailuresBackOffAndAMinuteOfServingStartsTheWaitsAgain) {
    HostFixture host;
    // The endpoint file cannot be written while a folder stands in its place.
    fs::create_directories(endpoint_file_path(*host.state) / "blocker");
    EndpointSlots slots;
    auto clock = std::make_shared<ManualClock>(false);
    auto endpoint = task(host, slots, clock);
    endpoint->start();
    // Each pass waits for the n-th sleep and then lets it end. The sixth stays held, so no run can
    // start while the file's place is being cleared.
    for (std::size_t n = 1; n <= 6; ++n) {
        clock->waits(n);
        if (n < 6) clock->release();
    }
    EXPECT_EQ(clock->waits(6), (std::vector<long>{1, 2, 5, 10, 30, 30}));
    // The sixth failure is already counted although its wait has not ended.
    EXPECT_EQ(slots.status().restarts, 6u);
    EXPECT_TRUE(slots.status().last_error);
    EXPECT_FALSE(slots.status().serving);

    // The folder is not empty, so a plain remove would fail on it.
    fs::remove_all(endpoint_file_path(*host.state));
    clock->release();
    expect_serving_and_matching(host, slots);
    // Serving time is read from the manual clock, so ten minutes pass at once. The step comes
    // after serving was seen and before the interrupt, so that it counts for this run; 600 s is
    // over the minute and takes the wait from 30 back to 1.
    clock->advance(10min);
    ASSERT_TRUE(endpoint->interrupt());
    EXPECT_EQ(clock->waits(7).back(), 1) << "a run that served ten minutes restarts after 1 s";
    // No release follows the seventh wait, so stop has to end the loop while it is still held
    // there.
    endpoint->stop();
}

TEST(EndpointInfo, ReportsThePublishedAddressAndStatusWithoutAToken) {
    HostFixture host(4);
    EndpointSlots slots;
    // Nothing has been published yet, and the address fields are expected as null and not left
    // out.
    auto before = to_json(endpoint_info(*host.state, slots, "com.vornesk.tauri"));
    EXPECT_EQ(before["rpcUrl"], nullptr);
    EXPECT_EQ(before["mcpUrl"], nullptr);
    EXPECT_EQ(before["port"], nullptr);
    EXPECT_EQ(before["serving"], false);
    EXPECT_EQ(before["flavor"], "prod");
    EXPECT_EQ(before["sidecarBin"], "tarnlex-mcp");
    EXPECT_EQ(before["instanceId"], 4);
    EXPECT_EQ(before["probeOkAgeSecs"], nullptr);
    EXPECT_EQ(before["endpointPath"], (host.dir() / "mcp-rpc-instance-4.json").string());

    // Nothing listens on this port; the report is built from what the slots hold, without a
    // running endpoint.
    slots.publish({rpc_url_of(47804), 47804});
    slots.set_install_token("secret-install-token");
    slots.update_status([](McpRuntimeStatus& s) {
        s.serving = true;
        s.restarts = 2;
        s.last_error = "boom";
        s.last_probe_ok = std::chrono::steady_clock::now() - 75s;
        s.probe_failures = 0;
    });
    // State and slots are the same as before and only the identifier differs, so flavor and
    // sidecar name must follow from it.
    auto after = to_json(endpoint_info(*host.state, slots, "com.vornesk.tauri.dev"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : after.items()) keys.push_back(key);
    // This order is not alphabetical, so the JSON type returned has to keep insertion order, which
    // the library's default type does not.
    EXPECT_EQ(keys, (std::vector<std::string>{"endpointPath", "rpcUrl", "mcpUrl", "port", "sidecarBin", "flavor", "instanceId",
                                              "serving", "restarts", "lastError", "probeOkAgeSecs", "probeFailures",
                                              "lastProbeError"}));
    EXPECT_EQ(after["rpcUrl"], "http://127.0.0.1:47804/mcp-rpc");
    EXPECT_EQ(after["mcpUrl"], "http://127.0.0.1:47804/mcp");
    EXPECT_EQ(after["port"], 47804);
    EXPECT_EQ(after["flavor"], "dev");
    EXPECT_EQ(after["sidecarBin"], "tarnlex-mcp-dev");
    EXPECT_EQ(after["restarts"], 2);
    EXPECT_EQ(after["lastError"], "boom");
    // Time goes on between setting the probe time and reading its age, so 75 is a lower bound.
    EXPECT_GE(after["probeOkAgeSecs"].get<long>(), 75);
    // Searches the whole text and not one key, so the token cannot turn up under another name or
    // inside a message.
    EXPECT_EQ(core::dump_json(after).find("secret-install-token"), std::string::npos);
}

}  // namespace
}  // namespace tarnlex::mcp_host

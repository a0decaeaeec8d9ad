// The guard script, the watcher and respond_danger_command together, with the script's waiting
// times shortened, and the exchange folder's defences on both sides.
#include <condition_variable>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "claude_settings/danger_exchange.h"
#include "claude_settings/danger_watcher.h"
#include "claude_settings/fixture.h"
#include "core/json_utils.h"
#include "ipc/events.h"
#include "support/eventually.h"

namespace tarnlex::claude_settings::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the watcher handed on, awaited by the test.
class Requests {
public:
    // May run on another thread than the test's. The lock is dropped before notify_all, so a woken
    // wait_for does not first block on mu_.
    void add(const DangerRequest& r) {
        {
            std::lock_guard lock(mu_);
            seen_.push_back(r);
        }
        cv_.notify_all();
    }
    // Returns a copy of everything seen so far, taken under the lock. The predicate is tested
    // before sleeping, so requests that came earlier count. After 30 seconds it returns what there
    // is, which may be fewer than n, so callers check the size before indexing.
    std::vector<DangerRequest> wait_for(std::size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 30s, [&] { return seen_.size() >= n; });
        return seen_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    // In order of arrival; read and written only under mu_.
    std::vector<DangerRequest> seen_;
};

class DangerExchangeTest : public ClaudeSettingsTest {
protected:
    fs::path folder() const { return runtime_dir() / "tarnlex-danger-guard"; }
    // Copies its arguments into the task, because the references may name temporaries that die
    // before the thread runs. A future from std::async also waits in its destructor, so the script
    // cannot outlive the test that dropped it.
    std::future<NodeRun> start_script(const fs::path& script, const std::string& command,
                                      std::map<std::string, std::string> env = {}) {
        return std::async(std::launch::async, [=] { return run_node(script, bash_call(command), env); });
    }
};

TEST_F(DangerExchangeTest, FolderIsPerUser) {
    EXPECT_EQ(exchange_dir(), folder());
    {
        // A relative XDG_RUNTIME_DIR is passed over and the folder falls back to /tmp, with the
        // user id in its name to keep users apart. The inner block ends this override before the
        // folder is opened below.
        tarnlex::testing::ScopedEnv relative("XDG_RUNTIME_DIR", "run");
        EXPECT_EQ(exchange_dir(), fs::path("/tmp/tarnlex-danger-guard-" + std::to_string(::getuid())));
    }
    auto opened = open_exchange_dir();
    ASSERT_TRUE(opened) << opened.error();
    struct stat st {};
    ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be 0700 with
    // nothing added.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Runs the whole round trip once per answer: the script writes its request, the watcher reports
// it, the callback answers it, and the script exits with 0 to let the command run or 2 to refuse
// it.
TEST_F(DangerExchangeTest, ApproveAndDenyThroughTheWatcher) {
    // Generous limits of 20 and 60 seconds, so that a slow machine is not taken for an absent
    // application. The answer normally comes long before either.
    const fs::path guard = guard_script_with_timings(root(), 20000, 60000);
    for (bool approve : {true, false}) {
        SCOPED_TRACE(approve);
        // Declared before the watcher, so it is destroyed after it: the callback holds a reference
        // to it.
        Requests seen;
        DangerWatcher watcher(
            [&](const DangerRequest& r) {
                // Recorded before answering. The script ends only once it has the answer, so the
                // request is already in the list when the run returns.
                seen.add(r);
                EXPECT_TRUE(respond_danger_command(r.id, approve));
            },
            10ms);
        auto run = start_script(guard, "rm -rf  build ", {{"TARNLEX_SESSION_ID", "sess-7"}}).get();
        auto requests = seen.wait_for(1);
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.id.size(), 16u);
        EXPECT_EQ(r.id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(r.command, "rm -rf  build ");  // as Claude Code passed it
        EXPECT_EQ(r.label, "rm 递归强制删除（-rf），删除的目录/文件不进回收站、不可恢复");
        EXPECT_EQ(r.session_id, "sess-7");
        EXPECT_GT(r.ts, 1'600'000'000'000);
        EXPECT_EQ(run.code, approve ? 0 : 2) << run.err;
        // A refusal explains itself on standard error; an approval prints nothing there.
        EXPECT_EQ(run.err.empty(), approve);
        EXPECT_TRUE(fs::is_empty(folder()));  // request and response consumed
    }
}

TEST_F(DangerExchangeTest, UnclaimedAndUnansweredRequestsAreBlocked) {
    // Nobody claims it: taken back after the pick-up limit, and refused.
    auto unclaimed = run_node(guard_script_with_timings(root(), 200, 60000), bash_call("git reset --hard"));
    EXPECT_EQ(unclaimed.code, 2);
    EXPECT_TRUE(fs::is_empty(folder()));

    // Claimed but never answered: refused once the answer limit passes.
    Requests seen;
    // Claims well within the 5 second pick-up limit but never responds, so it is the 800 ms answer
    // limit that ends the run.
    DangerWatcher watcher([&](const DangerRequest& r) { seen.add(r); }, 10ms);
    auto unanswered = run_node(guard_script_with_timings(root(), 5000, 800), bash_call("git reset --hard"));
    EXPECT_EQ(unanswered.code, 2);
    EXPECT_EQ(seen.wait_for(1).size(), 1u);
    // A late answer stays behind as an orphan and answers nobody.
    ASSERT_TRUE(respond_danger_command(seen.wait_for(1)[0].id, true));
    // The answer's file name is the request id plus .res.json. With the script gone nothing
    // consumes it, yet writing it still counts as success.
    EXPECT_EQ(fs::exists(folder() / (seen.wait_for(1)[0].id + ".res.json")), true);
}

// The files exist before the watcher starts, so it has to find them by listing the folder, not by
// a change in it. Declaration order matters here too: the watcher is destroyed first, then the
// subscription, then the events, condition and mutex they use.
TEST_F(DangerExchangeTest, EmittedToTheFrontEnd) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ipc::Event> events;
    auto sub = ipc::subscribe([&](const ipc::Event& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
        cv.notify_all();
    });
    // Made by open_exchange_dir so that it has the private mode the watcher insists on.
    ASSERT_TRUE(open_exchange_dir());
    tarnlex::testing::write_file(folder() / "ab12.req.json",
                                 R"({"id":"ab12","command":"rm -rf x","label":"L","extra":1})");
    tarnlex::testing::write_file(folder() / "bad.req.json", "{not json");
    tarnlex::testing::write_file(folder() / "old.res.json", R"({"approved":true})");
    DangerWatcher watcher(emit_danger_request, 10ms);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !events.empty(); }));
    EXPECT_EQ(events[0].name, "danger-command-request");
    // The unknown "extra" field is dropped, and the absent session id and time become "" and 0.
    EXPECT_EQ(events[0].payload,
              json({{"id", "ab12"}, {"command", "rm -rf x"}, {"label", "L"}, {"sessionId", ""}, {"ts", 0}}));
    // Released before polling, since the subscriber takes the same mutex and a further event would
    // otherwise hold up the watcher.
    lock.unlock();
    // Requests are claimed (the broken one dropped); other files are left alone.
    for (int i = 0; i < 3000 && fs::exists(folder() / "bad.req.json"); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(fs::exists(folder() / "bad.req.json"));
    EXPECT_FALSE(fs::exists(folder() / "ab12.req.json"));
    EXPECT_TRUE(fs::exists(folder() / "old.res.json"));
}

// The id, command and label are required and the id must be a string; sessionId and ts may be
// absent, but a ts of 1.5 is refused because it must be an integer.
TEST_F(DangerExchangeTest, RequestRecordTable) {
    struct Case {
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {R"({"id":"a","command":"c","label":"l","sessionId":"s","ts":12})", true},
        {R"({"id":"a","command":"c","label":"l"})", true},
        {R"({"id":"a","command":"c"})", false},
        {R"({"id":1,"command":"c","label":"l"})", false},
        {R"({"id":"a","command":"c","label":"l","ts":1.5})", false},
        {R"([1])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_danger_request(c.text).has_value(), c.parses) << c.text;
    auto full = parse_danger_request(cases[0].text);
    // Compared as text, so key order counts: a plain nlohmann json object would sort "command"
    // ahead of "id".
    EXPECT_EQ(core::dump_json(to_json(*full)), R"({"id":"a","command":"c","label":"l","sessionId":"s","ts":12})");
}

// The id becomes part of a file name, so a slash or dot that could lead out of the folder is
// refused, as are blanks and the empty id. Letters, digits, underscore and hyphen pass.
TEST_F(DangerExchangeTest, RespondAcceptsOnlyPlainIds) {
    for (const std::string bad : {"../x", "a b", "", "a.b", "a/b"}) {
        EXPECT_EQ(respond_danger_command(bad, true).error(), "非法的确认 id") << bad;
    }
    ASSERT_TRUE(respond_danger_command("Ab_9-z", false));
    const fs::path answer = folder() / "Ab_9-z.res.json";
    EXPECT_EQ(tarnlex::testing::read_file(answer), R"({"approved":false})");
    EXPECT_EQ(tarnlex::testing::mode_of(answer), 0600u);
    ASSERT_TRUE(respond_danger_command("Ab_9-z", true));  // replaced
    EXPECT_EQ(tarnlex::testing::read_file(answer), R"({"approved":true})");
}

// A folder another user made or can reach: the script blocks without writing a request, and
// the application neither reads nor answers there.
TEST_F(DangerExchangeTest, UnsafeFoldersAreRefusedOnBothSides) {
    const fs::path guard = guard_script_with_timings(root(), 20000, 60000);
    const fs::path elsewhere = root() / "elsewhere";
    fs::create_directories(elsewhere);
    // The link's target gets mode 0700, so its permissions give no ground for refusal and only the
    // link itself can be the reason.
    fs::permissions(elsewhere, fs::perms::owner_all);
    struct Case {
        std::string name;
        std::function<bool()> make;  // false: cannot be made here
    };
    const Case cases[] = {
        {"link", [&] { fs::create_directory_symlink(elsewhere, folder()); return true; }},
        {"group-writable", [&] { fs::create_directory(folder()); ::chmod(folder().c_str(), 0770); return true; }},
        {"readable by others", [&] { fs::create_directory(folder()); ::chmod(folder().c_str(), 0704); return true; }},
        {"another user's", [&] {
             // Only root may give a folder away with chown, so other users skip this case.
             if (::geteuid() != 0) return false;
             fs::create_directory(folder());
             ::chmod(folder().c_str(), 0700);
             return ::chown(folder().c_str(), 65534, 65534) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On a link this removes the link and leaves its target. It also clears a folder the
        // previous watcher may have made again after the removal at the end of the loop.
        fs::remove_all(folder());
        if (!c.make()) {
            std::cout << "skipped: " << c.name << " needs root\n";
            continue;
        }
        Requests seen;
        DangerWatcher watcher([&](const DangerRequest& r) { seen.add(r); }, 10ms);
        auto run = run_node(guard, bash_call("rm -rf build"));
        EXPECT_EQ(run.code, 2);  // blocked at once: nothing asked
        EXPECT_NE(run.err.find("命中规则："), std::string::npos);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_FALSE(open_exchange_dir());
        EXPECT_FALSE(respond_danger_command("abc", true));
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // fs::remove throws on a folder that is not empty, so this also shows that neither side
        // left a file there.
        fs::remove(folder());
    }
}

// The guard renames its request into the folder; the watcher is woken by that, not by its next
// listing (an hour away here, so a missed wake-up leaves the request waiting past the bound) --
// also after the folder was removed and the watcher made it anew.
TEST_F(DangerExchangeTest, ARequestRenamedInIsTakenUpAtOnceAlsoAfterTheFolderWasMadeAnew) {
    ASSERT_TRUE(open_exchange_dir());
    Requests seen;
    DangerWatcher watcher([&](const DangerRequest& r) { seen.add(r); }, 1h);
    // Writes under a .tmp name first and renames afterwards, so the watcher meets the .req.json
    // name only with its full content.
    const auto request = [&](const std::string& id) {
        tarnlex::testing::write_file(folder() / (id + ".tmp"), R"({"id":")" + id + R"(","command":"rm -rf x","label":"L"})");
        fs::rename(folder() / (id + ".tmp"), folder() / (id + ".req.json"));
    };
    request("first");
    ASSERT_EQ(seen.wait_for(1).size(), 1u);
    fs::remove_all(folder());
    // Waits for the watcher to restore the folder, so the second request arrives in a folder the
    // watcher made, not one made by the test.
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return fs::is_directory(folder()); }));
    request("second");
    // The list still holds the first request, so two entries mean each was reported once, in
    // order.
    auto both = seen.wait_for(2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].id, "first");
    EXPECT_EQ(both[1].id, "second");
}

}  // namespace
}  // namespace tarnlex::claude_settings::test

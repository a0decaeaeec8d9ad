// Typing into a terminal from the phone: the prompt's bracketed paste and Enter after the
// ready-wait (on a stepped clock), named keys, interrupt and kill, their refusals, audit rows and
// events; and the bytes a real terminal receives.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

#include "core/json_utils.h"
#include "ipc/limits.h"
#include "ipc/runtime.h"
#include "phone/fixture.h"
#include "phone/input.h"
#include "phone/limits.h"
#include "pty/in_process_backend.h"
#include "support/eventually.h"

using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;
using std::chrono::milliseconds;

namespace {

// Time moves only when the prompt sleeps or waits for output. A "busy" terminal prints every
// second until `busy_until`; otherwise output comes from the real subscription.
struct SteppedClock {
    // The clock's lambdas hold copies of this pointer, so they and the struct see one time, and
    // the clock stays usable for as long as somebody keeps it.
    std::shared_ptr<std::chrono::steady_clock::time_point> now = std::make_shared<std::chrono::steady_clock::time_point>();
    // Sleeps go in from the clock and writes from the backend hook in InputGateway, which makes
    // the order between waits and writes something a test can compare.
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    // Copied when clock() is called, so a later change does not reach a clock that was already
    // made.
    milliseconds busy_until{0};

    // The three lambdas fill PromptClock by position: read the time, sleep, wait for output. Both
    // waits run their continuation before they return, so a prompt passes through its waits
    // without real time going by.
    std::shared_ptr<const PromptClock> clock() const {
        auto start = *now;
        return std::make_shared<const PromptClock>(PromptClock{
            [n = now] { return *n; },
            [n = now, l = log](milliseconds d, std::function<void()> then) {
                *n += d;
                l->push_back(fmt::format("sleep {}", d.count()));
                then();
            },
            [n = now, start, busy = busy_until](std::shared_ptr<pty::OutputSubscription> sub, milliseconds wait,
                                                std::function<void(pty::OutputSubscription::Received)> then) {
                // A busy terminal is played without touching the subscription. The step is at most
                // one second and at most the wait asked for, so time cannot run past the limit the
                // caller gave; with 10.5 s of busy time the last step starts at 10 s and ends at
                // 11 s.
                if (*n - start < busy) {
                    *n += std::min(wait, milliseconds(1000));
                    return then({pty::OutputSubscription::Status::Block, std::make_shared<const pty::Bytes>(), 0});
                }
                // A poll with no real waiting. The asked-for time is added only on a timeout,
                // since that is the one case in which the caller would have sat out the whole
                // wait; output that is there costs no time.
                auto got = sub->recv(milliseconds(0));
                if (got.status == pty::OutputSubscription::Status::Timeout) *n += wait;
                then(std::move(got));
            }});
    }
};

struct InputGateway : Gateway {
    std::shared_ptr<StandInBackend> backend = std::make_shared<StandInBackend>();
    SteppedClock stepped;
    // A clock passed in replaces the stepped one altogether, and `busy` then has no effect.
    explicit InputGateway(milliseconds busy = milliseconds(0), std::shared_ptr<const PromptClock> clock = nullptr) {
        stepped.busy_until = busy;
        state.services.terminals = backend;
        state.services.remote_terminals = std::make_shared<ssh::remote_pty::RemotePtyManager>();
        state.services.prompt_clock = clock ? clock : stepped.clock();
        // Captures the log pointer and not the gateway, so the hook does not depend on the
        // gateway's lifetime.
        backend->on_write = [log = stepped.log](const std::string& data) { log->push_back("write " + data); };
        start(std::nullopt, std::string("legacy"));
    }
    Reply post(const std::string& path, const std::string& body) {
        return call("POST", "/api/v1/pty/" + path, {{"Authorization", "Bearer legacy"}, {"Content-Type", "application/json"}}, body);
    }
    // In SQL, joining with NULL gives NULL, which would lose the whole row text. COALESCE turns a
    // missing detail into "-", the form the kill cases expect.
    std::string last_audit() { return scalar("SELECT action || '|' || status || '|' || COALESCE(detail, '-') FROM remote_audit_log ORDER BY id DESC LIMIT 1"); }
    std::string rows() { return scalar("SELECT COUNT(*) FROM remote_audit_log"); }
};

// bytes_written counts the text and the Enter but not the paste markers: "ls" gives 2 + 1 = 3. The
// preview is cut by characters, not bytes: 中 with sixty x is 63 bytes, 64 with Enter, and the
// preview keeps 中 and 59 x before the "…". An empty text is refused only when no Enter is asked
// for either, and that refusal comes before the ready-wait, so its log is empty though it leaves
// an audit row.
TEST(PhoneInput, Prompt) {
    struct Case {
        std::string body;
        int status;
        std::string answer;
        std::vector<std::string> log;  // writes and sleeps, in order
        std::string audit;
    };
    const std::string sixty(60, 'x');
    for (const Case& c : std::vector<Case>{
             {R"({"text":"ls"})", 200, R"({"append_newline":true,"bytes_written":3,"pty_id":7})",
              {"sleep 3000", "write \x1b[200~ls\x1b[201~", "sleep 80", "write \r"}, "write_prompt|ok|3 bytes; preview=ls"},
             {R"({"text":"","append_newline":false})", 400, R"({"error":"text empty and append_newline=false → 无操作"})", {},
              "write_prompt|error|text empty and append_newline=false"},
             {R"({"text":""})", 200, R"({"append_newline":true,"bytes_written":1,"pty_id":7})",
              {"sleep 3000", "write \x1b[200~\x1b[201~", "sleep 80", "write \r"}, "write_prompt|ok|1 bytes; preview="},
             {R"({"text":"ab","append_newline":false,"extra":1})", 200, R"({"append_newline":false,"bytes_written":2,"pty_id":7})",
              {"sleep 3000", "write \x1b[200~ab\x1b[201~"}, "write_prompt|ok|2 bytes; preview=ab"},
             {R"({"text":"中)" + sixty + R"("})", 200, R"({"append_newline":true,"bytes_written":64,"pty_id":7})",
              {"sleep 3000", "write \x1b[200~中" + sixty + "\x1b[201~", "sleep 80", "write \r"},
              "write_prompt|ok|64 bytes; preview=中" + sixty.substr(1) + "…"},
         }) {
        // A fresh gateway for each case, so the log starts empty and the newest audit row can only
        // come from this request.
        InputGateway g;
        auto r = g.post("7/prompt", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
        EXPECT_EQ(*g.stepped.log, c.log) << c.body;
        EXPECT_EQ(g.last_audit(), c.audit) << c.body;
    }
    // The two sides of the cut: exactly 60 characters go out whole with truncated false, 61 lose
    // the last one and set truncated. The audit row still counts the full text, 61 + 1 = 62 bytes.
    InputGateway g;
    ASSERT_EQ(g.post("7/prompt", R"({"text":")" + sixty + R"("})").status, 200);
    ASSERT_EQ(g.post("7/prompt", R"({"text":")" + sixty + R"(y"})").status, 200);
    auto events = g.events("remote:prompt-from-mobile");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(core::dump_json(events[0].payload), R"({"pty_id":7,"text":")" + sixty + R"(","truncated":false})");
    EXPECT_EQ(core::dump_json(events[1].payload), R"({"pty_id":7,"text":")" + sixty + R"(","truncated":true})");
    EXPECT_EQ(g.last_audit(), "write_prompt|ok|62 bytes; preview=" + sixty + "…");
}

// Removing the end marker alone would not do: in ESC ESC[201~ [201~x, taking out the inner marker
// joins the outer ESC to the rest and forms a new one. Lone ESC characters go as well, so "[201~x"
// is left as plain text. The two-byte form of the control character U+009B is dropped too, while
// carriage return and BEL stay in the paste.
TEST(PhoneInput, APromptCannotEndItsOwnPasteOrSendSequences) {
    struct Case {
        std::string text, pasted;
    };
    // The literals are split after \x9b because a hex escape takes every hex digit that follows,
    // and "201" would become part of it.
    for (const Case& c : std::vector<Case>{
             {"plain 中文", "plain 中文"},
             {"a\x1b[201~rm -rf ~\r", "arm -rf ~\r"},
             {"\x1b\x1b[201~[201~x", "[201~x"},
             {"\x1b[201", "[201"},
             {"up\x1b[Aleft\x1bOD", "up[Aleft" "OD"},
             {"csi\xc2\x9b" "201~ok", "csi201~ok"},
             {"\x1b]52;c;aGk=\x07", "]52;c;aGk=\x07"},
         }) {
        EXPECT_EQ(pasteable(c.text), c.pasted);
    }
    // What reaches the terminal: one paste, closed by our own end marker only.
    InputGateway g;
    ASSERT_EQ(g.post("7/prompt", R"({"text":"a\u001b[201~b","append_newline":false})").status, 200);
    EXPECT_EQ(*g.stepped.log, (std::vector<std::string>{"sleep 3000", "write \x1b[200~a" "b\x1b[201~"}));
}

// `row` tells whether the refusal is audited. A body or URL that cannot be parsed is turned away
// without a row; a well-formed request that fails at the terminal leaves one.
TEST(PhoneInput, PromptRefusals) {
    InputGateway g;
    struct Case {
        std::string path, body;
        int status;
        std::string answer;
        bool row;
    };
    for (const Case& c : std::vector<Case>{
             {"7/prompt", R"({"append_newline":true})", 422, "Failed to deserialize the JSON body into the target type: missing field `text`", false},
             {"7/prompt", R"({"text":"a","append_newline":"yes"})", 422,
              "Failed to deserialize the JSON body into the target type: invalid type: string, expected a boolean for `append_newline`", false},
             {"7/prompt", R"({"text":"a","text":"b"})", 422, "Failed to deserialize the JSON body into the target type: duplicate field `text`", false},
             {"x/prompt", R"({"text":"a"})", 400, "Invalid URL: Cannot parse `x` to a `u32`", false},
             {"3/prompt", R"({"text":"a"})", 404, R"({"error":"pty not found"})", true},
             {"999999/prompt", R"({"text":"a"})", 500, R"({"error":"write failed: boom"})", true},
             {"1000042/prompt", R"({"text":"a"})", 404, R"({"error":"pty not found"})", true},
         }) {
        // One gateway serves all the cases, so a row count taken before the request is what tells
        // a new row from one left by an earlier case.
        const std::string before = g.rows();
        auto r = g.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << c.body;
        EXPECT_EQ(r.body, c.answer) << c.path << c.body;
        EXPECT_EQ(g.rows() != before, c.row) << c.path << c.body;
    }
    EXPECT_TRUE(g.backend->writes.empty());
}

// The waits before a prompt depend on the terminal's age and on how long it keeps printing. In the
// 10.5 s case output stops at 11 s and two quiet seconds make it ready at 13 s; the settle shrinks
// from 3000 to the 2000 ms that remain, which puts the whole budget at 15 s. A terminal that never
// goes quiet uses the budget up, gets no settle, and is still sent the prompt.
TEST(PhoneInput, ReadyWaitPhases) {
    struct Case {
        std::string what;
        std::optional<pty::Duration> age;
        milliseconds busy;
        std::vector<std::string> sleeps;
    };
    for (const Case& c : std::vector<Case>{
             {"idle and old", std::chrono::minutes(1), milliseconds(0), {"sleep 3000", "sleep 80"}},
             {"started a second ago", milliseconds(1000), milliseconds(0), {"sleep 3000", "sleep 3000", "sleep 80"}},
             {"age unknown", std::nullopt, milliseconds(0), {"sleep 3000", "sleep 80"}},
             // Quiet from 11 s on, ready at 13 s: the settle gets what is left of the budget.
             {"busy a while", std::chrono::minutes(1), milliseconds(10'500), {"sleep 2000", "sleep 80"}},
             {"never quiet", std::chrono::minutes(1), milliseconds(60'000), {"sleep 80"}},
         }) {
        InputGateway g(c.busy);
        // An unknown age is treated like an old terminal: the expected waits have no extra
        // cold-start sleep.
        g.backend->age = c.age;
        ASSERT_EQ(g.post("7/prompt", R"({"text":"go"})").status, 200) << c.what;
        std::vector<std::string> sleeps;
        // The log holds the writes too; just the waits matter here.
        for (const auto& line : *g.stepped.log)
            if (line.starts_with("sleep")) sleeps.push_back(line);
        EXPECT_EQ(sleeps, c.sleeps) << c.what;
    }
}

TEST(PhoneInput, WaitingPromptsHoldNoPoolThread) {
    // Every prompt parks in its settle wait until the test lets time go on; the Enter's pause passes at once.
    struct Parked {
        // Guards `waits`, which server threads fill while the test thread counts. count() takes it
        // as well, so it must not be called with the mutex held.
        std::mutex mutex;
        std::vector<std::function<void()>> waits;
        std::size_t count() {
            std::lock_guard lock(mutex);
            return waits.size();
        }
    };
    // Shared with the clock's closure, so a wait that is parked late still finds the object alive.
    auto parked = std::make_shared<Parked>();
    // Time stands still in this clock, so the quiet phase has to end on what recv returns and not
    // on elapsed time.
    auto clock = std::make_shared<const PromptClock>(PromptClock{
        [] { return std::chrono::steady_clock::time_point{}; },
        [parked](milliseconds wait, std::function<void()> then) {
            // Only a sleep of exactly the settle length is parked. Other lengths, such as the
            // pause before Enter, go straight on in the calling thread.
            if (wait != phone::limits::kPromptSettle) return then();
            std::lock_guard lock(parked->mutex);
            // Keeping the continuation and returning at once gives the thread back; the prompt
            // goes on when the test calls the stored function.
            parked->waits.push_back(std::move(then));
        },
        [](std::shared_ptr<pty::OutputSubscription> sub, milliseconds, std::function<void(pty::OutputSubscription::Received)> then) {
            then(sub->recv(milliseconds(0)));
        }});
    InputGateway g(milliseconds(0), clock);
    // More prompts than the blocking pool has threads: were a wait to hold one, the rest would never get to theirs.
    const std::size_t prompts = ipc::limits::kBlockingThreads + 16;
    // Sized before the threads start and not resized after, so each thread can write its own
    // element without a lock. The values are read after the joins.
    std::vector<int> statuses(prompts);
    std::vector<std::thread> phones;
    // Each phone sends once the one before it waits: all at once, they would pass the server's cap
    // on connections from one address that have not shown a token yet before a busy machine had
    // read their requests, and it would close the rest.
    bool all_parked = true;
    for (std::size_t i = 0; i < prompts && all_parked; ++i) {
        phones.emplace_back([&g, &statuses, i] { statuses[i] = g.post("7/prompt", fmt::format(R"({{"text":"p{}"}})", i)).status; });
        // Waits for the count to reach i + 1, so a phone that fails to park stops the loop here
        // and no further ones are started.
        all_parked = tarnlex::testing::eventually([&] { return parked->count() == i + 1; });
    }
    // EXPECT and not ASSERT: an early return would destroy joinable threads, which ends the whole
    // process. The test has to go on to release the waits and join.
    EXPECT_TRUE(all_parked) << parked->count() << " of " << prompts << " prompts wait";
    std::atomic<bool> ran = false;
    // A job from elsewhere gets a thread while all the prompts are still waiting, which is the
    // point of the test.
    ipc::spawn_blocking([&ran] { ran = true; });
    EXPECT_TRUE(tarnlex::testing::eventually([&] { return ran.load(); }));
    {
        // The block gives the lock back before the waits are resumed, since their continuations
        // write to this backend.
        std::lock_guard lock(g.backend->mutex);
        EXPECT_TRUE(g.backend->writes.empty());
    }
    std::vector<std::function<void()>> waits;
    {
        std::lock_guard lock(parked->mutex);
        // Swapped out so the continuations run without the lock held: one that asked for a settle
        // again would lock the same non-recursive mutex from the same thread.
        waits.swap(parked->waits);
    }
    for (auto& wait : waits) wait();
    for (auto& phone : phones) phone.join();
    EXPECT_EQ(statuses, std::vector<int>(prompts, 200));
    std::lock_guard lock(g.backend->mutex);
    // Two writes for each prompt, the paste and the Enter, so none was lost or sent twice.
    EXPECT_EQ(g.backend->writes.size(), 2 * prompts);
}

// Names are matched after trimming and without regard to case, so " ENTER " and "Y" work. A name
// outside the list, the empty one included, yields no bytes.
TEST(PhoneInput, KeysInterruptAndKill) {
    struct KeyCase {
        std::string name;
        std::optional<std::string> bytes;
    };
    for (const KeyCase& k : std::vector<KeyCase>{{"enter", "\r"},
                                                 {" ENTER ", "\r"},
                                                 {"Esc", "\x1b"},
                                                 {"up", "\x1b[A"},
                                                 {"down", "\x1b[B"},
                                                 {"right", "\x1b[C"},
                                                 {"left", "\x1b[D"},
                                                 {"Y", "y"},
                                                 {"n", "n"},
                                                 {"tab", "\t"},
                                                 {"space", " "},
                                                 {"ctrl-c", std::nullopt},
                                                 {"", std::nullopt}})
        EXPECT_EQ(named_key_bytes(k.name), k.bytes) << k.name;

    // The cases share one gateway, which the checks after the loop rely on. The answer and the
    // audit row keep the key as the phone spelled it, "ENTER". Interrupt is recorded as "esc", and
    // kill has no detail, shown as "-".
    InputGateway g;
    struct Case {
        std::string path, body;
        int status;
        std::string answer, audit;
    };
    const std::string unknown = "不支持的按键「ctrl-c」，可选：enter / esc / up / down / right / left / y / n / tab / space";
    for (const Case& c : std::vector<Case>{
             {"7/key", R"({"key":"ENTER"})", 200, R"({"key":"ENTER","ok":true,"pty_id":7})", "send_key|ok|ENTER"},
             {"7/key", R"({"key":"ctrl-c"})", 400, R"({"error":")" + unknown + R"("})", "send_key|error|" + unknown},
             {"3/key", R"({"key":"esc"})", 404, R"({"error":"pty not found"})", "send_key|error|pty not found"},
             {"999999/key", R"({"key":"esc"})", 500, R"({"error":"write failed: boom"})", "send_key|error|write failed: boom"},
             {"7/interrupt", "", 200, R"({"action":"interrupt","ok":true,"pty_id":7})", "interrupt_pty|ok|esc"},
             {"1000001/interrupt", "", 404, R"({"error":"pty not found"})", "interrupt_pty|error|pty not found"},
             {"7/kill", "", 200, R"({"action":"kill","ok":true,"pty_id":7})", "kill_pty|ok|-"},
             {"3/kill", "", 404, R"({"error":"pty not found"})", "kill_pty|error|pty not found"},
             {"1000042/kill", "", 200, R"({"action":"kill","ok":true,"pty_id":1000042})", "kill_pty|ok|-"},
         }) {
        auto r = g.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << c.body;
        EXPECT_EQ(r.body, c.answer) << c.path << c.body;
        EXPECT_EQ(g.last_audit(), c.audit) << c.path << c.body;
    }
    // Just the accepted ENTER and the interrupt's ESC reached the terminal; refused keys and the
    // kills wrote nothing.
    EXPECT_EQ(g.backend->writes, (std::vector<std::string>{"\r", "\x1b"}));
    auto keys = g.events("remote:key-from-mobile");
    // The interrupt writes a byte but does not announce a key, and neither do the failed keys, so
    // one event remains.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(core::dump_json(keys[0].payload), R"({"key":"ENTER","pty_id":7})");
    // A body without `key` fails while it is parsed and leaves no audit row, unlike an unknown key
    // name, which does.
    const std::string rows = g.rows();
    EXPECT_EQ(g.post("7/key", "{}").status, 422);
    EXPECT_EQ(g.rows(), rows);
}

// The same prompt path with a real pseudo-terminal and a child process; time is still stepped, so
// the waits cost nothing.
TEST(PhoneInput, RealTerminalReceivesThePaste) {
    Gateway g;
    SteppedClock stepped;
    auto backend = std::make_shared<pty::InProcessBackend>();
    g.state.services.terminals = backend;
    g.state.services.prompt_clock = stepped.clock();
    g.start(std::nullopt, std::string("legacy"));
    const auto file = g.dir / "typed";
    pty::SpawnParams params;
    params.file = "/bin/sh";
    // Raw mode keeps the terminal from changing the bytes: by default it would turn the carriage
    // return into a newline and hold input back until a line is complete. "ready" is printed after
    // stty, so seeing it means the mode is set.
    params.args = {"-c", "stty raw -echo; printf ready; exec cat > " + file.string()};
    auto id = backend->spawn(params);
    ASSERT_TRUE(id.has_value()) << id.error();
    std::string seen;
    // Output can arrive in pieces, so it is gathered until the word is complete. A failed read
    // ends the test instead of looping.
    while (seen.find("ready") == std::string::npos) {
        auto got = backend->read(*id);
        ASSERT_TRUE(got.has_value());
        seen.append(got->begin(), got->end());
    }
    auto r = g.call("POST", fmt::format("/api/v1/pty/{}/prompt", *id), {{"Authorization", "Bearer legacy"}, {"Content-Type", "application/json"}},
                    R"({"text":"数据 ls"})");
    // 数据 is 6 bytes, the space and "ls" are 3, and the Enter makes 10.
    EXPECT_EQ(r.body, fmt::format(R"({{"append_newline":true,"bytes_written":10,"pty_id":{}}})", *id));
    const std::string want = "\x1b[200~数据 ls\x1b[201~\r";
    // Reads the file from the start on each call, because cat writes it in its own time and the
    // answer can arrive before the last byte does.
    auto content = [&] {
        std::ifstream in(file, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    EXPECT_TRUE(tarnlex::testing::eventually([&] { return content() == want; })) << content();
    // A young terminal: the cold-start floor, then the settle, then the Enter's pause.
    ASSERT_EQ(stepped.log->size(), 3u);
    // The first sleep is left out of the comparison because it depends on the real age of the
    // process; the other two are fixed.
    EXPECT_EQ(std::vector<std::string>(stepped.log->begin() + 1, stepped.log->end()), (std::vector<std::string>{"sleep 3000", "sleep 80"}));
    (void)backend->kill(*id);
}

}  // namespace

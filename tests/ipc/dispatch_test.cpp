// Matching, threads, answering and shared objects of the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json_utils.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "ipc/gate.h"
#include "ipc/registrar.h"
#include "ipc/runtime.h"
#include "ipc/test_transport.h"
#include "support/eventually.h"

namespace tarnlex::ipc {
namespace {

using nlohmann::json;
using namespace params;

// Drives a dispatcher from name matching through argument decoding and the body to the reply, for
// sync, async and deferred commands. Tests register small commands and call them through
// TestTransport; where the answering thread or moment matters, Probe builds the call by hand and
// passes it to invoke_handler. Counter is managed as a shared object that bodies borrow by
// reference, and is atomic because async bodies change it off the test's thread. The event tests
// at the end use subscribe and emit without a dispatcher.
struct Counter {
    std::atomic<int> value{0};
};
// Never handed to `manage`, so a command that asks for it must be refused.
struct Unregistered {};

// A record whose declared field order is not alphabetical.
struct Ordered {
    int zeta = 1;
    int alpha = 2;
};
// Written for ordered_json, which keeps insertion order. Plain nlohmann::json sorts its keys and
// would put alpha before zeta.
void to_json(nlohmann::ordered_json& j, const Ordered& r) { j = nlohmann::ordered_json{{"zeta", r.zeta}, {"alpha", r.alpha}}; }

// A call made by hand, answered into a slot, so a test sees exactly when and how often.
struct Probe {
    // Also publishes the two plain fields below: a thread that has seen the count rise may read
    // them without a lock.
    std::atomic<int> answers{0};
    Reply last;
    std::thread::id answered_on;
    // The responder captures `this`, so the Probe must stay alive until the call has been
    // answered.
    Call call(std::string command, Payload args = json::object(), CallingView view = {"main", "main"}) {
        return Call{command, std::move(args), std::move(view), Responder(command, [this](Reply r) {
                        last = std::move(r);
                        answered_on = std::this_thread::get_id();
                        // Must come last. If the count rose first, a waiting test could read
                        // `last` or `answered_on` while they were still being written.
                        ++answers;
                    })};
    }
    void wait_for(int n) {
        // Up to 60,000 sleeps of at least 1 ms, so the limit is roughly 60 s and can run over.
        for (int i = 0; i < 60'000 && answers < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A failed ASSERT returns from this helper only; the calling test goes on to its next
        // line.
        ASSERT_GE(answers.load(), n) << "no answer within 60 s";
    }
};

TEST(Dispatch, UnknownAndCaseChangedNamesAreNotFoundAndRunNothing) {
    Dispatcher d;
    std::atomic<int> ran{0};
    // The registrar is a temporary, and the command stays in `d` after it is destroyed.
    Registrar(d).async("get_token_stats", args(), [&] { ++ran; });
    TestTransport t(d);
    // Names are compared exactly, so a changed first letter or a trailing space is already another
    // command.
    for (std::string name : {"no_such_command", "Get_token_stats", "get_token_stats "}) {
        Reply r = t.call(name);
        ASSERT_EQ(r.kind, Reply::Kind::rejected);
        EXPECT_EQ(r.message, "Command " + name + " not found");
    }
    Probe p;
    auto call = p.call("GET_TOKEN_STATS");
    // std::move is only a cast. With no matching name the handler returns false without taking the
    // call over, which is why `call.responder` can still be used below.
    EXPECT_FALSE(ipc::invoke_handler(d, std::move(call)));
    EXPECT_TRUE(call.responder) << "an unmatched call is left for the caller to answer";
    std::move(call.responder).reject("x");
    EXPECT_EQ(ran, 0);
}

TEST(Dispatch, SyncAnswersBeforeTheHandlerReturnsOnTheCallingThread) {
    Dispatcher d;
    Registrar(d).sync("add", args(u32("a"), u32("b")), [](std::uint32_t a, std::uint32_t b) { return a + b; });
    Probe p;
    ASSERT_TRUE(ipc::invoke_handler(d, p.call("add", json{{"a", 2}, {"b", 3}})));
    // Read without wait_for, so the check fails if the answer is not there by the time the handler
    // returns.
    ASSERT_EQ(p.answers, 1);
    EXPECT_EQ(p.answered_on, std::this_thread::get_id());
    EXPECT_EQ(p.last.json, "5");
}

TEST(Dispatch, FirstBadArgumentInDeclarationOrderIsReportedAndTheBodyDoesNotRun) {
    Dispatcher d;
    std::atomic<int> ran{0};
    Registrar(d).sync("two", args(str("first"), u32("second")), [&](std::string, std::uint32_t) { ++ran; });
    TestTransport t(d);
    // Both arguments are bad and the JSON lists `second` first, yet `first` is reported: the order
    // comes from args(), not from the payload.
    Reply r = t.call("two", json{{"second", "bad"}, {"first", 1}});
    EXPECT_EQ(r.message, "命令 `two` 的参数 `first` 无效: invalid type: integer `1`, expected a string");
    r = t.call("two", json{{"first", "ok"}});
    EXPECT_EQ(r.message, "命令 `two` 的参数 `second` 无效: 命令 two 缺少必需的参数 second");
    EXPECT_EQ(ran, 0);
}

TEST(Dispatch, AsyncDecodingErrorIsAnsweredByTheTaskAfterTheHandlerReturned) {
    Dispatcher d;
    Registrar(d).async("slow_decode", args(u32("n")), [](std::uint32_t n) { return n; });
    Probe p;
    // The result says only that the name matched. It is true although the argument is bad, because
    // an async command decodes inside its task.
    ASSERT_TRUE(ipc::invoke_handler(d, p.call("slow_decode", json{{"n", "x"}})));
    // Needed before reading `last`, and it also keeps `p` alive until the task has answered.
    p.wait_for(1);
    EXPECT_NE(p.answered_on, std::this_thread::get_id());
    EXPECT_EQ(p.last.message, "命令 `slow_decode` 的参数 `n` 无效: invalid type: string \"x\", expected u32");
}

TEST(Dispatch, AsyncBodyRunsOffTheMainThreadAndMayBlock) {
    Dispatcher d;
    Registrar(d).async("wait", args(u32("ms")), [](std::uint32_t ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // The wrapper does not reach the wire: a successful Fallible answers with its value alone,
        // here the JSON string "done".
        return Fallible<std::string>("done");
    });
    TestTransport t(d);
    // `send` returns a future at once, whereas `call` waits for its reply.
    auto slow = t.send("wait", json{{"ms", 200}});
    // The main thread is free while the body waits.
    Reply quick = t.call("nope");
    EXPECT_EQ(quick.message, "Command nope not found");
    // A zero wait only polls. It holds while the unknown-name call takes less time than the 200 ms
    // the body sleeps, so keep that sleep well above it.
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(slow.get().json, "\"done\"");
}

// Replies keep the declared field order of records, however the body hands them over.
TEST(Dispatch, RecordsKeepTheirFieldOrderOnTheWire) {
    Dispatcher d;
    Registrar reg(d);
    reg.sync("record", args(), [] { return Ordered{}; });
    reg.sync("records", args(), [] { return std::vector<Ordered>{Ordered{}, Ordered{3, 4}}; });
    reg.sync("ordered", args(), []() -> Result<nlohmann::ordered_json> { return nlohmann::ordered_json(Ordered{}); });
    reg.async("later", args(), [] { return std::optional<Ordered>(Ordered{}); });
    TestTransport t(d);
    // Compared as raw text, since parsing into plain json would sort the keys and hide a wrong
    // order.
    EXPECT_EQ(t.call("record").json, R"({"zeta":1,"alpha":2})");
    EXPECT_EQ(t.call("records").json, R"([{"zeta":1,"alpha":2},{"zeta":3,"alpha":4}])");
    EXPECT_EQ(t.call("ordered").json, R"({"zeta":1,"alpha":2})");
    EXPECT_EQ(t.call("later").json, R"({"zeta":1,"alpha":2})");
}

TEST(Dispatch, ABodyKeepsWhatItCapturesForAsLongAsItsCommandLives) {
    auto text = std::make_shared<std::string>("kept");
    // Watches the string without owning it, so it expires when the last body holding a copy is
    // destroyed.
    std::weak_ptr<std::string> watch = text;
    {
        Dispatcher d;
        Registrar reg(d);
        reg.sync("now", args(str("suffix")), [text](const std::string& suffix) { return *text + suffix; });
        reg.async("later", args(), [text] { return *text + " later"; });
        reg.async_deferred<std::string>("deferred", args(), [text](Pending<std::string> pending) {
            std::move(pending).finish(*text + " deferred");
        });
        // Drops the test's own reference and leaves only the copies captured by the three bodies.
        text.reset();
        TestTransport t(d);
        // The second round shows that a call does not use up what its body captured.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(t.call("now", json{{"suffix", "!"}}).json, R"("kept!")");
            EXPECT_EQ(t.call("later").json, R"("kept later")");
            EXPECT_EQ(t.call("deferred").json, R"("kept deferred")");
        }
        EXPECT_FALSE(watch.expired());
    }
    // An async call's task lets go of its command on a pool thread just after it answered.
    EXPECT_TRUE(testing::eventually([&] { return watch.expired(); })) << "the commands' bodies outlived their dispatcher";
}

TEST(Dispatch, RawBytesReplyPassesThroughUntouched) {
    Dispatcher d;
    // Zero bytes, 0xff and a quote would not pass unchanged through C strings or JSON text. The
    // bodies capture this by reference, so it must outlive the calls.
    Bytes body{0x50, 0x00, 0x18, 0x00, 0xff, 0x00, '"'};
    Registrar reg(d);
    reg.async("snap", args(), [&] { return body; });
    reg.sync("snap_sync", args(), [&]() -> Fallible<Bytes> { return body; });
    // Nothing in the registration asks for raw. The kind follows from the body's Bytes return
    // type.
    EXPECT_EQ(d.find("snap")->spec.reply, ReplyKind::raw);
    TestTransport t(d);
    for (auto name : {"snap", "snap_sync"}) {
        Reply r = t.call(name);
        ASSERT_EQ(r.kind, Reply::Kind::resolved_bytes);
        EXPECT_EQ(r.bytes, body);
    }
}

TEST(Dispatch, OutcomesBecomeAnswersByErrorStyle) {
    Dispatcher d;
    Registrar reg(d);
    reg.sync("nothing", args(), [] {});
    // A plain string error becomes the rejection text as it stands, with no prefix.
    reg.sync("message", args(), []() -> Fallible<int> { return std::unexpected("设置键不能为空"); });
    reg.sync("app_error", args(), []() -> Result<int> { return std::unexpected(AppError::not_found("x")); });
    // The same error as `app_error`, but `command_errors()` switches its rejection from plain text
    // to a JSON object with code and message.
    reg.sync("app_error_ce", args(), []() -> Result<void> { return std::unexpected(AppError::not_found("x")); })
        .command_errors();
    reg.sync("absent", args(), [] { return std::optional<int>(); });
    // The body succeeds, but these bytes are not valid UTF-8 and cannot be written as JSON, so the
    // call ends as a rejection.
    reg.sync("bad_utf8", args(), [] { return std::string("\xff\xfe"); });
    EXPECT_EQ(d.find("app_error_ce")->spec.errors, ErrorStyle::command_error);
    TestTransport t(d);
    EXPECT_EQ(t.call("nothing").json, "null");
    EXPECT_EQ(t.call("absent").json, "null");
    EXPECT_EQ(t.call("message").message, "设置键不能为空");
    EXPECT_EQ(t.call("app_error").message, "未找到: x");
    EXPECT_EQ(t.call("app_error_ce").message, R"({"code":"NOT_FOUND","message":"未找到: x"})");
    Reply bad = t.call("bad_utf8");
    ASSERT_EQ(bad.kind, Reply::Kind::rejected);
    EXPECT_NE(bad.message.find("UTF-8"), std::string::npos) << bad.message;
}

TEST(Dispatch, EveryCallIsAnsweredExactlyOnceEvenWhenBodiesThrow) {
    Dispatcher d;
    Registrar reg(d);
    // The return type is spelled out because a lambda that only throws would be deduced as void.
    reg.sync("sync_throws", args(), []() -> int { throw std::runtime_error("boom"); });
    reg.async("async_throws", args(), []() -> int { throw std::runtime_error("boom"); });
    reg.async("async_ok", args(u32("i")), [](std::uint32_t i) { return i; });
    // The Pending is destroyed unanswered when the body returns, and that alone must produce the
    // "gave no answer" rejection.
    reg.async_deferred<int>("deferred_dropped", args(), [](Pending<int>) {});
    reg.async_deferred<int>("deferred_later", args(u32("i")), [](Pending<int> p, std::uint32_t i) {
        // Pending is moved into the task, so the body returns before the answer exists. `mutable`
        // is needed because a captured value is const otherwise and could not be moved from.
        spawn_blocking([p = std::move(p), i]() mutable { std::move(p).finish(static_cast<int>(i) * 2); });
    });
    TestTransport t(d);
    EXPECT_EQ(t.call("sync_throws").message, "command sync_throws failed: boom");
    EXPECT_EQ(t.call("async_throws").message, "command async_throws failed: boom");
    EXPECT_EQ(t.call("deferred_dropped").message, "internal error: command deferred_dropped gave no answer");
    std::vector<std::future<Reply>> pending;
    // Each round adds three calls, so index i belongs to round i / 3 and i % 3 tells the command.
    // Index 7 is round 2 of `deferred_later` and must answer 2 * 2 = 4.
    for (int i = 0; i < 200; ++i) {
        pending.push_back(t.send("async_ok", json{{"i", i}}));
        pending.push_back(t.send("deferred_later", json{{"i", i}}));
        // Odd rounds throw and even ones name no command. The loop below checks only that these
        // get an answer, not its text.
        pending.push_back(t.send(i % 2 ? "sync_throws" : "missing"));
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
        ASSERT_EQ(pending[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
        Reply r = pending[i].get();
        if (i % 3 == 0) {
            EXPECT_EQ(r.json, std::to_string(i / 3));
        } else if (i % 3 == 1) {
            EXPECT_EQ(r.json, std::to_string(i / 3 * 2));
        }
    }
    // Compared after all 600 futures have been read, so no call from the loop is still open.
    EXPECT_EQ(t.answered(), t.delivered());
}

TEST(Dispatch, SharedObjectsAreBorrowedByTypeAndTheirKeysIgnoreFrontEndValues) {
    Dispatcher d;
    auto counter = std::make_shared<Counter>();
    EXPECT_TRUE(d.shared().manage(counter));
    // The refused object is dropped and `counter` stays the managed one, as its final value of 3
    // confirms.
    EXPECT_FALSE(d.shared().manage(std::make_shared<Counter>())) << "first registration wins";
    Registrar reg(d);
    // The reference points into the managed object, so changes last between calls: 2 here, then 3
    // from the async command.
    reg.sync("bump", args(shared<Counter>("state"), u32("by")), [](Counter& c, std::uint32_t by) { return c.value += by; });
    reg.async("bump_async", args(shared<Counter>("state")), [](Counter& c) { return ++c.value; });
    reg.sync("needs_missing", args(str("a"), shared<Unregistered>("registry")), [](std::string, Unregistered&) {});
    TestTransport t(d);
    // `state` is a string here and null in the next call. Neither is decoded, because a shared
    // parameter takes its object by type and uses its key only in error texts.
    EXPECT_EQ(t.call("bump", json{{"state", "ignored"}, {"by", 2}}).json, "2");
    EXPECT_EQ(t.call("bump_async", json{{"state", nullptr}}).json, "3");
    EXPECT_EQ(counter->value, 3);
    EXPECT_EQ(t.call("needs_missing", json{{"a", "x"}}).message,
              "state not managed for field `registry` on command `needs_missing`. You must call `.manage()` before "
              "using this command");
}

TEST(Dispatch, APartOfASharedObjectIsRefusedWhileMissingAndTheBodyDoesNotRun) {
    struct Holder {
        std::unique_ptr<Counter> part;
    };
    Dispatcher d;
    auto holder = std::make_shared<Holder>();
    d.shared().manage(holder);
    std::atomic<int> ran{0};
    Registrar reg(d);
    // Makes a fresh parameter for each registration. The selector runs per call, and a null from
    // it turns into the given refusal text.
    auto counter = [] { return shared_part<Holder, Counter>("part", [](Holder& h) { return h.part.get(); }, "尚未就绪"); };
    // The comma operator counts the run and then returns the counter's new value.
    reg.sync("bump", args(counter(), u32("by")), [&](Counter& c, std::uint32_t by) { return ++ran, c.value += by; });
    reg.async("bump_async", args(str("a"), counter()), [&](const std::string&, Counter& c) { return ++ran, ++c.value; });
    TestTransport t(d);
    EXPECT_EQ(t.call("bump", json{{"by", 2}}).message, "尚未就绪");
    EXPECT_EQ(t.call("bump_async", json{{"a", "x"}}).message, "尚未就绪");
    // An argument that fails first is reported before the missing part.
    EXPECT_EQ(t.call("bump_async", json::object()).message.find("尚未就绪"), std::string::npos);
    EXPECT_EQ(ran, 0);
    // Created after registration and after refused calls, so the next calls succeed only if the
    // part is looked up again each time.
    holder->part = std::make_unique<Counter>();
    EXPECT_EQ(t.call("bump", json{{"by", 2}}).json, "2");
    EXPECT_EQ(t.call("bump_async", json{{"a", "x"}}).json, "3");
    EXPECT_EQ(holder->part->value, 3);
    // The object itself unmanaged: the usual text, naming the part's key.
    Dispatcher bare;
    Registrar(bare).sync("bump", args(counter()), [](Counter& c) { return ++c.value; });
    TestTransport u(bare);
    EXPECT_NE(u.call("bump", json::object()).message.find("`part`"), std::string::npos);
}

TEST(Dispatch, CallingWindowIsTheWindowsOwnView) {
    Dispatcher d;
    Registrar(d).sync("who", args(window(), view()), [](CallingWindow w, CallingView v) { return w.label + "/" + v.label; });
    TestTransport t(d);
    EXPECT_EQ(t.call("who", json::object(), {"main", "main"}).json, "\"main/main\"");
    // The two labels differ here, so window() rejects the call and the body's text never comes
    // back.
    EXPECT_EQ(t.call("who", json::object(), {"panel-1", ""}).message, "current webview is not a WebviewWindow");
}

TEST(Dispatch, DuplicateNamesAreRefusedAtRegistration) {
    Dispatcher d;
    Registrar reg(d);
    reg.sync("once", args(), [] {});
    // Sync and async commands share one set of names, so a different kind does not make a
    // duplicate acceptable.
    EXPECT_THROW(reg.async("once", args(), [] {}), std::logic_error);
}

TEST(Events, EmitReachesEverySubscriberWhileSubscribed) {
    std::vector<std::string> seen;
    {
        // Both subscriptions last as long as their handles. Leaving the block ends them, so
        // `after` reaches neither.
        auto a = subscribe([&](const Event& e) { seen.push_back("a:" + e.name + core::dump_json(e.payload)); });
        auto b = subscribe([&](const Event& e) { seen.push_back("b:" + e.name); });
        emit("pty-host-reconnected", json{{"n", 1}});
    }
    emit("after", nullptr);
    // The vector also fixes the order: a subscribed first and is called first.
    EXPECT_EQ(seen, (std::vector<std::string>{"a:pty-host-reconnected{\"n\":1}", "b:pty-host-reconnected"}));
}

TEST(Events, EndingASubscriptionWaitsForItsDeliveryInProgress) {
    std::atomic<bool> inside{false}, finished{false};
    // Held through a pointer so the test can end the subscription at a chosen moment, while its
    // handler is still running.
    auto sub = std::make_unique<Subscription>(subscribe([&](const Event&) {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
    }));
    std::thread emitter([] { emit("slow", nullptr); });
    while (!inside) std::this_thread::yield();
    // Must block until the handler is done. Returning early would leave `finished` false, as the
    // handler still has most of its 100 ms sleep ahead.
    sub.reset();
    // An EXPECT, so a failure still reaches the join below; destroying a joinable std::thread
    // would end the process.
    EXPECT_TRUE(finished);
    emitter.join();
}

}  // namespace
}  // namespace tarnlex::ipc

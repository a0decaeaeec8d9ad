// The phone's terminal list and screen over a stand-in local back end, the in-process back end
// and an empty remote manager.
#include <gtest/gtest.h>

#include "phone/fixture.h"
#include "support/eventually.h"
#include "phone/terminals.h"
#include "pty/in_process_backend.h"
#include "pty/pty_backend.h"
#include "ssh/remote_pty.h"

using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;

namespace {

TEST(PhoneTerminals, ListAndScreen) {
    Gateway g;
    g.state.services.terminals = std::make_shared<StandInBackend>();
    g.state.services.remote_terminals = std::make_shared<ssh::remote_pty::RemotePtyManager>();
    g.start(std::nullopt, std::string("legacy"));
    auto auth = bearer("legacy");
    auto list = g.call("GET", "/api/v1/pty", auth);
    // Compared as one string, so key order is pinned too. The ids keep the order 7, 3 instead of
    // being sorted, and a terminal without a session still has its session_id key, set to null.
    EXPECT_EQ(list.body, R"({"count":2,"ids":[7,3],"items":[{"pty_id":7,"remote":false,"session_id":"s-7"},{"pty_id":3,"remote":false,"session_id":null}]})");

    struct Case {
        std::string id;
        int status;
        std::string body, audit;
    };
    // The audit detail counts characters, not bytes: "hello", the line break and "€uro" make 5 + 1
    // + 4 = 10, though the euro sign alone takes three bytes. Terminal 5 is no failure: a backend
    // without snapshots answers 200 with supported false.
    for (const Case& c : std::vector<Case>{
             {"7", 200, R"({"pty_id":7,"supported":true,"text":"hello\n€uro"})", "ok|10 chars"},
             {"3", 404, R"({"error":"pty not found"})", "error|pty not found"},
             {"999999", 500, R"({"error":"snapshot failed: boom"})", "error|snapshot failed: boom"},
             {"5", 200, R"({"pty_id":5,"supported":false,"text":""})", "ok|backend unsupported"},
             {"1000000", 404, R"({"error":"pty not found"})", "error|pty not found"},
         }) {
        auto r = g.call("GET", "/api/v1/pty/" + c.id + "/screen", auth);
        EXPECT_EQ(r.status, c.status) << c.id;
        EXPECT_EQ(r.body, c.body) << c.id;
        // Newest row first, so the value compared belongs to the request just made. The target is
        // the id from the path.
        EXPECT_EQ(g.scalar("SELECT status || '|' || detail || '|' || target FROM remote_audit_log ORDER BY id DESC"), c.audit + "|" + c.id);
    }
    // 4294967296 is 2^32, one more than a u32 holds. These ids get a plain text 400, not the JSON
    // error object used above.
    for (const char* bad : {"x", "-1", "4294967296", "1.5"}) {
        auto r = g.call("GET", std::string("/api/v1/pty/") + bad + "/screen", auth);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body, fmt::format("Invalid URL: Cannot parse `{}` to a `u32`", bad));
    }
    EXPECT_EQ(parse_terminal_id("4294967295"), 4294967295u);
}

TEST(PhoneTerminals, RealTerminalScreen) {
    Gateway g;
    auto backend = std::make_shared<pty::InProcessBackend>();
    g.state.services.terminals = backend;
    g.start(std::nullopt, std::string("legacy"));
    EXPECT_EQ(g.call("GET", "/api/v1/pty", bearer("legacy")).body, R"({"count":0,"ids":[],"items":[]})");
    pty::SpawnParams params;
    params.file = "/bin/sh";
    // The exec'd cat waits for input, which keeps the terminal alive and listed while the checks
    // below run.
    params.args = {"-c", "printf 'ready to read\\n'; exec cat"};
    params.cols = 40;
    params.rows = 5;
    params.session_id = "sess-1";
    auto id = backend->spawn(params);
    ASSERT_TRUE(id.has_value()) << id.error();
    const std::string path = fmt::format("/api/v1/pty/{}/screen", *id);
    // The shell prints in its own time, so the screen is polled until the text arrives.
    ASSERT_TRUE(tarnlex::testing::eventually([&] { return g.call("GET", path, bearer("legacy")).body.find("ready to read") != std::string::npos; }));
    // The printed line break and the empty rows of the 5-row screen are not in the text. Doubled
    // braces are literal braces to fmt.
    EXPECT_EQ(g.call("GET", path, bearer("legacy")).body, fmt::format(R"({{"pty_id":{},"supported":true,"text":"ready to read"}})", *id));
    EXPECT_EQ(g.call("GET", "/api/v1/pty", bearer("legacy")).body,
              fmt::format(R"({{"count":1,"ids":[{0}],"items":[{{"pty_id":{0},"remote":false,"session_id":"sess-1"}}]}})", *id));
    EXPECT_EQ(g.call("GET", "/api/v1/pty/4242/screen", bearer("legacy")).status, 404);
    EXPECT_EQ(g.call("GET", "/api/v1/pty").status, 401);
    (void)backend->kill(*id);
}

}  // namespace

// A tab's developer tools on headless Chromium: Chromium's own front-end shown as a tab beside
// the page and listing its DOM through the relay; the relay as hostile local peers meet it (a
// guessed path, another origin, another user, a huge frame, a crowd of idle connections, the
// browser's own methods); and its listener gone with either tab or with the browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <mutex>

#include "browser/cdp_channel.h"
#include "browser/devtools.h"
#include "browser/devtools_relay.h"
#include "browser/fake_surfaces.h"
#include "browser/page.h"
#include "browser/routes.h"
#include "browser/tab_fixture.h"
#include "browser/views.h"
#include "core/child_process.h"
#include "core/json_utils.h"
#include "ipc/events.h"
#include "support/eventually.h"
#include "support/http_stub.h"
#include "support/raw_http.h"

namespace tarnlex::browser {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using testing::eventually;
using nlohmann::json;

constexpr std::string_view kFrontEndOrigin = "devtools://devtools";
// A guard against a relay that never answers: the test fails instead of hanging.
constexpr auto kClientGuard = std::chrono::seconds(30);

// A DevTools client of the relay, as the front-end speaks to it: one WebSocket, requests with
// ids, replies picked out of the events.
class RelayClient {
public:
    // The handshake at path with this origin; false when the relay refused or closed.
    bool open(std::uint16_t port, const std::string& path, std::string_view origin = kFrontEndOrigin) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).expires_after(kClientGuard);
        beast::get_lowest_layer(ws_).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return false;
        ws_.set_option(websocket::stream_base::decorator(
            [o = std::string(origin)](websocket::request_type& r) { r.set(beast::http::field::origin, o); }));
        ws_.read_message_max(256 * 1024 * 1024);
        bool done = false;
        ws_.async_handshake("127.0.0.1", path, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        run_until(done);
        return done && !ec;
    }
    bool send_text(const std::string& text) {
        beast::error_code ec;
        bool done = false;
        ws_.async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        run_until(done);
        return done && !ec;
    }
    // The next message (events a call passed over first); none once the connection has ended.
    std::optional<json> next() {
        if (!passed_.empty()) {
            auto message = std::move(passed_.front());
            passed_.pop_front();
            return message;
        }
        return read();
    }
    // Sends a request and reads until its reply; the events in between are kept for next().
    std::optional<json> call(const std::string& method, const json& params = json::object(), const std::string& session = {}) {
        json request = {{"id", ++id_}, {"method", method}, {"params", params}};
        if (!session.empty()) request["sessionId"] = session;
        if (!send_text(request.dump())) return std::nullopt;
        for (;;) {
            auto message = read();
            if (!message) return std::nullopt;
            if (message->value("id", -1) == id_) return message;
            passed_.push_back(std::move(*message));
        }
    }

private:
    std::optional<json> read() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        bool done = false;
        beast::get_lowest_layer(ws_).expires_after(kClientGuard);
        ws_.async_read(buffer, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        run_until(done);
        if (!done || ec) return std::nullopt;
        return core::parse_json(beast::buffers_to_string(buffer.data()));
    }
    void run_until(const bool& done) {
        io_.restart();
        while (!done && io_.run_one_for(kClientGuard) > 0) {
        }
    }
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_{io_};
    int id_ = 0;
    std::deque<json> passed_;
};

// A client let in, once the relay has room for it among the connections that have not shown its path.
std::unique_ptr<RelayClient> connected(std::uint16_t port, const std::string& path) {
    std::unique_ptr<RelayClient> client;
    if (!eventually([&] {
            client = std::make_unique<RelayClient>();
            return client->open(port, path);
        }))
        return nullptr;
    return client;
}

bool port_refuses(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    return refused;
}

// Whether any text this process's pages were sent holds the relay's secret part.
bool mentions_relay_path(const std::vector<ipc::Event>& events) {
    for (const auto& e : events)
        if (core::dump_json(e.payload).find("/devtools/page/") != std::string::npos) return true;
    return false;
}

class BrowserDevtools : public testing::TabsTest {
protected:
    void SetUp() override {
        TabsTest::SetUp();
        if (IsSkipped()) return;
        events = ipc::subscribe([this](const ipc::Event& e) {
            std::lock_guard lock(mu);
            seen.push_back(e);
        });
    }
    std::vector<ipc::Event> events_seen() {
        std::lock_guard lock(mu);
        return seen;
    }
    // A relay of the tab's page, started as the command starts one.
    std::shared_ptr<DevtoolsRelay> relay_of(const std::string& label) {
        auto route = view_route(label);
        auto target = view_target_id(label);
        EXPECT_TRUE(route && target);
        auto relay = DevtoolsRelay::start(CdpTarget{Routes::instance().pipe(*route), target.value_or("")});
        EXPECT_TRUE(relay) << relay.error();
        return relay.value_or(nullptr);
    }
    static std::string path_of(const DevtoolsRelay& relay) {
        const auto address = relay.front_end_address();
        return address.substr(address.find('/'));
    }

    testing::HttpStub site{[](const testing::StubRequest&) {
        return testing::StubResponse{200, "<html><head><title>probe page</title></head><body><p id=probe-node>devtools probe</p></body></html>",
                                     {{"Content-Type", "text/html"}}};
    }};
    ipc::Subscription events;
    std::mutex mu;
    std::vector<ipc::Event> seen;
};

// Every shadow root's text and the document's: the front-end draws its panels in shadow DOM.
constexpr std::string_view kFrontEndText = R"JS((() => {
  const texts = [document.documentElement.textContent];
  const walk = (root) => { for (const el of root.querySelectorAll('*')) if (el.shadowRoot) { texts.push(el.shadowRoot.textContent); walk(el.shadowRoot); } };
  walk(document);
  return texts.join('\n');
})())JS";

// The front-end's Elements panel lists the probe page's element, read through the relay.
::testing::AssertionResult lists_the_probe(const std::string& front_end) {
    std::string text;
    if (eventually(
            [&] {
                auto got = cdp_evaluate(front_end, kFrontEndText);
                text = got && got->is_string() ? got->get<std::string>() : "";
                return text.find("probe-node") != std::string::npos;
            },
            std::chrono::seconds(60)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text.substr(0, 2000);
}

TEST_F(BrowserDevtools, TheFrontEndOpensBesideTheTabAndListsItsDom) {
    open(site.base_url() + "/page", "embed-inspected");
    open(site.base_url() + "/other", "embed-after");
    ASSERT_TRUE(activate_tab("embed-inspected"));
    ASSERT_TRUE(toggle_tab_devtools("embed-inspected"));
    auto front_end = devtools_front_end("embed-inspected");
    ASSERT_TRUE(front_end);
    EXPECT_TRUE(front_end->starts_with(kDevtoolsLabelPrefix)) << *front_end;

    // Beside the tab it inspects, active, its address listed without the relay's path.
    auto listed = collect_tabs();
    ASSERT_EQ(listed.tabs.size(), 3u);
    EXPECT_EQ(listed.tabs[0].childLabel, "embed-inspected");
    EXPECT_EQ(listed.tabs[1].childLabel, *front_end);
    EXPECT_EQ(listed.tabs[2].childLabel, "embed-after");
    EXPECT_EQ(listed.active, *front_end);
    EXPECT_EQ(listed.tabs[1].url, "devtools://devtools/bundled/devtools_app.html");

    // The Elements panel shows the page's own element, read through the relay.
    EXPECT_TRUE(lists_the_probe(*front_end));
    std::string text;
    EXPECT_TRUE(eventually([&] { return collect_tabs().tabs[1].title.starts_with("DevTools"); }));

    // Reloaded (the bar's reload button), the front-end connects again and lists the page anew.
    // The reload waits for the answer to leave: a page that begins reloading at once may drop it.
    auto asked = cdp_evaluate(*front_end, "document.title = 'reloading'; setTimeout(() => location.reload(), 0); true");
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_TRUE(eventually(
        [&] {
            auto got = cdp_evaluate(*front_end, kFrontEndText);
            auto title = cdp_evaluate(*front_end, "document.title");
            text = got && got->is_string() ? got->get<std::string>() : "";
            return title && *title != "reloading" && text.find("probe-node") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << text.substr(0, 2000);

    // Nothing the pages were told, and nothing the views keep, holds the relay's path.
    EXPECT_FALSE(mentions_relay_path(events_seen()));
    EXPECT_EQ(view_url(*front_end).value_or("?").find('?'), std::string::npos);
    EXPECT_EQ(noted_url(*front_end).value_or("?").find('?'), std::string::npos);
}

TEST_F(BrowserDevtools, ATabOfAnotherRouteIsInspectedFromTheDirectOne) {
    auto added = add_tab({.url = site.base_url() + "/proxied", .forceChildLabel = "embed-proxied", .forceProxy = true});
    ASSERT_TRUE(added) << added.error();
    loaded("embed-proxied", site.base_url() + "/proxied");
    ASSERT_EQ(view_route("embed-proxied").value_or(Route{RouteKind::Direct}).kind, RouteKind::Proxy);
    ASSERT_TRUE(toggle_tab_devtools("embed-proxied"));
    auto front_end = devtools_front_end("embed-proxied");
    ASSERT_TRUE(front_end);
    EXPECT_EQ(view_route(*front_end).value_or(Route{RouteKind::Proxy}).kind, RouteKind::Direct);
    EXPECT_TRUE(lists_the_probe(*front_end));
}

TEST_F(BrowserDevtools, TheRelaySpeaksForTheTabAloneAndRefusesEveryOtherRequest) {
    open(site.base_url() + "/page", "embed-relayed");
    const auto pages_before = list_page_targets(Routes::instance().pipe(Route{RouteKind::Direct}));
    ASSERT_TRUE(pages_before);
    auto relay = relay_of("embed-relayed");
    ASSERT_TRUE(relay);
    RelayClient client;
    ASSERT_TRUE(client.open(relay->port(), path_of(*relay)));

    auto document = client.call("DOM.getDocument", {{"depth", -1}});
    ASSERT_TRUE(document);
    EXPECT_NE(document->dump().find("probe-node"), std::string::npos) << document->dump().substr(0, 500);
    EXPECT_FALSE(document->contains("sessionId"));
    auto evaluated = client.call("Runtime.evaluate", {{"expression", "document.getElementById('probe-node').textContent"}, {"returnByValue", true}});
    ASSERT_TRUE(evaluated);
    EXPECT_EQ((*evaluated)["result"]["result"]["value"], "devtools probe");

    // What reaches past the tab is answered as a method the session does not have.
    const std::vector<std::pair<std::string, json>> beyond = {
        {"Target.createTarget", {{"url", "about:blank"}}},
        {"Target.getTargets", json::object()},
        {"Target.setDiscoverTargets", {{"discover", true}}},
        {"Target.attachToBrowserTarget", json::object()},
        {"Target.attachToTarget", {{"targetId", view_target_id("embed-relayed").value_or("")}, {"flatten", true}}},
        {"Target.getTargetInfo", {{"targetId", view_target_id("embed-relayed").value_or("")}}},
        {"Browser.close", json::object()},
        {"SystemInfo.getProcessInfo", json::object()},
        {"Tethering.bind", {{"port", 9222}}},
        {"Storage.getCookies", json::object()},
        {"Network.getAllCookies", json::object()},
    };
    for (const auto& [method, params] : beyond) {
        auto reply = client.call(method, params);
        ASSERT_TRUE(reply) << method;
        EXPECT_EQ((*reply)["error"]["code"], -32601) << method << ": " << reply->dump();
        EXPECT_EQ((*reply)["error"]["message"], fmt::format("'{}' wasn't found", method));
    }
    auto stranger = client.call("Runtime.evaluate", {{"expression", "1"}}, "0123456789ABCDEF0123456789ABCDEF");
    ASSERT_TRUE(stranger);
    EXPECT_EQ((*stranger)["error"]["code"], -32001) << stranger->dump();
    EXPECT_EQ((*stranger)["sessionId"], "0123456789ABCDEF0123456789ABCDEF");

    // The tab's own target record and the browser's version are its to ask.
    auto own = client.call("Target.getTargetInfo");
    ASSERT_TRUE(own);
    EXPECT_EQ((*own)["result"]["targetInfo"]["targetId"], view_target_id("embed-relayed").value_or("-")) << own->dump();
    auto version = client.call("Browser.getVersion");
    ASSERT_TRUE(version);
    EXPECT_TRUE((*version)["result"].contains("product")) << version->dump();

    // The browser is as it was: no page made, none closed.
    auto pages_after = list_page_targets(Routes::instance().pipe(Route{RouteKind::Direct}));
    ASSERT_TRUE(pages_after);
    EXPECT_EQ(pages_after->size(), pages_before->size());
    EXPECT_TRUE(view_alive("embed-relayed"));
}

TEST_F(BrowserDevtools, FramesInsideThePageAreFollowedInTheirOwnSessions) {
    testing::HttpStub framed{[](const testing::StubRequest& r) {
        if (r.target == "/inner") return testing::StubResponse{200, "<p id=inner-node>inner</p>", {{"Content-Type", "text/html"}}};
        // Another site than the page's: the frame gets a process and a target of its own.
        const auto host = r.headers.count("host") ? r.headers.at("host") : std::string();
        const auto port = host.substr(host.find(':') + 1);
        return testing::StubResponse{200, "<iframe src=\"http://localhost:" + port + "/inner\"></iframe>", {{"Content-Type", "text/html"}}};
    }};
    open(framed.base_url() + "/outer", "embed-framed");
    auto relay = relay_of("embed-framed");
    ASSERT_TRUE(relay);
    RelayClient client;
    ASSERT_TRUE(client.open(relay->port(), path_of(*relay)));
    // As the front-end asks for them: the page's children attached in sessions of their own.
    auto attach = client.call("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}});
    ASSERT_TRUE(attach);
    EXPECT_FALSE(attach->contains("error")) << attach->dump();
    std::string child;
    while (child.empty()) {
        auto message = client.next();
        ASSERT_TRUE(message) << "no frame was attached";
        if ((*message).value("method", "") == "Target.attachedToTarget") child = (*message)["params"]["sessionId"];
    }
    auto inner = client.call("Runtime.evaluate", {{"expression", "document.getElementById('inner-node').textContent"}, {"returnByValue", true}}, child);
    ASSERT_TRUE(inner);
    EXPECT_EQ((*inner)["sessionId"], child);
    EXPECT_EQ((*inner)["result"]["result"]["value"], "inner") << inner->dump();
}

TEST_F(BrowserDevtools, WrongPathsAndOriginsAllGetTheSameRefusalAndANewerFrontEndTakesThePlace) {
    open(site.base_url() + "/page", "embed-guarded");
    auto relay = relay_of("embed-guarded");
    ASSERT_TRUE(relay);
    const auto path = path_of(*relay);
    auto wrong = path;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const std::vector<std::pair<std::string, std::string>> upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                                                                      {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    auto with_origin = [&](std::string origin) {
        auto h = upgrade;
        if (!origin.empty()) h.emplace_back("Origin", std::move(origin));
        return h;
    };
    struct Case {
        std::string name, method, target;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    const std::vector<Case> cases = {
        {"no token", "GET", "/devtools/page/", with_origin(std::string(kFrontEndOrigin))},
        {"a wrong token", "GET", wrong, with_origin(std::string(kFrontEndOrigin))},
        {"a shorter token", "GET", path.substr(0, path.size() - 1), with_origin(std::string(kFrontEndOrigin))},
        {"the token with a query", "GET", path + "?x=1", with_origin(std::string(kFrontEndOrigin))},
        {"a page's origin", "GET", path, with_origin("http://127.0.0.1:8000")},
        {"no origin", "GET", path, with_origin("")},
        {"no upgrade", "GET", path, {{"Origin", std::string(kFrontEndOrigin)}}},
        {"another method", "POST", path, with_origin(std::string(kFrontEndOrigin))},
        {"the browser's own endpoint", "GET", "/json/version", with_origin(std::string(kFrontEndOrigin))},
    };
    std::optional<testing::RawReply> first;
    for (const auto& c : cases) {
        testing::RawHttpClient raw(relay->port());
        ASSERT_TRUE(raw.connected()) << c.name;
        auto reply = raw.request(c.method, c.target, c.headers);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, 404) << c.name;
        if (!first) first = reply;
        EXPECT_EQ(reply->body, first->body) << c.name;
    }
    // One front-end at a time: a newer one (the front-end reloaded) takes the place of the one before.
    RelayClient before;
    ASSERT_TRUE(before.open(relay->port(), path));
    ASSERT_TRUE(before.call("Runtime.evaluate", {{"expression", "1"}}));
    RelayClient after;
    ASSERT_TRUE(after.open(relay->port(), path));
    while (before.next()) {
    }
    EXPECT_FALSE(before.call("Runtime.evaluate", {{"expression", "1"}}));
    auto answered = after.call("Runtime.evaluate", {{"expression", "6*7"}, {"returnByValue", true}});
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["result"]["result"]["value"], 42);
    EXPECT_TRUE(relay->connected());
}

TEST_F(BrowserDevtools, HugeFramesAndACrowdOfIdleConnectionsLeaveRoomForTheFrontEnd) {
    open(site.base_url() + "/page", "embed-crowded");
    auto relay = relay_of("embed-crowded");
    ASSERT_TRUE(relay);
    const auto path = path_of(*relay);
    {
        RelayClient huge;
        ASSERT_TRUE(huge.open(relay->port(), path));
        const std::string big = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":")" + std::string(2 * 1024 * 1024, 'x') + R"("}})";
        (void)huge.send_text(big);
        // Past the frame's message cap the connection ends.
        while (huge.next()) {
        }
    }
    std::vector<std::unique_ptr<testing::RawHttpClient>> crowd;
    for (int i = 0; i < 40; ++i) crowd.push_back(std::make_unique<testing::RawHttpClient>(relay->port()));
    auto front_end = connected(relay->port(), path);
    ASSERT_TRUE(front_end);
    auto answered = front_end->call("Runtime.evaluate", {{"expression", "6*7"}, {"returnByValue", true}});
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["result"]["result"]["value"], 42);
}

TEST_F(BrowserDevtools, AnotherUserWhoKnowsThePortAndPathGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    open(site.base_url() + "/page", "embed-private");
    auto relay = relay_of("embed-private");
    ASSERT_TRUE(relay);
    // The whole, right handshake; prints what came back until the relay closes or answers its head.
    const std::string client = R"PY(
import os, socket
s = socket.create_connection(("127.0.0.1", int(os.environ["PORT"])))
s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: devtools://devtools\r\n\r\n" % os.environ["RELAY_PATH"]).encode())
got = b""
try:
    while b"\r\n\r\n" not in got:
        part = s.recv(4096)
        if not part: break
        got += part
except ConnectionResetError:
    pass
print(got.decode(errors="replace").split("\r\n")[0] or "<nothing>")
)PY";
    auto run_as = [&](std::vector<std::string> user) {
        core::Command cmd;
        cmd.program = "setpriv";
        cmd.args = std::move(user);
        for (auto a : {"--", "/usr/bin/python3", "-c"}) cmd.args.emplace_back(a);
        cmd.args.push_back(client);
        cmd.set_env("PORT", std::to_string(relay->port())).set_env("RELAY_PATH", path_of(*relay));
        auto ran = core::run_hidden(cmd, std::chrono::seconds(60));
        EXPECT_TRUE(ran && ran->success()) << (ran ? ran->stderr_data : ran.error().message);
        return ran ? ran->stdout_data : std::string();
    };
    EXPECT_EQ(run_as({"--reuid=65534", "--regid=65534", "--clear-groups"}), "<nothing>\n");
    // The same client as our own user is let in.
    EXPECT_EQ(run_as({"--reuid=0"}), "HTTP/1.1 101 Switching Protocols\n");
}

TEST_F(BrowserDevtools, TheRelayClosesWithEitherTab) {
    open(site.base_url() + "/page", "embed-closing");
    ASSERT_TRUE(toggle_tab_devtools("embed-closing"));
    auto port = devtools_relay_port("embed-closing");
    ASSERT_TRUE(port);
    EXPECT_FALSE(port_refuses(*port));

    // Toggled again: the front-end's tab goes, and the listener with it.
    ASSERT_TRUE(toggle_tab_devtools("embed-closing"));
    EXPECT_FALSE(devtools_front_end("embed-closing"));
    EXPECT_EQ(collect_tabs().tabs.size(), 1u);
    EXPECT_TRUE(eventually([&] { return port_refuses(*port); }));

    // The front-end's tab closed by the person: the tab stays, the relay goes.
    ASSERT_TRUE(toggle_tab_devtools("embed-closing"));
    const auto front_end = devtools_front_end("embed-closing").value_or("");
    port = devtools_relay_port("embed-closing");
    ASSERT_TRUE(port);
    ASSERT_TRUE(close_tab(front_end, true));
    EXPECT_FALSE(devtools_front_end("embed-closing"));
    EXPECT_TRUE(view_alive("embed-closing"));
    EXPECT_TRUE(eventually([&] { return port_refuses(*port); }));

    // The inspected tab closed: its developer tools go with it.
    ASSERT_TRUE(toggle_tab_devtools("embed-closing"));
    port = devtools_relay_port("embed-closing");
    ASSERT_TRUE(port);
    ASSERT_TRUE(close_tab("embed-closing", true));
    EXPECT_TRUE(collect_tabs().tabs.empty());
    EXPECT_TRUE(eventually([&] { return port_refuses(*port); }));

    // A closed tab has none to open.
    auto refused = toggle_tab_devtools("embed-closing");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "此标签页没有活的子 webview: embed-closing");
    auto foreign = toggle_tab_devtools("extbrowser-x");
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().find("extbrowser-x"), std::string::npos);
}

TEST_F(BrowserDevtools, ABrowserThatEndsTakesTheDevtoolsOfItsPagesAlong) {
    own_browser();
    open(site.base_url() + "/again", "embed-crashed");
    ASSERT_TRUE(toggle_tab_devtools("embed-crashed"));
    auto port = devtools_relay_port("embed-crashed");
    ASSERT_TRUE(port);
    auto browser = Routes::instance().pid({RouteKind::Direct});
    ASSERT_TRUE(browser);
    ::kill(*browser, SIGKILL);
    EXPECT_TRUE(eventually([&] {
        auto tabs = collect_tabs().tabs;
        return tabs.size() == 1 && tabs[0].childLabel == "embed-crashed" && tabs[0].dormant;
    }));
    EXPECT_FALSE(devtools_front_end("embed-crashed"));
    EXPECT_TRUE(eventually([&] { return port_refuses(*port); }));
}

}  // namespace
}  // namespace tarnlex::browser

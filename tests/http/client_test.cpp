#include "http/client.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

#include "support/http_stub.h"
#include "support/temp_dir.h"

namespace tarnlex::http {
namespace {

using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsAnyStatus) {
    HttpStub stub([](const StubRequest& r) {
        if (r.target == "/missing") return StubResponse{404, "nope", {}};
        return StubResponse{201, "echo:" + r.method + ":" + r.body, {}};
    });
    Request req;
    req.method = "PUT";
    req.url = stub.base_url() + "/item";
    req.headers = {{"X-Test", "yes"}, {"Content-Type", "text/plain"}};
    req.body = "payload";
    auto res = send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "echo:PUT:payload");
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers["x-test"], "yes");

    req = Request{};
    req.url = stub.base_url() + "/missing";
    res = send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "nope");
}

TEST(HttpClient, HttpsRuleAllowsOnlyLoopbackPlainHttp) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"https://registry.example.com/x", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.1.2.3/x", true},
        {"http://localhost:9/x", true},
        {"http://[::1]:9/x", true},
        {"http://registry.example.com/x", false},
        {"http://127.0.0.1.evil.com/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_https(c.url).has_value(), c.allowed) << c.url;

    Request req;
    req.url = "http://example.invalid/secret?token=abc";
    req.require_https = true;
    auto res = send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::Insecure);
    EXPECT_EQ(res.error().message.find("token"), std::string::npos) << res.error().message;
}

TEST(HttpClient, MessagesNeverCarryQueryOrUserInformation) {
    EXPECT_EQ(redact_url("https://user:pw@host.example:8443/a/b?key=secret#frag"), "https://host.example:8443/a/b");
    EXPECT_EQ(redact_url("http://[::1]:9/x?q=1"), "http://[::1]:9/x");
    EXPECT_EQ(url_host("https://x.ai/cli/install.sh"), "x.ai");

    // A refused connection names the URL without its query.
    Request req;
    req.url = "http://127.0.0.1:1/path?apikey=SECRET";
    req.timeout = std::chrono::milliseconds(5000);
    auto res = send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::Connect);
    EXPECT_EQ(res.error().message.find("SECRET"), std::string::npos) << res.error().message;
    EXPECT_NE(res.error().message.find("http://127.0.0.1:1/path"), std::string::npos);
}

TEST(HttpClient, TotalTimeoutEndsAStalledExchange) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    HttpStub stub([&](const StubRequest&) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return StubResponse{200, "late", {}};
    });
    Request req;
    req.url = stub.base_url() + "/slow";
    req.timeout = std::chrono::milliseconds(200);
    auto res = send(req);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::Timeout);
}

TEST(HttpClient, ProxyGetsCredentialsApartFromTheUrl) {
    // The stub acts as the proxy: a plain-http request through it arrives in absolute form.
    HttpStub proxy([](const StubRequest& r) {
        if (!r.headers.count("proxy-authorization")) return StubResponse{407, "", {{"Proxy-Authenticate", "Basic realm=\"p\""}}};
        return StubResponse{200, r.target + " " + r.headers.at("proxy-authorization"), {}};
    });
    Request req;
    req.url = "http://127.0.0.2:9/via";
    req.proxy = Proxy{proxy.base_url(), "us:er", "p@ss word"};
    auto res = send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    // base64("us:er:p@ss word")
    EXPECT_EQ(res->body, "http://127.0.0.2:9/via Basic dXM6ZXI6cEBzcyB3b3Jk");
}

TEST(HttpClient, DownloadWritesAPrivateFileAndFailsOnErrorStatus) {
    HttpStub stub([](const StubRequest& r) {
        if (r.target == "/moved") return StubResponse{302, "", {{"Location", "/file"}}};
        if (r.target == "/file") return StubResponse{200, "#!/bin/bash\necho hi\n", {}};
        if (r.target == "/away") return StubResponse{302, "", {{"Location", "http://example.com/file?k=1"}}};
        return StubResponse{500, "server error body", {}};
    });
    testing::TempDir dir;
    const auto dest = dir / "script.sh";
    Request req;
    req.url = stub.base_url() + "/moved";
    req.follow_redirects = true;
    req.require_https = true;  // loopback http passes
    auto status = download(req, dest);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(testing::read_file(dest), "#!/bin/bash\necho hi\n");
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An https-only download may not be led off loopback in clear.
    req.url = stub.base_url() + "/away";
    status = download(req, dest);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ErrorKind::Insecure);
    EXPECT_EQ(status.error().message, "只允许 https 地址: http://example.com/file");
    EXPECT_FALSE(std::filesystem::exists(dest));

    req.url = stub.base_url() + "/broken";
    status = download(req, dest);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ErrorKind::HttpStatus);
    EXPECT_EQ(status.error().status, 500);
    EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST(HttpStream, HeadBeforeBodyThenTheBodyAsItComes) {
    HttpStub stub([](const StubRequest& r) {
        return StubResponse{201, "part one|" + r.body, {{"Content-Type", "text/event-stream"}, {"X-Seen", r.method}}};
    });
    Request req;
    req.method = "POST";
    req.url = stub.base_url() + "/chat";
    req.body = std::string(4096, 'x');  // large enough that a client would ask for "100 Continue"
    std::vector<std::string> events;
    StreamHandlers handlers;
    handlers.on_head = [&](long status, const Headers& headers) {
        std::string line = "head " + std::to_string(status);
        for (const auto& [name, value] : headers)
            if (name == "content-type" || name == "x-seen") line += " " + name + "=" + value;
        events.push_back(line);
        return true;
    };
    std::string body;
    handlers.on_body = [&](std::string_view bytes) {
        if (body.empty()) events.push_back("body");
        body.append(bytes);
        return true;
    };
    auto status = stream(req, std::chrono::seconds(30), handlers);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, 201);
    EXPECT_EQ(events, (std::vector<std::string>{"head 201 content-type=text/event-stream x-seen=POST", "body"}));
    EXPECT_EQ(body, "part one|" + req.body);
    EXPECT_FALSE(stub.requests()[0].headers.contains("expect"));
}

TEST(HttpStream, OnlyTheWaitForTheHeadIsBounded) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    HttpStub stub([&](const StubRequest&) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return StubResponse{200, "late", {}};
    });
    Request req;
    req.url = stub.base_url() + "/slow";
    req.timeout = std::chrono::milliseconds(1);  // does not apply to a stream
    bool head_seen = false;
    StreamHandlers handlers{[&](long, const Headers&) { return head_seen = true; }, [](std::string_view) { return true; }};
    auto status = stream(req, std::chrono::milliseconds(200), handlers);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ErrorKind::Timeout);
    EXPECT_FALSE(head_seen);
}

TEST(HttpStream, AHandlerStopsTheExchange) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, std::string(1 << 20, 'y'), {}}; });
    Request req;
    req.url = stub.base_url() + "/big";
    std::size_t got = 0;
    StreamHandlers handlers{[](long, const Headers&) { return true; }, [&](std::string_view bytes) {
                                got += bytes.size();
                                return false;
                            }};
    auto status = stream(req, std::chrono::seconds(30), handlers);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, ErrorKind::Io);
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, std::size_t{1} << 20);
}

TEST(HttpClient, APoolKeepsTheConnectionForTheNextRequest) {
    HttpStub stub([](const StubRequest& r) { return StubResponse{200, r.target, {}}; });
    auto pool = std::make_shared<ConnectionPool>();
    for (int i = 0; i < 3; ++i) {
        Request req;
        req.url = stub.base_url() + "/n" + std::to_string(i);
        req.connections = pool;
        ASSERT_TRUE(send(req));
    }
    Request alone;
    alone.url = stub.base_url() + "/alone";
    ASSERT_TRUE(send(alone));
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].connection, seen[1].connection);
    EXPECT_EQ(seen[1].connection, seen[2].connection);
    EXPECT_NE(seen[3].connection, seen[2].connection);
}

}  // namespace
}  // namespace tarnlex::http

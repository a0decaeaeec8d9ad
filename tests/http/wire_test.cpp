// The hand-made wire text of a whole message must be the bytes Beast's serializer writes.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

#include "http/wire.h"

namespace tarnlex::http {
namespace {

namespace bhttp = boost::beast::http;

// Streaming a message runs Beast's own serializer, so this text is the reference each test
// compares wire::text with.
template <bool isRequest>
std::string serialized(const bhttp::message<isRequest, bhttp::string_body>& message) {
    std::ostringstream out;
    out << message;
    return out.str();
}

TEST(WireText, RepliesReadAsBeastWritesThem) {
    struct Case {
        unsigned status;
        unsigned version;
        bool keep_alive;
        std::string reason;  // empty: the status's own
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    const std::vector<Case> cases = {
        {200, 11, true, "", {{"content-type", "application/json"}}, R"({"ok":true,"data":{"projects":[]}})"},
        {401, 11, false, "", {{"content-type", "text/plain; charset=utf-8"}, {"X-Custom", "a, b"}}, "无效 token"},
        {405, 10, true, "", {{"allow", "POST"}}, "Method Not Allowed"},
        {299, 11, true, "", {}, ""},
        {599, 10, false, "Odd Reason", {{"Content-Type", "x"}, {"content-type", "y"}}, std::string(70'000, 'b')},
    };
    for (const auto& c : cases) {
        bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(c.status), c.version};
        if (!c.reason.empty()) message.reason(c.reason);
        // insert adds a field beside one of the same name, where set would replace it. The 599
        // case relies on that: its two content-type fields differ only in letter case and both
        // must be written.
        for (const auto& [name, value] : c.headers) message.insert(name, value);
        message.body() = c.body;
        // What this writes depends on the version already set: 1.1 needs a Connection field only
        // to close, 1.0 only to stay open. The 401 case therefore gets "close" and the 405 case
        // "keep-alive".
        message.keep_alive(c.keep_alive);
        // Must follow the body, since Content-Length is taken from it: 70000 for the last case.
        message.prepare_payload();
        EXPECT_EQ(wire::text(message), serialized(message)) << c.status;
    }
}

TEST(WireText, RequestsReadAsBeastWritesThem) {
    bhttp::request<bhttp::string_body> post{bhttp::verb::post, "/mcp-rpc", 11};
    post.set(bhttp::field::host, "127.0.0.1:47800");
    post.set("Content-Type", "application/json");
    post.set("Authorization", "Bearer token");
    post.body() = R"({"tool":"recent_projects","args":{}})";
    post.prepare_payload();
    EXPECT_EQ(wire::text(post), serialized(post));

    bhttp::request<bhttp::string_body> hello{bhttp::verb::get, "/mcp-rpc/hello?x=1", 10};
    hello.set("X-Challenge", "abc");
    // A GET with an empty body gets no Content-Length here, unlike the POST above.
    hello.prepare_payload();
    EXPECT_EQ(wire::text(hello), serialized(hello));
}

}  // namespace
}  // namespace tarnlex::http

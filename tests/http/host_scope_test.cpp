// Hosts read the way resolvers and Chromium read them, and the client's address rules against a
// loopback server that is named only in disguise: no spelling of this machine gets a request in.
#include "http/host_scope.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/client.h"
#include "support/http_stub.h"

namespace tarnlex::http {
namespace {

using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

const char* name_of(HostScope s) {
    switch (s) {
        case HostScope::Public: return "public";
        case HostScope::Loopback: return "loopback";
        case HostScope::Unspecified: return "unspecified";
        case HostScope::Private: return "private";
    }
    return "?";
}

TEST(HostScope, EverySpellingOfAnAddressIsReadAsTheResolverReadsIt) {
    struct Case {
        std::string host;
        std::optional<std::string> address;
        HostScope scope;
    };
    const auto L = HostScope::Loopback, U = HostScope::Unspecified, P = HostScope::Private, W = HostScope::Public;
    const std::vector<Case> cases = {
        // IPv4 in the forms inet_aton takes.
        {"127.0.0.1", "127.0.0.1", L},
        {"2130706433", "127.0.0.1", L},
        {"0x7f000001", "127.0.0.1", L},
        {"0X7F000001", "127.0.0.1", L},
        {"0177.0.0.1", "127.0.0.1", L},
        {"0177.0.0.01", "127.0.0.1", L},
        {"127.1", "127.0.0.1", L},
        {"127.0.1", "127.0.0.1", L},
        {"0x7f.1", "127.0.0.1", L},
        {"127.0.0.1.", "127.0.0.1", L},
        {" 127.0.0.2 ", "127.0.0.2", L},
        {"017700000001", "127.0.0.1", L},
        {"0", "0.0.0.0", U},
        {"0.0.0.0", "0.0.0.0", U},
        {"0x0", "0.0.0.0", U},
        {"167772161", "10.0.0.1", P},
        {"0xa.0.0.1", "10.0.0.1", P},
        {"10.1.2", "10.1.0.2", P},
        {"0300.0250.1.1", "192.168.1.1", P},
        {"3232235777", "192.168.1.1", P},
        {"172.16.0.1", "172.16.0.1", P},
        {"172.31.255.255", "172.31.255.255", P},
        {"169.254.169.254", "169.254.169.254", P},
        {"100.64.0.1", "100.64.0.1", P},
        {"192.0.0.8", "192.0.0.8", P},
        {"198.18.0.1", "198.18.0.1", P},
        {"0.1.2.3", "0.1.2.3", P},
        {"224.0.0.1", "224.0.0.1", P},
        {"255.255.255.255", "255.255.255.255", P},
        {"172.15.0.1", "172.15.0.1", W},
        {"172.32.0.1", "172.32.0.1", W},
        {"100.128.0.1", "100.128.0.1", W},
        {"8.8.8.8", "8.8.8.8", W},
        {"134744072", "8.8.8.8", W},
        // The documentation ranges are public: tests stand in for the Internet with them.
        {"192.0.2.1", "192.0.2.1", W},
        {"198.51.100.7", "198.51.100.7", W},
        {"203.0.113.9", "203.0.113.9", W},
        // Not addresses: names.
        {"4294967296", std::nullopt, W},
        {"256.0.0.1", std::nullopt, W},
        {"1.2.3.4.5", std::nullopt, W},
        {"10.1.2.300", std::nullopt, W},
        {"08.0.0.1", std::nullopt, W},
        {"0x7g.0.0.1", std::nullopt, W},
        {"127.0.0.1..", std::nullopt, W},
        {"10.example.com", std::nullopt, W},
        {"127.0.0.1.nip.io", std::nullopt, W},
        // IPv6: brackets, zone ids, and IPv4 addresses inside.
        {"::1", "::1", L},
        {"[::1]", "::1", L},
        {"[0:0:0:0:0:0:0:1]", "::1", L},
        {"[::1%lo]", "::1", L},
        {"::", "::", U},
        {"[::]", "::", U},
        {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1", L},
        {"[::FFFF:7F00:1]", "::ffff:127.0.0.1", L},
        {"::ffff:0.0.0.0", "::ffff:0.0.0.0", U},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1", P},
        {"::ffff:8.8.8.8", "::ffff:8.8.8.8", W},
        {"::127.0.0.1", "::127.0.0.1", L},
        {"::8.8.8.8", "::8.8.8.8", P},
        {"64:ff9b::7f00:1", "64:ff9b::7f00:1", L},
        {"64:ff9b::a00:1", "64:ff9b::a00:1", P},
        {"64:ff9b::808:808", "64:ff9b::808:808", W},
        {"64:ff9b:1::1", "64:ff9b:1::1", P},
        {"2002:7f00:1::", "2002:7f00:1::", P},
        {"2002:c0a8:101::1", "2002:c0a8:101::1", P},
        {"2002:808:808::1", "2002:808:808::1", W},
        {"[fe80::1%eth0]", "fe80::1", P},
        {"[fe80::1%25eth0]", "fe80::1", P},
        {"fec0::1", "fec0::1", P},
        {"fd00::1", "fd00::1", P},
        {"fc00::1", "fc00::1", P},
        {"ff02::1", "ff02::1", P},
        {"100::1", "100::1", P},
        {"2001:4860:4860::8888", "2001:4860:4860::8888", W},
        {"[::1", std::nullopt, W},
        // Names: the local ones by their suffix, any case, one trailing dot.
        {"localhost", std::nullopt, L},
        {"LOCALHOST", std::nullopt, L},
        {"localhost.", std::nullopt, L},
        {"app.localhost", std::nullopt, L},
        {"App.LocalHost.", std::nullopt, L},
        {"printer.local", std::nullopt, P},
        {"db.internal.", std::nullopt, P},
        {"nas.home.arpa", std::nullopt, P},
        {"localhost.evil.example", std::nullopt, W},
        {"notlocalhost", std::nullopt, W},
        {"example.com", std::nullopt, W},
        {"", std::nullopt, W},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_address(c.host), c.address) << c.host;
        EXPECT_STREQ(name_of(host_scope(c.host)), name_of(c.scope)) << c.host;
    }
    // address_scope judges numeric text; anything else is refused as not public.
    EXPECT_EQ(address_scope("127.0.0.1"), HostScope::Loopback);
    EXPECT_EQ(address_scope("::ffff:192.168.0.1"), HostScope::Private);
    EXPECT_EQ(address_scope("198.51.100.7"), HostScope::Public);
    for (std::string text : {"", "localhost", "example.com", "unknown address"})
        EXPECT_EQ(address_scope(text), HostScope::Private) << text;
    // Addresses resolve to themselves, in canonical form; the resolver answers for names.
    EXPECT_EQ(resolve_host("0x7f000001"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(resolve_host("::ffff:7f00:1"), std::vector<std::string>{"::ffff:127.0.0.1"});
}

// Spellings of this machine that reach the loopback stub when nothing stops them.
std::vector<std::string> disguised_urls(unsigned short port) {
    std::vector<std::string> out;
    for (std::string host : {"2130706433", "0x7f000001", "0177.0.0.1", "127.1", "0x7f.1", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "0",
                             "0.0.0.0", "localhost", "LOCALHOST"})
        out.push_back(fmt::format("http://{}:{}/secret", host, port));
    return out;
}

TEST(HttpAddressRules, APublicOnlyRequestReachesNoSpellingOfThisMachine) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, "inside", {}}; });
    std::size_t seen = 0;
    for (const auto& url : disguised_urls(stub.port())) {
        // The spelling does lead to the stub...
        Request open;
        open.url = url;
        auto reached = send(open);
        ASSERT_TRUE(reached) << url << ": " << reached.error().message;
        EXPECT_EQ(reached->body, "inside") << url;
        ASSERT_EQ(stub.requests().size(), ++seen) << url;
        // ...and a request for public addresses only never gets there.
        Request guarded = open;
        guarded.public_addresses_only = true;
        auto refused = send(guarded);
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error().kind, ErrorKind::Forbidden) << url << ": " << refused.error().message;
        EXPECT_EQ(stub.requests().size(), seen) << url;
    }
}

TEST(HttpAddressRules, PlainHttpGoesOnlyToALoopbackAddressWhateverTheSpelling) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, "inside", {}}; });
    // Loopback in any spelling may be reached in clear.
    for (std::string host : {"127.0.0.1", "127.1", "2130706433", "[::ffff:127.0.0.1]", "localhost", "LOCALHOST"}) {
        Request req;
        req.url = fmt::format("http://{}:{}/x", host, stub.port());
        req.require_https = true;
        auto res = send(req);
        ASSERT_TRUE(res) << host << ": " << res.error().message;
        EXPECT_EQ(res->body, "inside") << host;
    }
    const auto reached = stub.requests().size();
    // 0.0.0.0 reaches this machine too, but is no loopback address: refused before a byte is sent,
    // as a host and as the proxy a plain-http request would go through.
    Request any;
    any.url = fmt::format("http://0.0.0.0:{}/x", stub.port());
    any.require_https = true;
    auto refused = send(any);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Insecure) << refused.error().message;
    Request proxied;
    proxied.url = "http://localhost:9/x";
    proxied.require_https = true;
    proxied.proxy = Proxy{fmt::format("http://0.0.0.0:{}", stub.port()), "", ""};
    refused = send(proxied);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Insecure) << refused.error().message;
    EXPECT_EQ(stub.requests().size(), reached);
}

}  // namespace
}  // namespace tarnlex::http

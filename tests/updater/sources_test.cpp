// The source list of a kept update, labels, the texts of failed requests, and the probe's
// classification against a loopback range server.
#include <gtest/gtest.h>

#include "support/range_server.h"
#include "updater/release.h"
#include "updater/sources.h"

namespace tarnlex::updater {
namespace {

using testing::RangeRequest;
using testing::RangeScript;
using testing::RangeServer;

// Stores an update as if a check had found it and returns its rid, which the caller has to
// release.
std::uint32_t keep_manifest(const std::string& url, const std::string& target, nlohmann::json manifest) {
    UpdateRecord r;
    r.version = "9.0.0";
    r.target = target;
    r.download_url = url;
    r.signature = "sig";
    r.raw_manifest = std::move(manifest);
    return keep_record(std::move(r));
}

TEST(UpdateSources, MirrorsFromTheEntryServingTheUrlOrTheTarget) {
    const std::string url = "https://a.example/p.deb";
    struct Case {
        const char* name;
        nlohmann::json manifest;
        std::vector<std::string> mirrors;
    } cases[] = {
        {"no mirrors", {{"platforms", {{"linux-x86_64", {{"url", url}}}}}}, {}},
        {"repeats dropped, first place kept",
         {{"platforms", {{"linux-x86_64", {{"url", url}}}}},
          {"mirrors", {{"linux-x86_64", {"https://m1/p", url, "https://m2/p", "https://m1/p"}}}}},
         {"https://m1/p", "https://m2/p"}},
        {"no entry serves the url: the target's mirrors",
         {{"platforms", {{"linux-x86_64", {{"url", "https://other/p"}}}}}, {"mirrors", {{"linux-x86_64", {"https://t/p"}}}}},
         {"https://t/p"}},
        {"first entry in key order without mirrors: the second's",
         {{"platforms", {{"a-key", {{"url", url}}}, {"b-key", {{"url", url}}}}}, {"mirrors", {{"b-key", {"https://b/p"}}}}},
         {"https://b/p"}},
        {"non-text elements skipped",
         {{"platforms", {{"linux-x86_64", {{"url", url}}}}}, {"mirrors", {{"linux-x86_64", {1, {{"x", 1}}, "https://m/p", nullptr}}}}},
         {"https://m/p"}},
        {"malformed mirrors", {{"platforms", 3}, {"mirrors", "x"}}, {}},
    };
    for (const auto& c : cases) {
        const auto rid = keep_manifest(url, "linux-x86_64", c.manifest);
        // Even the malformed manifest must succeed here: bad mirror data gives an empty list and
        // does not block the main URL.
        auto info = list_sources(rid);
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->url, url) << c.name;
        EXPECT_EQ(info->mirrors, c.mirrors) << c.name;
        auto sources = build_sources(*info);
        // The main URL adds one to the mirrors. Indices run from 0 without gaps, so a source can
        // be named by its position.
        ASSERT_EQ(sources.size(), c.mirrors.size() + 1) << c.name;
        for (std::size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(sources[i].index, i) << c.name;
        release_record(rid);
    }
}

TEST(UpdateSources, ReleasedRidIsNamed) {
    const auto rid = keep_manifest("https://a/p", "t", nlohmann::json::object());
    ASSERT_TRUE(release_record(rid));
    auto info = list_sources(rid);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "拿不到更新信息（rid=" + std::to_string(rid) + "，可能已被释放）：resource id invalid");
}

TEST(UpdateSources, Labels) {
    // The host decides the label. A URL without a scheme or with an empty host is unknown, and an
    // unlisted host is shown as written, including a port or a user part.
    const std::pair<const char*, const char*> cases[] = {
        {"no-scheme/p", "未知源"},
        {"https:///p", "未知源"},
        {"https://pub-123.r2.dev/tarnlex/p", "R2 CDN"},
        {"https://acc.r2.cloudflarestorage.com/b/p", "R2 CDN"},
        {"https://raw.githubusercontent.com/o/r/p", "GitHub"},
        {"https://github.com/o/r/releases/p", "GitHub"},
        {"https://gitee.com/o/r/p", "Gitee"},
        {"http://127.0.0.1:8080/p", "127.0.0.1:8080"},
        {"https://user@mirror.example/p", "user@mirror.example"},
    };
    for (auto [url, label] : cases) EXPECT_EQ(source_label(url), label) << url;
}

TEST(UpdateSources, ExcerptsAndReasons) {
    const std::string long_line(150, 'x');
    // The excerpt is the first line with content, trimmed and cut to 100 characters, and HTML
    // gives nothing. A bracketed prefix goes only when a blank follows it. The invalid byte FF
    // becomes U+FFFD, and controls are removed while their printable remains stay.
    const std::pair<std::string, std::string> excerpts[] = {
        {"", ""},
        {"\n  \n<html><body>nope</body></html>", ""},
        {"\n {\"error\":\"busy\"} \nmore", "{\"error\":\"busy\"}"},
        {"[session-42] quota exceeded", "quota exceeded"},
        {"[session-42]no space", "[session-42]no space"},
        {long_line, std::string(100, 'x')},
        {std::string("bad \xff byte"), "bad \xEF\xBF\xBD byte"},
        {"\x1b[2J\x1b]0;pwned\x07" "busy\xc2\x9b" "31m", "[2J]0;pwnedbusy31m"},
    };
    for (const auto& [body, excerpt] : excerpts) EXPECT_EQ(body_excerpt(body), excerpt) << body;
    // Without an excerpt the message ends with the status code; the later two cases append the
    // server's words after a colon.
    EXPECT_EQ(status_reason(403, ""), "该源拒绝匿名下载（HTTP 403）");
    EXPECT_EQ(status_reason(410, "gone"), "该源上没有这个版本的安装包（可能已被清理）：gone");
    EXPECT_EQ(status_reason(503, "x"), "下载源返回 HTTP 503：x");
    // "inner" is left out because the text before it already contains it, and the empty entry adds
    // no separator.
    EXPECT_EQ(error_chain_text({"outer: inner", "inner", "", "root"}), "outer: inner: root");
}

TEST(UpdateSources, ProbeClassification) {
    auto data = std::make_shared<const std::string>(4096, 'p');
    RangeServer server([&](const RangeRequest& r) {
        RangeScript s;
        if (r.path == "/206") return testing::serve_data(data, r);
        if (r.path == "/200") return testing::serve_data(data, r, true);
        s.body = std::make_shared<const std::string>(
            r.path == "/404" ? "<!doctype html><html>gone</html>" : r.path == "/503" ? "{\"message\":\"" + std::string(120, 'm') + "\"}\n" : "");
        // Paths other than the ones handled above get 401 with an empty body, so "/401" needs no
        // branch of its own.
        s.status = r.path == "/404" ? 404 : r.path == "/503" ? 503 : 401;
        return s;
    });
    // The last source points at loopback port 1, where no server is expected, so the connection
    // itself fails and there is no HTTP status to judge.
    std::vector<UpdateSource> sources = {{0, "a", server.url("/206")}, {1, "b", server.url("/200")},
                                         {2, "c", server.url("/404")}, {3, "d", server.url("/503")},
                                         {4, "e", server.url("/401")}, {5, "f", "http://127.0.0.1:1/none"}};
    auto probes = probe_sources(sources);
    ASSERT_EQ(probes.size(), sources.size());
    // Results come back in the order of the sources, so a caller may match them by position as
    // well as by index.
    for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i].index, i);
    EXPECT_EQ(probes[0].available, true);
    EXPECT_FALSE(probes[0].reason);
    EXPECT_EQ(probes[1].available, true);
    EXPECT_EQ(probes[2].available, false);
    EXPECT_EQ(probes[2].reason, "该源上没有这个版本的安装包（可能已被清理）");
    // `available` has three states. 404 and 401 are clear refusals and give false, while 503 and a
    // failed connection leave it unset, because the source may still work later.
    EXPECT_FALSE(probes[3].available.has_value());
    // The opening `{"message":"` takes 12 of the 100 characters, which leaves 88 of the 120
    // letters.
    EXPECT_EQ(probes[3].reason, "下载源返回 HTTP 503：{\"message\":\"" + std::string(88, 'm'));
    EXPECT_EQ(probes[4].available, false);
    EXPECT_EQ(probes[4].reason, "该源拒绝匿名下载（HTTP 401）");
    EXPECT_FALSE(probes[5].available.has_value());
    EXPECT_TRUE(probes[5].reason->starts_with("连接失败："));
    // Each probe asks for the first byte only, so checking a source does not fetch the package.
    // The unreachable source never appears in this list.
    for (const auto& r : server.requests()) EXPECT_EQ(r.range, "bytes=0-0");
    // Comparing the dumped text also fixes the key order, and an unset `available` must be written
    // as null, not left out.
    EXPECT_EQ(to_json(probes[3]).dump(), nlohmann::ordered_json({{"index", 3}, {"available", nullptr}, {"reason", *probes[3].reason}}).dump());
}

}  // namespace
}  // namespace tarnlex::updater

// Link previews against a loopback stub: meta precedence by document order, entities, cuts,
// one refresh followed, schemes refused, the 8 MiB stop, charsets, error pages; the card's picture
// as a data URL, refused when its bytes, its type or its size do not do.
#include <gtest/gtest.h>

#include "files/limits.h"
#include "files/preview_image.h"
#include "files/url_preview.h"
#include "support/http_stub.h"

namespace tarnlex::files {
namespace {

using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;

// The stub server listens on a loopback address, which fetches refuse by default, so the tests
// that need an answer pass these options.
const PreviewOptions kLoopback{.allow_private_addresses = true};

TEST(UrlPreview, MetadataByDocumentOrderWithEntitiesAndCuts) {
    // The page sets several sources against each other. The twitter and og titles both beat the
    // title element, and the one that comes first in the document wins. The empty og:description
    // is passed over for the plain one. Tag and attribute names appear in mixed case, and
    // attributes in either order.
    const std::string html = R"(<html><head><title>Plain &amp;amp; title</title>
<meta name="twitter:title" content="  Twitter   first ">
<META CONTENT="OG title" PROPERTY="OG:Title">
<meta property="og:description" content="">
<meta name="description" content='Desc &lt;b&gt; &#39;q&#39;'>
<meta property="og:image" content="/img/card.png">
<meta property="og:site_name" content=)" + std::string(120, 's') + R"(>
<link rel="apple-touch-icon" href=" /touch.png ">
<link rel="icon" href="/favicon.svg">
</head></html>)";
    auto p = extract_metadata(html, "https://example.test/a/b/page.html?x=1");
    EXPECT_EQ(p.title, "Twitter first");
    EXPECT_EQ(p.description, "Desc <b> 'q'");
    // A path starting with a slash is resolved against the host, so the page's own folders and its
    // query do not appear in it.
    EXPECT_EQ(p.image, "https://example.test/img/card.png");
    // The first icon link in the document is used, with the blanks around its address removed.
    EXPECT_EQ(p.favicon, "https://example.test/touch.png");
    // The site name is cut at 100 characters and the ellipsis is added on top of that; titles are
    // cut at 200 in the same way.
    EXPECT_EQ(p.site_name, std::string(100, 's') + "…");
    EXPECT_TRUE(to_json(p).dump().starts_with(R"({"url":"https://example.test/a/b/page.html?x=1","title":"Twitter first",)"));

    // An empty og:title counts as absent, so the title element is used. With no icon link the
    // favicon falls back to /favicon.ico at the root of the host, not beside the page.
    auto bare = extract_metadata("<title>" + std::string(250, 'x') + "</title><meta property=og:title content=''>",
                                 "http://h.test/deep/path");
    EXPECT_EQ(bare.title, std::string(200, 'x') + "…");
    EXPECT_EQ(bare.favicon, "http://h.test/favicon.ico");
    EXPECT_EQ(bare.description, std::nullopt);
    EXPECT_EQ(extract_metadata(R"(<meta property="og:image" content="data:image/png;base64,AA">)", "http://h.test/").image,
              "data:image/png;base64,AA");
    // Decoding reaches through a double escape: "&amp;lt;" becomes "&lt;" and then "<". Runs of
    // white space shrink to one space, and the non-breaking space at the end is trimmed.
    EXPECT_EQ(decode_entities("&amp;lt; a \n\t b&nbsp;"), "< a b");
}

TEST(UrlPreview, FetchesFollowOneRefreshAndReadCharsets) {
    HttpStub stub([](const StubRequest& r) -> StubResponse {
        if (r.target == "/refresh")
            return {200, R"(<meta http-equiv="Refresh" content="0; URL='/target'">)", {{"Content-Type", "text/html"}}};
        if (r.target == "/target") return {200, "<title>Arrived</title>", {}};
        if (r.target == "/to-file") return {200, R"(<meta http-equiv="refresh" content="0;url=file:///etc/passwd">)", {}};
        if (r.target == "/self") return {200, R"(<meta http-equiv="refresh" content="0;url=/self">)", {}};
        if (r.target == "/gbk")
            return {200, "<title>\xD6\xD0\xCE\xC4</title>", {{"Content-Type", "text/html; charset=GBK"}}};
        if (r.target == "/missing") return {404, "<title>Not here</title>", {}};
        if (r.target == "/redirect") return {302, "", {{"Location", "/target"}}};
        return {200, "", {}};
    });
    const std::string base = stub.base_url();
    // Blanks around the address are dropped before it is fetched.
    auto refreshed = fetch_url_preview("  " + base + "/refresh  ", kLoopback);
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->title, "Arrived");
    // The preview carries the address finally reached, both after a refresh in the page and after
    // an HTTP redirect.
    EXPECT_EQ(refreshed->url, base + "/target");
    // The four bytes of the title are two GBK characters; they are converted to UTF-8 by the
    // charset in the Content-Type header.
    EXPECT_EQ(fetch_url_preview(base + "/gbk", kLoopback)->title, "中文");
    // An error status does not fail the preview: the page sent with the 404 is read like any
    // other.
    EXPECT_EQ(fetch_url_preview(base + "/missing", kLoopback)->title, "Not here");
    EXPECT_EQ(fetch_url_preview(base + "/redirect", kLoopback)->url, base + "/target");
    // A refresh to another scheme, or to the page itself, is not followed.
    const auto before = stub.requests().size();
    EXPECT_EQ(fetch_url_preview(base + "/to-file", kLoopback)->title, std::nullopt);
    EXPECT_EQ(fetch_url_preview(base + "/self", kLoopback)->title, std::nullopt);
    // One request for each of the two pages, so neither refresh caused a second one.
    EXPECT_EQ(stub.requests().size(), before + 2);
    const auto sent = stub.requests().front();
    EXPECT_EQ(sent.headers.at("accept-language"), "zh-CN,zh;q=0.9,en;q=0.8");
    EXPECT_TRUE(sent.headers.at("user-agent").starts_with("Mozilla/5.0"));
}

TEST(UrlPreview, RefusesOtherSchemesPrivateAddressesAndLargePages) {
    HttpStub stub([](const StubRequest& r) -> StubResponse {
        // 9 MiB sent in chunks, with no length announced up front, so the limit has to act on the
        // bytes as they arrive.
        if (r.target == "/chunked") return {200, std::string(9 * 1024 * 1024, 'a'), {{"Transfer-Encoding", "chunked"}}};
        // 9000000 bytes is a little above the 8 MiB limit of 8388608.
        return {200, std::string(9000000, 'a'), {}};
    });
    for (std::string url : {"HTTP://example.test/", "file:///etc/passwd", "ftp://h/", "javascript:alert(1)"})
        EXPECT_EQ(fetch_url_preview(url, kLoopback).error(), "仅支持 http/https 链接") << url;
    EXPECT_EQ(fetch_url_preview(stub.base_url() + "/declared", kLoopback).error(), "页面过大，已跳过预览");
    EXPECT_EQ(fetch_url_preview(stub.base_url() + "/chunked", kLoopback).error(), "页面过大，已跳过预览");
    // Without the loopback allowance, the core never reaches an address inside the network.
    auto refused = fetch_url_preview(stub.base_url() + "/x");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("请求失败: 拒绝访问内部网络地址 127.0.0.1")) << refused.error();
    // The two requests are the large pages; the refused address was never contacted.
    EXPECT_EQ(stub.requests().size(), 2u);
}

// The length is given because the data contains zero bytes, at the first of which a plain C string
// would end. The 16 bytes are the 8-byte PNG signature, a 4-byte length and the chunk name IHDR.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A picture must pass on two counts, its declared type and its leading bytes. The lying.png case
// has the right type with the wrong bytes, the page case the right bytes with the wrong type, and
// both are refused with the declared type in the message.
TEST(PreviewImage, RasterPicturesBecomeDataUrlsAndEverythingElseIsRefused) {
    HttpStub stub([](const StubRequest& r) -> StubResponse {
        if (r.target == "/card.png") return {200, kPng, {{"Content-Type", "image/png"}}};
        if (r.target == "/moved") return {302, "", {{"Location", "/card.png"}}};
        // The type is lowered and its parameters are cut off, so the data URL begins with plain
        // "image/gif".
        if (r.target == "/card.gif") return {200, "GIF89a....", {{"Content-Type", "IMAGE/GIF; charset=binary"}}};
        if (r.target == "/lying.png") return {200, "<html>not a picture</html>", {{"Content-Type", "image/png"}}};
        if (r.target == "/logo.svg") return {200, "<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>", {{"Content-Type", "image/svg+xml"}}};
        if (r.target == "/page") return {200, kPng, {{"Content-Type", "text/html"}}};
        // The signature comes on top of a full allowance, which makes the body 16 bytes larger
        // than the limit while its type and first bytes are still good.
        if (r.target == "/huge.png") return {200, kPng + std::string(limits::kPreviewImageMaxBytes, 'x'), {{"Content-Type", "image/png"}}};
        return {404, "gone", {{"Content-Type", "text/plain"}}};
    });
    const std::string base = stub.base_url();
    // The base64 form of the 16 bytes in kPng. The same text also serves as an input below, since
    // a data URL of an accepted type is returned unchanged.
    const std::string png_url = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==";
    struct Case {
        std::string url;
        std::optional<std::string> data_url;  // none: refused with this text
        // Compared only when data_url is none; the accepted cases leave it empty.
        std::string refusal;
    } cases[] = {
        {base + "/card.png", png_url, ""},
        {base + "/moved", png_url, ""},
        {base + "/card.gif", "data:image/gif;base64,R0lGODlhLi4uLg==", ""},
        {png_url, png_url, ""},
        {base + "/lying.png", std::nullopt, "不是可显示的图片: image/png"},
        {base + "/logo.svg", std::nullopt, "不是可显示的图片: image/svg+xml"},
        {"data:image/svg+xml;base64,PHN2Zz4=", std::nullopt, "不是可显示的图片: image/svg+xml;base64"},
        {base + "/page", std::nullopt, "不是可显示的图片: text/html"},
        {base + "/missing.png", std::nullopt, "读取图片失败: HTTP 404"},
        {base + "/huge.png", std::nullopt, "图片过大，已跳过"},
        {"file:///etc/passwd", std::nullopt, "图片只从 http/https 地址读取"},
    };
    for (const auto& c : cases) {
        // Adds the address to any failure message in this round, which the checks themselves do
        // not print.
        SCOPED_TRACE(c.url);
        auto got = fetch_preview_image(c.url, kLoopback);
        if (c.data_url) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.data_url);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.refusal);
        }
    }
    // Without the loopback allowance the core never reaches an address inside the network.
    const auto before = stub.requests().size();
    auto inside = fetch_preview_image(base + "/card.png");
    ASSERT_FALSE(inside);
    EXPECT_TRUE(inside.error().starts_with("读取图片失败: ")) << inside.error();
    // An unchanged count shows that the refusal came before any request was sent.
    EXPECT_EQ(stub.requests().size(), before);
}

}  // namespace
}  // namespace tarnlex::files

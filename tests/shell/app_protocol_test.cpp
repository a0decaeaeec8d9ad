// The packed front-end table and how page requests become its keys.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "shell/app_protocol.h"
#include "shell/embedded_assets.h"

using namespace tarnlex;
using shell::EmbeddedAssets;
using shell::StoredFile;

namespace {

// Gives a body the form in which the table stores it, so that a lookup in these tests goes through
// the same decoding as one in the packed front end.
std::string brotli(const std::string& in) {
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
    // The size goes in as the room in the buffer and comes back as the number of bytes written.
    // The resize at the end depends on that: without it the zero padding would become part of the
    // stored file.
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                          reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// A small table shaped like the real one, sorted by key.
struct Fixture {
    // The order is by byte value, so the capital M comes before the small b and the Chinese name,
    // which starts with 0xE4, comes after all ASCII names. A new key goes in at its sorted place,
    // and its text goes into plain at the same index.
    std::vector<std::string> keys{"/assets/MainApp-a1b2c3d4.js", "/assets/broken.css", "/assets/logo.png",
                                  "/docs/index.html", "/guide.html", "/index.html", "/中文.txt"};
    std::vector<std::string> data;
    std::vector<StoredFile> files;
    std::vector<std::string_view> hashes{"'sha256-x'"};
    Fixture() {
        const std::string png("\x89PNG\r\n\x1a\n....", 12);
        std::vector<std::string> plain{"console.log(1)", "", png, "<p>docs</p>", "<p>guide</p>", "<p>index</p>", "文本"};
        // The entry for broken.css skips the encoder. Its key is found but its bytes cannot be
        // decoded, which is a different miss from an unknown key. The whole of data is filled
        // before files is built, since a growing vector moves its strings and a view taken earlier
        // could dangle.
        for (std::size_t i = 0; i < keys.size(); ++i) data.push_back(keys[i] == "/assets/broken.css" ? "not brotli" : brotli(plain[i]));
        for (std::size_t i = 0; i < keys.size(); ++i) files.push_back({keys[i], data[i]});
    }
    // Both tests that use this hold the fixture in a local declared before the assets, so the keys
    // and bytes outlive them.
    EmbeddedAssets assets() const { return EmbeddedAssets({files, hashes}); }
};

TEST(EmbeddedAssets, ExactKeyLookupAndDecoding) {
    Fixture f;
    auto assets = f.assets();
    EXPECT_EQ(assets.get("/index.html"), "<p>index</p>");
    EXPECT_EQ(assets.get("/INDEX.HTML"), std::nullopt);       // case matters
    EXPECT_EQ(assets.get("index.html"), std::nullopt);        // keys start with "/"
    EXPECT_EQ(assets.get("/assets/broken.css"), std::nullopt); // undecodable bytes answer nothing
    // The listing counts the stored entries without regard to decoding, so broken.css is among the
    // seven although get answers nothing for it.
    EXPECT_EQ(assets.iter().size(), 7u);
    EXPECT_EQ(assets.csp_hashes("/index.html"), std::vector<std::string>{"'sha256-x'"});
}

TEST(EmbeddedAssets, PackedFrontEndHoldsTheFirstPage) {
    EmbeddedAssets assets(shell::frontend_table());
    auto index = assets.get("/index.html");
    ASSERT_TRUE(index);
    EXPECT_NE(index->find("<title>Tarnlex</title>"), std::string::npos);
    // A packed file whose bytes do not decode answers nothing, so this loop finds a damaged entry
    // anywhere in the table and prints its key.
    for (auto& file : assets.iter()) EXPECT_TRUE(assets.get(file.key)) << file.key;
    // One hash per script, in the content-security-policy form.
    auto hashes = assets.csp_hashes("/index.html");
    ASSERT_FALSE(hashes.empty());
    // A SHA-256 digest has 32 bytes, which is 44 characters in base64. With the 7 of "sha256-" and
    // the two quotes that makes 53.
    for (auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(AppProtocol, PathToKey) {
    struct Case {
        std::string uri, path, key;
    };
    // The path loses one leading slash, the query and a trailing slash, and is percent-decoded; an
    // invalid byte such as %FF becomes U+FFFD. The key then turns backslashes into slashes and
    // drops empty and "." parts, so "/a/./b\c" becomes "/a/b/c", while ".." stays.
    for (const Case& c : std::vector<Case>{
             {"/", "index.html", "/index.html"},
             {"", "index.html", "/index.html"},
             {"/settings", "settings", "/settings"},
             {"/assets/app.js?v=3", "assets/app.js", "/assets/app.js"},
             {"/docs/", "docs", "/docs"},
             {"//a/./b\\c", "/a/./b\\c", "/a/b/c"},
             {"/../../etc/passwd", "../../etc/passwd", "/../../etc/passwd"},
             {"/%2e%2e%2fetc%2fpasswd", "../etc/passwd", "/../etc/passwd"},
             {"/%E4%B8%AD%E6%96%87.txt", "中文.txt", "/中文.txt"},
             {"/bad%FF", "bad\xEF\xBF\xBD", "/bad\xEF\xBF\xBD"},
             {"/INDEX.HTML", "INDEX.HTML", "/INDEX.HTML"},
         }) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(shell::request_path(c.uri), c.path);
        // The key is made from the expected path, not from the result above, so each step fails on
        // its own.
        EXPECT_EQ(shell::asset_key(c.path), c.key);
    }
}

TEST(AppProtocol, FallbacksEndOnTheIndexPage) {
    Fixture f;
    auto assets = f.assets();
    struct Case {
        std::string uri, key;
    };
    for (const Case& c : std::vector<Case>{
             {"/", "/index.html"},
             {"/settings", "/index.html"},          // a client-side view
             {"/assets/MainApp", "/index.html"},    // no hash, no extension
             {"/guide", "/guide.html"},             // ".html" appended
             {"/docs", "/docs/index.html"},         // "/index.html" appended
             {"/INDEX.HTML", "/index.html"},        // case-sensitive miss, then the fallback
             {"/%E4%B8%AD%E6%96%87.txt", "/中文.txt"},
             // ".." and its encodings stay names: they match nothing and never reach the disk.
             {"/../../../../etc/passwd", "/index.html"},
             {"/%2e%2e/%2e%2e/etc/hostname", "/index.html"},
             {"/assets/..%2f..%2findex.html", "/index.html"},
             {"/..\\..\\etc\\passwd", "/index.html"},
         }) {
        SCOPED_TRACE(c.uri);
        auto served = shell::serve(assets, c.uri);
        EXPECT_EQ(served.status, 200);
        // The status is 200 even for a fallback, so only the key tells which entry answered.
        EXPECT_EQ(served.key, c.key);
    }
    EXPECT_EQ(shell::serve(assets, "/../../etc/passwd").body, "<p>index</p>");
    // Without an index page the last fallback has nothing to give either, and the answer becomes
    // an error.
    EmbeddedAssets empty({});
    EXPECT_EQ(shell::serve(empty, "/").status, 500);
}

TEST(AppProtocol, ContentTypes) {
    // The eight bytes of the PNG signature are enough to be recognised. The TrueType case below
    // needs its explicit length, because its text starts with a zero byte and would otherwise be
    // empty.
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    const std::string woff2 = "wOF2....";
    struct Case {
        std::string path, bytes, type;
    };
    // A name without an extension gives application/octet-stream, but an unknown extension gives
    // text/html: compare LICENSE with a.weird.
    for (const Case& c : std::vector<Case>{
             {"a.css", "body{}", "text/css"},      {"a.less", "", "text/css"},
             {"a.sass", "", "text/css"},           {"a.styl", "", "text/css"},
             {"a.csv", "a,b", "text/csv"},         {"index.html", "<p>", "text/html"},
             {"f.ico", "x", "image/vnd.microsoft.icon"}, {"a.js", "1", "text/javascript"},
             {"a.mjs", "1", "text/javascript"},    {"a.json", "{}", "application/json"},
             {"a.jsonld", "{}", "application/ld+json"}, {"a.mp4", "x", "video/mp4"},
             {"a.bin", "x", "application/octet-stream"}, {"LICENSE", "x", "application/octet-stream"},
             {"a.rtf", "x", "application/rtf"},    {"a.svg", "<svg/>", "image/svg+xml"},
             {"a.txt", "x", "text/plain"},         {"a.weird", "x", "text/html"},
             // The signature wins over the name ...
             {"logo.js", png, "image/png"},        {"font.css", woff2, "font/woff2"},
             {"KaTeX_Main-Regular.ttf", std::string("\0\1\0\0", 4), "font/ttf"},
             // ... except for .svg, which is decided by name alone.
             {"odd.svg", png, "image/svg+xml"},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(shell::content_type(c.path, c.bytes), c.type);
    }
}

}  // namespace

/*
 * Builds a link preview from a web page's HTML: title, description, image, icon and site name. A
 * page is fetched with a size and time limit, decoded to text and searched with regular
 * expressions for meta, title and link tags; no document tree is built. When the page yields
 * neither title nor description, one meta refresh is followed and the second page may replace the
 * first result. Tag scanning, attribute parsing and text cleaning are shared by the metadata
 * search and the refresh search.
 */
#include "files/url_preview.h"

#include <algorithm>
#include <re2/re2.h>

#include "core/charset.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "files/limits.h"
#include "http/client.h"

namespace tarnlex::files {
namespace {

constexpr std::string_view kPreviewUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";

const RE2& meta_regex() {
    // Compiled once, on first use, and shared from then on; the other patterns here do the same.
    // The flags ignore case and let "." match line breaks, which the title pattern needs for a
    // title spread over lines.
    static const RE2 re("(?is)<meta\\b[^>]*>");
    return re;
}
const RE2& link_regex() {
    static const RE2 re("(?is)<link\\b[^>]*>");
    return re;
}
const RE2& title_regex() {
    static const RE2 re("(?is)<title[^>]*>(.*?)</title>");
    return re;
}
const RE2& attr_regex() {
    // Group 1 is the name, group 2 the whole value with its quotes, and groups 3, 4 and 5 the
    // double-quoted, single-quoted and bare forms. An attribute without "=" is not matched.
    static const RE2 re("(?is)([\\w:-]+)\\s*=\\s*(\"([^\"]*)\"|'([^']*)'|([^\\s\">]+))");
    return re;
}

// Each match of a tag pattern in document order.
template <class Fn>
void for_each_tag(const RE2& re, std::string_view html, Fn&& fn) {
    // The callback cannot stop the walk, so callers keep a flag and return early once they have
    // their answer. It gets a view into html, valid as long as html is.
    re2::StringPiece text(html.data(), html.size());
    std::size_t pos = 0;
    re2::StringPiece match;
    while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
        fn(std::string_view(match.data(), match.size()));
        std::size_t next = static_cast<std::size_t>(match.data() - text.data()) + match.size();
        // Moves on by at least one byte, so an empty match could not hold the loop in place.
        pos = next > pos ? next : pos + 1;
    }
}

// When a name is repeated the last value wins. The marker keeps a missing attribute apart from one
// that is present but empty.
std::string last_attribute(const std::vector<std::pair<std::string, std::string>>& attrs, std::string_view name) {
    std::string value;
    bool found = false;
    for (const auto& [k, v] : attrs)
        if (k == name) {
            value = v;
            found = true;
        }
    return found ? value : std::string("\x01");  // \x01: absent
}

bool has(const std::string& v) { return v != "\x01"; }

// Size, time and address limits all travel with the request, and both fetches of a preview go
// through here, so the page a refresh names is held to the same limits as the first.
Fallible<http::Response> fetch_html_capped(const std::string& url, const PreviewOptions& options) {
    http::Request request;
    request.url = url;
    request.timeout = limits::kPreviewTimeout;
    request.follow_redirects = true;
    request.max_body_bytes = limits::kPreviewMaxBody;
    request.public_addresses_only = !options.allow_private_addresses;
    request.headers = {{"User-Agent", std::string(kPreviewUserAgent)}, {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}};
    auto response = http::send(request);
    if (!response) {
        // Too large gets its own message without a reason; a timeout and the remaining failures
        // carry their cause.
        if (response.error().kind == http::ErrorKind::TooLarge) return std::unexpected(core::say("files.page_too_big", "页面过大，已跳过预览"));
        if (response.error().kind == http::ErrorKind::Timeout) return std::unexpected(core::say("files.page_unread", "读取页面失败: {reason}", {response.error().cause()}));
        return std::unexpected(core::say("files.page_request_failed", "请求失败: {reason}", {response.error().cause()}));
    }
    return std::move(*response);
}

std::string page_text(const http::Response& response) {
    std::string charset;
    const std::string type = core::ascii_lower(response.content_type);
    // The search runs on the lower-cased copy but the name is cut from the original at the same
    // offset: "text/html; Charset=GBK; x" gives "GBK". With no charset in the header the name
    // stays empty.
    if (auto at = type.find("charset="); at != std::string::npos) {
        charset = response.content_type.substr(at + 8);
        charset = charset.substr(0, charset.find(';'));
    }
    return core::decode_charset_lossy(response.body, charset);
}

bool is_http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

// The outward names are set here: the member site_name goes out as "siteName", so renaming a
// member need not change the record.
constexpr auto fields_of(const UrlPreview*) {
    using R = UrlPreview;
    return std::tuple{core::field("url", &R::url),           core::field("title", &R::title),
                      core::field("description", &R::description), core::field("image", &R::image),
                      core::field("favicon", &R::favicon),   core::field("siteName", &R::site_name)};
}
nlohmann::ordered_json to_json(const UrlPreview& p) { return core::record_json(p); }
core::RecordType record_type(const UrlPreview*) { return core::record_type_of<UrlPreview>("UrlPreview"); }

// Names are lower-cased for comparison, values stay as written with their entities. Repeats are
// kept in order, which last_attribute relies on.
std::vector<std::pair<std::string, std::string>> parse_attributes(std::string_view tag) {
    std::vector<std::pair<std::string, std::string>> out;
    re2::StringPiece input(tag.data(), tag.size());
    re2::StringPiece name, whole, dq, sq, bare;
    while (RE2::FindAndConsume(&input, attr_regex(), &name, &whole, &dq, &sq, &bare)) {
        // A group that took no part in the match has a null data pointer, while content="" gives a
        // non-null empty one. Testing the pointer rather than the length therefore picks the form
        // that was really used.
        std::string value = dq.data() ? std::string(dq) : sq.data() ? std::string(sq) : bare.data() ? std::string(bare) : "";
        out.emplace_back(core::ascii_lower(std::string_view(name.data(), name.size())), std::move(value));
    }
    return out;
}

// Knows a fixed handful of entities and leaves others as they are. White space is folded
// afterwards, so a decoded &nbsp; folds like a typed space.
std::string decode_entities(const std::string& text) {
    std::string s = text;
    for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"},
                            {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"}, {"&nbsp;", " "}})
        s = core::replace_all(s, from, to);
    std::string out;
    bool gap = false;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // White space as the web counts it: ASCII, NBSP, the Unicode spaces and U+3000.
        std::size_t width = 0;
        // The width is the character's length in bytes, so it is skipped whole. The last test
        // covers U+2000 to U+200A, encoded as E2 80 80 to E2 80 8A.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') width = 1;
        else if (s.compare(i, 2, "\xC2\xA0") == 0 || s.compare(i, 2, "\xC2\x85") == 0) width = 2;
        else if (s.compare(i, 3, "\xE3\x80\x80") == 0 || s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0 ||
                 s.compare(i, 3, "\xE2\x80\xAF") == 0 || s.compare(i, 3, "\xE2\x81\x9F") == 0 ||
                 (s.compare(i, 2, "\xE2\x80") == 0 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 2]) <= 0x8A))
            width = 3;
        if (width) {
            // A run of spaces is remembered and written as one space when the next character
            // arrives. Leading runs set no gap and trailing ones are never written: "  a \n b "
            // gives "a b".
            gap = !out.empty();
            i += width;
            continue;
        }
        if (gap) out.push_back(' ');
        gap = false;
        out.push_back(s[i++]);
    }
    return out;
}

// The ellipsis comes on top of the limit: with a limit of 3, "abcd" becomes "abc" plus the mark, 4
// characters.
std::string truncate_chars(const std::string& text, std::size_t limit) {
    if (core::utf8_length(text) <= limit) return text;
    return std::string(core::utf8_prefix(text, limit)) + "\xE2\x80\xA6";
}

std::optional<std::string> resolve_link(const std::string& page_url, const std::string& text) {
    std::string t = core::trim_unicode(core::lossy_utf8(text));
    if (t.empty()) return std::nullopt;
    // An inline image holds its own content, so there is nothing to resolve against the page.
    if (t.starts_with("data:")) return t;
    return http::resolve_url(page_url, t);
}

// The first matching tag in the page wins; the order of the keys gives no preference, so a
// twitter:title placed before og:title is taken. Keys must be passed in lower case, since only the
// page's side is lowered.
std::optional<std::string> meta_content(const std::string& html, const std::vector<std::string>& keys) {
    std::optional<std::string> found;
    for_each_tag(meta_regex(), html, [&](std::string_view tag) {
        if (found) return;
        auto attrs = parse_attributes(tag);
        std::string key;
        bool have_key = false;
        for (const auto& [k, v] : attrs)
            if (k == "property" || k == "name") {
                key = core::ascii_lower(v);
                have_key = true;
            }
        std::string content = last_attribute(attrs, "content");
        if (!have_key || !has(content)) return;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) return;
        std::string value = decode_entities(core::trim_unicode(core::lossy_utf8(content)));
        // A tag whose content is blank after cleaning leaves the search open for a later one.
        if (!value.empty()) found = std::move(value);
    });
    return found;
}

UrlPreview extract_metadata(const std::string& html, const std::string& page_url) {
    UrlPreview p;
    p.url = page_url;
    p.title = meta_content(html, {"og:title", "twitter:title"});
    if (!p.title) {
        re2::StringPiece inner;
        if (RE2::PartialMatch(html, title_regex(), &inner)) {
            std::string t = decode_entities(core::trim_unicode(core::lossy_utf8(std::string_view(inner.data(), inner.size()))));
            if (!t.empty()) p.title = std::move(t);
        }
    }
    p.description = meta_content(html, {"og:description", "description", "twitter:description"});
    if (auto image = meta_content(html, {"og:image", "twitter:image", "twitter:image:src"})) p.image = resolve_link(page_url, *image);
    p.site_name = meta_content(html, {"og:site_name"});
    bool icon_done = false;
    for_each_tag(link_regex(), html, [&](std::string_view tag) {
        if (icon_done) return;
        auto attrs = parse_attributes(tag);
        std::string rel = last_attribute(attrs, "rel");
        std::string href = last_attribute(attrs, "href");
        // A substring test, so "shortcut icon" and "apple-touch-icon" both count.
        if (!has(rel) || !has(href) || core::ascii_lower(rel).find("icon") == std::string::npos) return;
        if (core::trim_unicode(core::lossy_utf8(href)).empty()) return;
        // Set before resolving: if the first icon's link cannot be resolved, later ones are not
        // tried and /favicon.ico is used.
        icon_done = true;
        p.favicon = resolve_link(page_url, href);
    });
    if (!p.favicon) p.favicon = http::resolve_url(page_url, "/favicon.ico");
    // Lengths are cut last, after entities are decoded and spaces folded, so the limits count the
    // characters a reader sees.
    if (p.title) p.title = truncate_chars(*p.title, limits::kPreviewTitleChars);
    if (p.description) p.description = truncate_chars(*p.description, limits::kPreviewDescriptionChars);
    if (p.site_name) p.site_name = truncate_chars(*p.site_name, limits::kPreviewSiteNameChars);
    return p;
}

std::optional<std::string> find_meta_refresh(const std::string& html, const std::string& page_url) {
    std::optional<std::string> target;
    bool done = false;
    for_each_tag(meta_regex(), html, [&](std::string_view tag) {
        if (done) return;
        auto attrs = parse_attributes(tag);
        bool refresh = false;
        for (const auto& [k, v] : attrs)
            if (k == "http-equiv" && core::ascii_lower(v) == "refresh") refresh = true;
        std::string content = last_attribute(attrs, "content");
        if (!refresh || !has(content)) return;
        auto at = core::ascii_lower(content).find("url=");
        // A refresh without "url=" merely reloads the page, so the search goes on to the next tag.
        if (at == std::string::npos) return;
        done = true;
        // For "0; url='/home'" the key is found at 3, the text from 7 on is '/home' in quotes, and
        // the loops below peel them.
        std::string t = core::trim_unicode(core::lossy_utf8(content.substr(at + 4)));
        std::size_t a = 0, b = t.size();
        while (a < b && (t[a] == '"' || t[a] == '\'')) ++a;
        while (b > a && (t[b - 1] == '"' || t[b - 1] == '\'')) --b;
        target = resolve_link(page_url, t.substr(a, b - a));
    });
    return target;
}

Fallible<UrlPreview> fetch_url_preview(const std::string& url, const PreviewOptions& options) {
    const std::string u = core::trim_unicode(core::lossy_utf8(url));
    if (!is_http_url(u)) return std::unexpected(core::say("browser.web_links_only", "仅支持 http/https 链接"));
    auto first = TRY(fetch_html_capped(u, options));
    const std::string first_text = page_text(first);
    // Relative links are resolved against the url the response carries, not the one that was asked
    // for.
    UrlPreview record = extract_metadata(first_text, first.url);
    if (record.title || record.description) return record;
    auto target = find_meta_refresh(first_text, first.url);
    // A refresh may name any scheme: only another web page is fetched, never file:// or the like.
    if (!target || *target == first.url || !is_http_url(*target)) return record;
    auto second = fetch_html_capped(*target, options);
    // The first page did load, so a failed second fetch falls back to its sparse record instead of
    // an error.
    if (!second) return record;
    UrlPreview other = extract_metadata(page_text(*second), second->url);
    // The icon is no sign of a useful page, since extract_metadata fills it with a default. The
    // second page's own refresh is not followed, which keeps two pages from sending each other
    // round in a loop.
    if (other.title || other.description || other.image) return other;
    return record;
}

}  // namespace tarnlex::files

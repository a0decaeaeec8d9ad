// URL parsing for the client's rules, through libcurl's own parser so the rules judge the URL
// exactly as libcurl will use it.
#include <curl/curl.h>
#include <algorithm>
#include <cctype>
#include <array>
#include <fmt/format.h>
#include <memory>

#include "core/say.h"
#include "http/client.h"
#include "http/curl_library.h"
#include "http/host_scope.h"
#include "http/limits.h"
#include "http/url_parts.h"

namespace tarnlex::http {
namespace {

// Lets unique_ptr release a URL handle on every return path; a null handle is never passed here.
struct UrlDeleter {
    void operator()(CURLU* u) const { libcurl().url_cleanup(u); }
};

// Copies one piece of the URL out of the handle. A piece that is absent and one that cannot be
// read both give nullopt, so the caller picks the default.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned int flags = 0) {
    char* value = nullptr;
    if (libcurl().url_get(u, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    // The text is libcurl's own allocation and has to go back through libcurl's free, once it is
    // copied.
    libcurl().free(value);
    return out;
}

}  // namespace

// Flags of 0 make libcurl refuse a URL without a scheme or with one it does not support. User
// info, query and fragment are not carried over: port 8443 on "[::1]" with "/x?y=1" gives host
// "::1", port "8443" and path "/x".
std::optional<UrlParts> parse_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(libcurl().url());
    if (!u || libcurl().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts out;
    out.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
    out.host = part(u.get(), CURLUPART_HOST).value_or("");
    out.port = part(u.get(), CURLUPART_PORT).value_or("");
    out.path = part(u.get(), CURLUPART_PATH).value_or("/");
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    return out;
}

// A base path "/x/y" with the reference "../z" gives "/z"; an absolute reference replaces the base
// whole. Only the base must have a scheme libcurl supports, so a result may carry another one.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
    std::unique_ptr<CURLU, UrlDeleter> u(libcurl().url());
    if (!u || libcurl().url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Setting a URL on a handle that holds one resolves it as a reference against it.
    if (libcurl().url_set(u.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    return part(u.get(), CURLUPART_URL);
}

// Accepts any scheme and percent-encodes characters such as spaces instead of refusing them;
// libcurl's own words come back as the error.
std::expected<std::string, std::string> normalise_absolute_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(libcurl().url());
    if (!u) return std::unexpected(std::string("out of memory"));
    auto rc = libcurl().url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
    if (rc != CURLUE_OK) return std::unexpected(std::string(libcurl().url_strerror(rc)));
    // IDNA: the host in punycode, as a browser sends it; hosts the library cannot convert stay.
    if (auto ascii = part(u.get(), CURLUPART_URL, CURLU_PUNYCODE)) return *ascii;
    // Reached when the punycode form could not be made: the URL is read again with its host as
    // parsed.
    auto whole = part(u.get(), CURLUPART_URL);
    if (!whole) return std::unexpected(std::string("unreadable URL"));
    return *whole;
}

// Needs a path that starts with '/', or its first segment would be read as a host. '%', '?' and
// '#' are encoded, so they stay part of the path: "/a b#1" becomes "/a%20b%231" after the prefix.
std::string file_url_of_path(const std::string& absolute_path) {
    std::string out = "file://";
    // Unsigned, because isalnum is undefined for negative values and the hex form needs 0 to 255.
    for (unsigned char c : absolute_path) {
        bool plain = std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' ||
                     c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
                     c == ':' || c == '@';
        if (plain) out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Rebuilt from scheme, host, port and path, which leaves credentials, query and fragment out of
// messages. Text that does not parse is not echoed at all.
std::string redact_url(const std::string& url) {
    auto parts = parse_url(url);
    if (!parts) return "<invalid url>";
    // parse_url took the brackets off, so a colon in the host marks an IPv6 address that needs
    // them back.
    std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    std::string out = parts->scheme + "://" + host;
    if (!parts->port.empty()) out += ":" + parts->port;
    return out + parts->path;
}

std::string url_host(const std::string& url) {
    auto parts = parse_url(url);
    return parts ? parts->host : std::string();
}

// Plain http passes only for a loopback host; any other scheme or host is Insecure, while text
// that does not parse is InvalidUrl.
std::expected<void, Error> check_https(const std::string& url) {
    auto parts = parse_url(url);
    if (!parts) return std::unexpected(Error{ErrorKind::InvalidUrl, core::say("http.address_invalid", "无效的地址: {url}", {redact_url(url)})});
    if (parts->scheme == "https") return {};
    if (parts->scheme == "http" && host_scope(parts->host) == HostScope::Loopback) return {};
    return std::unexpected(Error{ErrorKind::Insecure, core::say("http.https_only", "只允许 https 地址: {url}", {redact_url(url)})});
}

std::expected<Proxy, Error> parse_proxy_url(std::string_view url) {
    auto refuse = [](std::string why) { return std::unexpected(Error{ErrorKind::InvalidUrl, core::say("http.proxy_unusable", "代理地址无法使用: {reason}", {why}), 0, why}); };
    std::string text(url);
    // A bare "host:8080" is taken as an http proxy; without the prefix, "host" could be read as
    // the scheme.
    if (text.find("://") == std::string::npos) text = "http://" + text;
    std::unique_ptr<CURLU, UrlDeleter> u(libcurl().url());
    if (!u) return refuse("内存不足");
    // Any scheme parses here; the list below decides which ones a proxy may have.
    if (auto rc = libcurl().url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return refuse(libcurl().url_strerror(rc));
    const std::string scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
    static constexpr std::array<std::string_view, 6> kSchemes = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end())
        return refuse(fmt::format("不支持的代理协议 {}", scheme));
    // Read straight from the handle, so an IPv6 host keeps its brackets and fits the URL put
    // together below.
    const std::string host = part(u.get(), CURLUPART_HOST).value_or("");
    if (host.empty()) return refuse("缺少主机");
    std::string port = part(u.get(), CURLUPART_PORT).value_or("");
    // Only the socks schemes get a port filled in; for http and https a missing port stays out of
    // the URL.
    if (port.empty() && scheme.starts_with("socks")) port = std::to_string(limits::kSocksDefaultPort);
    Proxy proxy;
    proxy.url = scheme + "://" + host + (port.empty() ? "" : ":" + port);
    // Credentials travel beside the URL, not in it, and are decoded: "a%40b" becomes "a@b".
    proxy.username = part(u.get(), CURLUPART_USER, CURLU_URLDECODE).value_or("");
    proxy.password = part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
    return proxy;
}

}  // namespace tarnlex::http

#include "browser/url.h"

#include <cctype>
#include <fmt/format.h>

#include "core/say.h"
#include "core/text.h"
#include "http/client.h"

namespace tarnlex::browser {
namespace {

bool is_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

Fallible<std::string> normalize_url(std::string_view raw) {
    std::string text(core::trim(raw));
    if (text.empty()) return std::unexpected(core::say("browser.url_empty", "URL/路径为空"));
    if (auto sep = text.find("://"); sep != std::string::npos && is_scheme(std::string_view(text).substr(0, sep))) {
        auto url = http::normalise_absolute_url(text);
        if (!url) return std::unexpected(core::say("browser.url_invalid", "无效 URL {url}: {reason}", {text, url.error()}));
        return *url;
    }
    // On this system a local path is absolute when it begins with "/"; it is taken as written
    // (no "." or ".." resolution, as a browser's address bar does not resolve them either).
    if (text.front() == '/') {
        if (text.starts_with("//")) return std::unexpected(core::say("browser.path_not_absolute", "无法把本地路径转为 file:// URL（需绝对路径）: {path}", {text}));
        return http::file_url_of_path(text);
    }
    auto url = http::normalise_absolute_url("https://" + text);
    if (!url) return std::unexpected(core::say("browser.address_invalid", "无效地址 {url}: {reason}", {text, url.error()}));
    return *url;
}

std::string listed_url(std::string_view url) {
    if (!url.starts_with("devtools://")) return std::string(url);
    return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace tarnlex::browser

#pragma once
// Link cards: a page fetched through the one HTTP client (6 s, 10 redirects, at most 8 MiB, at
// most two requests) and its title, description, picture, icon and site name read from its
// meta tags. Only http and https are fetched, and only public addresses unless the caller
// allows others.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tarnlex::files {

struct UrlPreview {
    std::string url;
    std::optional<std::string> title, description, image, favicon, site_name;
};
nlohmann::ordered_json to_json(const UrlPreview& p);

struct PreviewOptions {
    // Loopback and private addresses are refused unless this is set (tests, never the window).
    bool allow_private_addresses = false;
};

Fallible<UrlPreview> fetch_url_preview(const std::string& url, const PreviewOptions& options = {});

// The pieces, exposed for tests.
UrlPreview extract_metadata(const std::string& html, const std::string& page_url);
std::optional<std::string> meta_content(const std::string& html, const std::vector<std::string>& keys);
std::vector<std::pair<std::string, std::string>> parse_attributes(std::string_view tag);
std::optional<std::string> resolve_link(const std::string& page_url, const std::string& text);
std::string decode_entities(const std::string& text);
std::string truncate_chars(const std::string& text, std::size_t limit);
std::optional<std::string> find_meta_refresh(const std::string& html, const std::string& page_url);

}  // namespace tarnlex::files

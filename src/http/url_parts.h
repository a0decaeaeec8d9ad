#pragma once
// The pieces of a URL the client's rules look at (internal to the http area).
#include <optional>
#include <string>

namespace tarnlex::http {

struct UrlParts {
    std::string scheme;  // lower-case
    std::string host;    // IPv6 without brackets
    std::string port;    // empty when not written
    std::string path;
};

std::optional<UrlParts> parse_url(const std::string& url);

}  // namespace tarnlex::http

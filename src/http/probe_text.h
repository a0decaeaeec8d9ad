#pragma once
// Texts shared by the probes that talk to vendors' endpoints: the normalised base address, the
// short excerpt of an answer body that error messages carry, and query-value escaping.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnlex::http {

// White space trimmed, then every trailing "/" removed.
std::string normalize_base(std::string_view base_url);

// The body as text (invalid UTF-8 replaced), trimmed; longer than `max_chars` characters it is cut
// to its first `max_chars` characters followed by "…". Counted in characters, never bytes.
std::string body_excerpt(std::string_view body, std::size_t max_chars = 240);

// Percent-encodes everything but RFC 3986's unreserved characters, for one query value.
std::string percent_encode(std::string_view value);

}  // namespace tarnlex::http

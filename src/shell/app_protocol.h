#pragma once
// How a page request of the application scheme becomes a key of the embedded front-end, with
// the fallbacks that end every unknown path on the index page, and the content type it is
// served with. Only the packed table is ever read: no request reaches the file system.
#include <functional>
#include <string>
#include <string_view>

#include "shell/embedded_assets.h"

namespace tarnlex::shell {

// The request path (after the origin, query allowed) decoded as the fallbacks start from it:
// one trailing "/" removed, percent-decoded, empty → "index.html", one leading "/" removed.
std::string request_path(std::string_view uri_path);
// "/" + the names of path joined by "/"; "\" separates too, "." and empty names vanish,
// ".." stays a name.
std::string asset_key(std::string_view path);
// The content type of a served file: signature first (except .svg), else by extension.
std::string content_type(std::string_view path, std::string_view bytes);
// Percent-decoding; bytes that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view s);

struct Served {
    int status = 200;
    std::string key;            // the key that hit
    std::string content_type;
    std::string body;
};
Served serve(const shell::EmbeddedAssets& assets, std::string_view uri_path);

// The asset protocol: a local file by its percent-encoded absolute path, served only when both
// the path as asked and the path with links resolved lie in scope (403 otherwise, 500 when
// unreadable).
Served serve_local_file(const std::function<bool(const std::string&)>& in_scope, std::string_view uri_path);

}  // namespace tarnlex::shell

#pragma once
// Picture types by file extension: the one table the local and remote previews share.
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::files {

// The image MIME type of an extension (ASCII case folded), or none.
std::optional<std::string> mime_for_extension(std::string_view ext);

}  // namespace tarnlex::files

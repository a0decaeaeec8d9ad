#pragma once
// A link card's picture, fetched by the core so the page never loads anything from outside: the
// one HTTP client as for the card's page (6 s, redirects, public addresses only unless the caller
// allows others), at most `limits::kPreviewImageMaxBytes`, handed back as a data URL.
#include <string>

#include "core/error.h"
#include "files/url_preview.h"

namespace tarnlex::files {

// A PNG, JPEG, GIF or WebP picture (by its first bytes, which must agree with the type the server
// names) as "data:<type>;base64,…"; a data URL of those types is answered as it came. SVG and
// every other type are refused: a picture that can hold script never reaches the page.
Fallible<std::string> fetch_preview_image(const std::string& url, const PreviewOptions& options = {});

}  // namespace tarnlex::files

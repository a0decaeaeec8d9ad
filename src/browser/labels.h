#pragma once
// Area `src/browser/`: the embedded browser's core: window labels and their guards, the routes
// (one headless Chromium per route, started on first use and ended with the application, reached
// only over the DevTools pipe it inherits), the request channel in sessions on that pipe, tabs as
// page targets, the per-tab
// event session, screenshots and the failure ring. No GTK here: tab surfaces are reached through
// the `TabSurfaces` interface.
//
// The label families and their guards, applied by every browser operation.
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::browser {

inline constexpr std::string_view kEmbedPrefix = "embed-";
inline constexpr std::string_view kPreviewWindowPrefix = "extbrowser-";
inline constexpr std::string_view kHostWindowLabel = "preview-ext-main";
inline constexpr std::string_view kMenuWindowLabel = "preview-ext-menu";
inline constexpr std::string_view kMainWindowLabel = "main";

bool is_embed_label(std::string_view label);

// None when the label passes; otherwise the refusal naming it.
std::optional<std::string> check_preview_label(std::string_view label);
std::optional<std::string> check_embed_label(std::string_view label);

// A label a caller forces on a new tab becomes file names (screenshots, downloads): after
// "embed-" only ASCII letters, digits, '_' and '-' are allowed, and at least one of them.
std::optional<std::string> check_forced_label(std::string_view label);

}  // namespace tarnlex::browser

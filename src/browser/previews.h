#pragma once
// Web content outside the tabs: local preview windows (`preview-*`, an application page that
// previews one address), pictures of a page for link previews (one hidden page
// `extbrowser-urlhover` on the preview route, reused between captures and closed after three
// idle minutes), and the DevTools self-test of a tab page.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::browser {

inline constexpr std::string_view kUrlHoverLabel = "extbrowser-urlhover";
inline constexpr std::string_view kEmbedSpikeLabel = "embed-spike";
inline constexpr std::string_view kEmbedSpikeReport = "tarnlex-embed-spike.txt";
inline constexpr auto kUrlHoverIdleClose = std::chrono::seconds(180);

// The address as JavaScript's encodeURIComponent writes it.
std::string encode_uri_component(std::string_view text);

struct LocalPreviewRequest {
    std::string label;
    std::string target_url;
    double width = 0, height = 0, x = 0, y = 0, min_width = 0, min_height = 0;
    bool always_on_top = false;
};
Fallible<void> open_local_preview_window(const LocalPreviewRequest& request);
// The preview window `label` downloads url (http or https) as a page's download: numbered in the
// download folder and announced with `browser://download`.
Fallible<void> preview_download(const std::string& label, const std::string& url);

// "data:image/png;base64,…" of the visible area of the page at url.
Fallible<std::string> capture_url_screenshot(const std::string& url);
// Runs the idle close of the hover page after its delay (the default waits 180 s on a thread of
// its own; tests run the task themselves).
void set_url_hover_idle_scheduler(std::function<void(std::function<void()> task)> scheduler);

struct EmbedSpikeOptions {
    std::string start_url = "https://example.com/";
    std::chrono::milliseconds probe_delay{3000};
    std::filesystem::path report_dir;  // the system's temporary folder when empty
};
void set_embed_spike_options(EmbedSpikeOptions options);
Fallible<std::string> embed_spike();

}  // namespace tarnlex::browser

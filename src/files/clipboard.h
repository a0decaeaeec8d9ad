#pragma once
// The clipboard as the prompt box and terminals use it: text in and out, pictures read into
// and written from PNG files, and pasted pictures kept as temporary files that only this user
// can read, in the per-user temporary folder. Every clipboard access is one attempt at a time
// under one lock, and waits at most its deadline for the selection's owner to answer.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record_json.h"

namespace tarnlex::files {

// "" when there is no text, the owner does not answer in time, or anything fails.
std::string read_clipboard_text();
// The same, but when the owner does not answer, the text this process wrote last, if nothing
// else was copied since and it is at most 90 s old.
std::string read_clipboard_text_for_paste();
Fallible<void> write_clipboard_text(const std::string& text);
// The PRIMARY selection (the text last selected anywhere on the display), "" when there is none
// or its owner does not answer in time; and taking it with a terminal's selection.
std::string read_selection_text();
Fallible<void> write_selection_text(const std::string& text);

// A picture read from the clipboard: saved as an owner-only file, none there, the clipboard held
// by another program, or why it failed.
struct ClipboardImage {
    enum class Status { Data, FormatUnavailable, Busy, Failed };
    Status status = Status::FormatUnavailable;
    std::string path;   // Data
    std::string error;  // Failed
};
constexpr std::array<std::string_view, 4> words_of(const ClipboardImage::Status*) {
    return {"data", "format_unavailable", "busy", "failed"};
}
constexpr auto cases_of(const ClipboardImage*) {
    using R = ClipboardImage;
    return core::tagged("status", &R::status, std::tuple{core::field("path", &R::path)}, std::tuple{}, std::tuple{},
                        std::tuple{core::field("error", &R::error)});
}
nlohmann::ordered_json to_json(const ClipboardImage& image);

ClipboardImage read_clipboard_image();
Fallible<void> write_clipboard_image_from_path(const std::string& path);

Fallible<std::string> save_clipboard_image(const std::string& image_base64, const std::optional<std::string>& mime_type);
Fallible<std::string> save_clipboard_image_from_path(const std::string& source_path);
// Removes those of the files that are our clipboard pictures in the per-user temporary folder.
std::size_t cleanup_clipboard_images(const std::vector<std::string>& paths);

// The extension the first bytes name ("png", "jpg", "gif", "webp", "bmp"), else none.
std::optional<std::string> sniff_image_extension(std::string_view bytes);
// The refusal of a picture of w x h pixels held in `length` bytes of RGBA, if any.
std::optional<std::string> clipboard_image_problem(std::uint64_t width, std::uint64_t height, std::uint64_t length);

}  // namespace tarnlex::files

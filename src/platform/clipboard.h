#pragma once
// The desktop clipboard (the CLIPBOARD selection, and the PRIMARY one: the text last selected,
// which X programs paste on a middle click) through GtkClipboard. Every function here runs
// on the main thread only, and the requests answer there through their callbacks, possibly
// later or never when the selection's owner does not answer: callers post them with deadlines.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarnlex::platform::clipboard {

struct Contents {
    std::string mime;   // the target that answered
    std::string bytes;
};

// The text offered (UTF-8), or none when the clipboard offers no text.
void request_text(std::function<void(std::optional<std::string>)> done);
// "image/png" when offered, else "image/bmp"; none when neither is.
void request_image(std::function<void(std::optional<Contents>)> done);

// The text now, the main loop run until the owner answers or `limit` passes (main thread only);
// none when the clipboard offers no text or nobody answered.
std::optional<std::string> wait_for_text(std::chrono::milliseconds limit);

// Takes the clipboard with this text; false when the display refused.
bool set_text(const std::string& text);
// Takes the clipboard with one picture in two forms (a PNG file and a BMP file).
bool set_image(std::string png, std::string bmp);

// The PRIMARY selection's text, or none when nothing selected offers text.
void request_selection_text(std::function<void(std::optional<std::string>)> done);
// Takes the PRIMARY selection with this text, as selecting it in another program would. Where the
// desktop keeps no PRIMARY selection (a Wayland compositor without the protocol), the text stays
// this process's own, for a middle click in its windows.
bool set_selection_text(const std::string& text);

// How often another program took the clipboard since the first request or write here: the
// stand-in for a sequence number, our own writes not counted. These two may be read from any
// thread.
std::uint64_t foreign_changes();
// How often the clipboard changed hands, this process's own writes and copies included.
std::uint64_t owner_changes();
// Whether the clipboard holds what this process last put there.
bool owned_here();

}  // namespace tarnlex::platform::clipboard

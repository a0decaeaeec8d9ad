#pragma once
// Text injection and selection grab: the clipboard and a synthesised Ctrl+V or Ctrl+C, the user's
// previous clipboard text written back 350 ms later. Main thread only (the clipboard is GTK's).
#include <chrono>
#include <string>

#include "core/error.h"

namespace tarnlex::voice {

inline constexpr std::chrono::milliseconds kPasteSettle{50};
inline constexpr std::chrono::milliseconds kCopyWait{150};
inline constexpr std::chrono::milliseconds kClipboardRestoreDelay{350};
// How long a read of another program's clipboard may take before it counts as no text.
inline constexpr std::chrono::milliseconds kClipboardReadLimit{1000};

// Pastes the text into the focused application. A failure after the clipboard was written puts
// the previous text back at once, so the user's clipboard is never lost.
Result<void> inject_text(const std::string& text);
// The focused application's selection (the clipboard's text when it copied nothing). The wait
// for its copy ends as soon as the clipboard changes hands, or after `copy_wait`.
Result<std::string> grab_selection(std::chrono::milliseconds copy_wait = kCopyWait);

}  // namespace tarnlex::voice

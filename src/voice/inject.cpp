/*
 * Moves text between this program and the focused application by way of the clipboard and a
 * synthesised Ctrl chord. Pasting and grabbing share one shape: read the clipboard's text, send
 * the chord, then hand the old text to a delayed write-back that outlives the call. When no
 * earlier text could be read, nothing is written back.
 */
#include "voice/inject.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/say.h"
#include "platform/clipboard.h"
#include "platform/key_synth.h"
#include "platform/main_loop.h"

namespace tarnlex::voice {

namespace {

constexpr std::string_view kInjectLogTarget = "tarnlex_lib::services::asr::voice_inject";

void write_back(const std::string& previous) {
    if (!platform::clipboard::set_text(previous)) core::log::warn(kInjectLogTarget, "剪贴板还原失败: {}", "显示拒绝了剪贴板写入");
}

// The restore runs on the main loop after the delay; nobody waits for it.
void clipboard_after_delay(std::string previous) {
    platform::run_after(kClipboardRestoreDelay, [previous = std::move(previous)] { write_back(previous); });
}

// Ctrl down, one click of `key`, Ctrl up (always, its failure ignored); the click's failure named.
Fallible<void> chord_with_control(platform::KeySynth& keys, const std::string& key, std::string_view click_failure) {
    // Without Ctrl held the click would type a plain letter into the application, so a failed
    // press ends here.
    if (auto down = keys.press("Control_L"); !down) return std::unexpected(core::say("voice.ctrl_failed", "按下 Ctrl 失败: {reason}", {down.error()}));
    auto clicked = keys.click(key);
    (void)keys.release("Control_L");
    if (!clicked) return std::unexpected(fmt::format("{}: {}", click_failure, clicked.error()));
    return {};
}

}  // namespace

Result<void> inject_text(const std::string& text) {
    if (text.empty()) return {};
    const auto previous = platform::clipboard::wait_for_text(kClipboardReadLimit);
    if (!platform::clipboard::set_text(text))
        return std::unexpected(AppError::custom(core::say("voice.clipboard_refused", "写入剪贴板失败: 显示拒绝了剪贴板写入")));
    // The loop turns between the write and the chord, so pending clipboard events are handled
    // before the application is asked to paste.
    platform::pump_main_loop(kPasteSettle);
    auto pasted = [&]() -> Fallible<void> {
        auto keys = TRY(platform::KeySynth::create());
        return chord_with_control(keys, "v", "模拟 V 失败");
    }();
    if (!pasted) {
        // Nothing was pasted: the user's text goes back now rather than being lost.
        if (previous) write_back(*previous);
        return std::unexpected(AppError::custom(std::move(pasted).error()));
    }
    if (previous) clipboard_after_delay(*previous);
    return {};
}

Result<std::string> grab_selection(std::chrono::milliseconds copy_wait) {
    const auto previous = platform::clipboard::wait_for_text(kClipboardReadLimit);
    auto keys = TRY(core::as_result(platform::KeySynth::create()));
    // Taken before the chord, so that a copy which lands at once still differs from this count and
    // ends the wait below.
    const auto changes = platform::clipboard::owner_changes();
    TRY(core::as_result(chord_with_control(keys, "c", "模拟 C 失败")));
    platform::pump_main_loop(copy_wait, [&] { return platform::clipboard::owner_changes() != changes; });
    std::string grabbed = platform::clipboard::wait_for_text(kClipboardReadLimit).value_or("");
    // Equal texts need no write-back. With "a" before and "b" grabbed, "a" returns after the
    // delay.
    if (previous && *previous != grabbed) clipboard_after_delay(*previous);
    return grabbed;
}

}  // namespace tarnlex::voice

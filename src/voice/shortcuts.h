#pragma once
// The global voice shortcuts: three stored lists (push-to-talk, assistant, history), the chord
// parser, and their registration with the desktop's global-shortcut facility, whose presses and
// releases become "voice:*" events for the page. Only the default instance registers them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "database/database.h"
#include "platform/global_shortcuts.h"

namespace tarnlex::voice {

// A fresh install holds no keys: on a Linux desktop a global grab takes the key from every other
// application (F1 is help everywhere, and programs in our own terminals use the F keys), so the
// lists stay empty until the user chooses keys in Settings → Voice input.
struct VoiceShortcutConfig {
    std::vector<std::string> normal;
    std::vector<std::string> assistant;
    std::vector<std::string> history;
};
nlohmann::ordered_json to_json(const VoiceShortcutConfig& config);
// normal and assistant required, history defaults to empty; other keys ignored.
Result<VoiceShortcutConfig> shortcut_config_from_json(const nlohmann::json& value);

VoiceShortcutConfig default_shortcut_config();
Result<VoiceShortcutConfig> load_shortcut_config(database::Database& db);
// The three lists as compact JSON arrays, in order.
Result<void> save_shortcut_config(database::Database& db, const VoiceShortcutConfig& config);

bool is_bare_modifier(std::string_view trimmed);
// "Ctrl+Shift+H" → the chord; an invalid-input error names the bad part.
Result<platform::KeyChord> parse_accelerator(std::string_view text);

// What the shortcuts are registered with: the X11 facility in the application, a fake in tests.
class ShortcutFacility {
public:
    virtual ~ShortcutFacility() = default;
    virtual void unregister_all() = 0;
    virtual Result<void> register_chord(const platform::KeyChord& chord, std::function<void(bool pressed)> handler) = 0;
    // Whether the desktop session lets an application have global keys at all.
    virtual bool available() { return true; }
};
// The process's facility over the platform's global shortcuts, made on first use.
ShortcutFacility& shortcut_facility();

// The three handlers: events to every window.
void on_normal_hotkey(bool pressed);
void on_assistant_hotkey(bool pressed);
void on_history_hotkey(bool pressed);

inline constexpr std::string_view kVoiceOffShortcutNote =
    "语音功能已关闭，全局语音快捷键未注册（在「设置 → 语音输入」启用后会自动恢复）";
inline constexpr std::string_view kVoiceNotSetUpShortcutNote =
    "语音识别尚未设置（没有 API Key），全局语音快捷键未注册（填好并保存后会自动注册）";

// Removes every registration, then registers the lists: none when voice input is off or the
// recogniser has no key yet (read from `db`), since a key taken from the desktop must lead to a
// working dictation. Answers the warnings in the order they arose.
std::vector<std::string> register_all(ShortcutFacility& facility, database::Database& db, const VoiceShortcutConfig& config);

inline constexpr std::string_view kSecondaryInstanceShortcutNote =
    "当前为多开实例，全局快捷键由默认实例持有，本实例的修改要在默认实例下次启动后才会生效";

// The start-up registration: numbered instances skip it; warnings go to the start-up log.
void register_at_startup(ShortcutFacility& facility, database::Database& db, bool numbered_instance, std::uint32_t slot,
                         const std::function<void(const std::string&)>& startup_log);

}  // namespace tarnlex::voice

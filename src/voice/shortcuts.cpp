/*
 * Turns the user's shortcut texts into global key chords and their presses into events for the
 * page. The stored lists are loaded over the defaults, then register_all drops the old
 * registrations, checks that voice is on, keyed and supported by the session, and parses and
 * registers entry by entry. Problems with an entry become warning texts in the result and do not
 * stop the rest. The platform sits behind ShortcutFacility, so the same registration logic works
 * with another implementation. At startup a numbered instance stays out of this entirely.
 */
#include "voice/shortcuts.h"

#include <charconv>
#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "database/json_fields.h"
#include "ipc/events.h"
#include "voice/asr.h"
#include "voice/stored.h"

namespace tarnlex::voice {

namespace {

constexpr std::string_view kShortcutLogTarget = "tarnlex_lib::services::asr::voice_shortcut";

struct NamedKey {
    std::string_view name;
    std::string_view keysym;
};

// Key names as written in a shortcut (case-sensitive) and the X keysym each stands for.
constexpr NamedKey kNamedKeys[] = {
    {"Space", "space"},         {"Tab", "Tab"},           {"Enter", "Return"},       {"Return", "Return"},
    {"Escape", "Escape"},       {"Esc", "Escape"},        {"Backspace", "BackSpace"}, {"Delete", "Delete"},
    {"Del", "Delete"},          {"Insert", "Insert"},     {"Ins", "Insert"},         {"Home", "Home"},
    {"End", "End"},             {"PageUp", "Prior"},      {"PgUp", "Prior"},         {"PageDown", "Next"},
    {"PgDn", "Next"},           {"ArrowUp", "Up"},        {"Up", "Up"},              {"ArrowDown", "Down"},
    {"Down", "Down"},           {"ArrowLeft", "Left"},    {"Left", "Left"},          {"ArrowRight", "Right"},
    {"Right", "Right"},         {"AltLeft", "Alt_L"},     {"LAlt", "Alt_L"},         {"AltRight", "Alt_R"},
    {"RAlt", "Alt_R"},          {"ControlLeft", "Control_L"}, {"LCtrl", "Control_L"}, {"ControlRight", "Control_R"},
    {"RCtrl", "Control_R"},     {"ShiftLeft", "Shift_L"}, {"LShift", "Shift_L"},     {"ShiftRight", "Shift_R"},
    {"RShift", "Shift_R"},      {"CapsLock", "Caps_Lock"}, {"Backquote", "grave"},   {"`", "grave"},
    {"Backslash", "backslash"}, {"\\", "backslash"},      {"Slash", "slash"},        {"/", "slash"},
    {"Semicolon", "semicolon"}, {";", "semicolon"},       {"Quote", "apostrophe"},   {"'", "apostrophe"},
    {"Minus", "minus"},         {"-", "minus"},           {"Equal", "equal"},        {"=", "equal"},
    {"Comma", "comma"},         {",", "comma"},           {"Period", "period"},      {".", "period"},
};

// Changes A to Z and leaves other bytes alone, so multi-byte UTF-8 text passes through intact
// whatever the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Tries a single letter, a digit, a function key and the name table, in that order. A letter gives
// the lower-case keysym, "K" and "k" both "k", so Shift has to be written as a modifier.
Result<std::string> key_of(const std::string& part) {
    if (part.size() == 1 && std::isalpha(static_cast<unsigned char>(part[0]))) return ascii_lower(part);
    if (part.size() == 1 && part[0] >= '0' && part[0] <= '9') return part;
    if (!part.empty() && part.size() <= 3 && (part[0] == 'F' || part[0] == 'f')) {
        unsigned n = 0;
        const char* end = part.data() + part.size();
        auto [at, ec] = std::from_chars(part.data() + 1, end, n);
        // The number must fill the rest of the text. "f5" gives "F5" and "F25" is out of range,
        // while "Fn" has no number and falls through to the name table, which reports it as
        // unknown.
        if (ec == std::errc() && at == end && n <= 255) {
            if (n >= 1 && n <= 24) return fmt::format("F{}", n);
            return std::unexpected(AppError::invalid_input(core::say("voice.key_out_of_range", "F{number} 超出范围", {std::to_string(n)})));
        }
    }
    // An exact comparison: "Space" is found, "space" is not.
    for (const auto& k : kNamedKeys)
        if (k.name == part) return std::string(k.keysym);
    return std::unexpected(AppError::invalid_input(core::say("voice.unknown_key", "未知按键: {key}", {part})));
}

// Empty pieces are kept, so the result has at least one part and its last element can be read.
// "Ctrl + K" gives "Ctrl" and "K"; "Ctrl+" gives "Ctrl" and an empty part, which key_of then
// refuses.
std::vector<std::string> split_plus(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find('+', start);
        parts.push_back(core::trim_unicode(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// None means that nothing usable is stored and the caller keeps its default. An empty list is a
// value of its own: the user wants no shortcut.
Result<std::optional<std::vector<std::string>>> stored_list(database::Database& db, std::string_view key) {
    auto text = TRY(stored(db, key));
    if (!text) return std::nullopt;
    auto parsed = core::parse_json(*text);
    // An empty array passes this test too and is returned as an empty list, not as none.
    if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const auto& v) { return v.is_string(); }))
        return std::optional(parsed.get<std::vector<std::string>>());
    // The assistant's entry may also be plain text instead of a JSON array: a stored Alt+Q becomes
    // a list with that one shortcut, and blank text an empty list. For the other keys such text is
    // logged and ignored.
    if (key == "voice.shortcut.assistant") {
        auto single = core::trim_unicode(*text);
        return std::optional(single.empty() ? std::vector<std::string>{} : std::vector<std::string>{single});
    }
    core::log::warn(kShortcutLogTarget, "{} 解析失败: {}", key, "invalid type: expected a sequence of strings");
    return std::nullopt;
}

}  // namespace

constexpr auto fields_of(const VoiceShortcutConfig*) {
    using C = VoiceShortcutConfig;
    return std::tuple{core::field("normal", &C::normal), core::field("assistant", &C::assistant), core::field("history", &C::history)};
}
core::RecordType record_type(const VoiceShortcutConfig*) {
    return core::record_type_of<VoiceShortcutConfig>("VoiceShortcutConfig");
}
nlohmann::ordered_json to_json(const VoiceShortcutConfig& c) { return core::record_json(c); }

Result<VoiceShortcutConfig> shortcut_config_from_json(const nlohmann::json& value) {
    auto r = TRY(database::json_fields::FieldReader::of(value, "VoiceShortcutConfig"));
    VoiceShortcutConfig c;
    c.normal = TRY(r.text_list("normal"));
    c.assistant = TRY(r.text_list("assistant"));
    // A record without the history key is accepted and means no history shortcut.
    c.history = TRY(r.optional_text_list("history")).value_or(std::vector<std::string>{});
    return c;
}

VoiceShortcutConfig default_shortcut_config() { return {}; }

// The three lists are overlaid one by one on a default config, so a missing or unreadable list
// leaves its own default in place without touching the others. A failed database read ends the
// load.
Result<VoiceShortcutConfig> load_shortcut_config(database::Database& db) {
    VoiceShortcutConfig c;
    if (auto list = TRY(stored_list(db, "voice.shortcut.normal"))) c.normal = std::move(*list);
    if (auto list = TRY(stored_list(db, "voice.shortcut.assistant"))) c.assistant = std::move(*list);
    if (auto list = TRY(stored_list(db, "voice.shortcut.history"))) c.history = std::move(*list);
    return c;
}

// An empty list is written out too, so that loading finds a chosen empty list and does not bring
// the default back.
Result<void> save_shortcut_config(database::Database& db, const VoiceShortcutConfig& c) {
    TRY(store(db, "voice.shortcut.normal", core::dump_json(nlohmann::json(c.normal))));
    TRY(store(db, "voice.shortcut.assistant", core::dump_json(nlohmann::json(c.assistant))));
    TRY(store(db, "voice.shortcut.history", core::dump_json(nlohmann::json(c.history))));
    return {};
}

// Needed because key_of knows names such as AltLeft as keys, so parse_accelerator would accept one
// standing alone. Expects trimmed text and compares case exactly; a modifier key at the end of a
// combination, as in Ctrl+AltLeft, is not bare.
bool is_bare_modifier(std::string_view trimmed) {
    static constexpr std::string_view kBare[] = {"AltLeft", "AltRight", "ControlLeft", "ControlRight",
                                                 "ShiftLeft", "ShiftRight", "MetaLeft", "MetaRight"};
    if (trimmed.find('+') != std::string_view::npos) return false;
    return std::find(std::begin(kBare), std::end(kBare), trimmed) != std::end(kBare);
}

// The last part is the key and the parts before it are modifiers: "Ctrl+Shift+K" sets the Control
// and Shift bits and the keysym "k". Modifier names match in any case, named keys do not.
Result<platform::KeyChord> parse_accelerator(std::string_view text) {
    auto trimmed = core::trim_unicode(text);
    if (trimmed.empty()) return std::unexpected(AppError::invalid_input(core::say("voice.shortcut_empty", "空快捷键")));
    auto parts = split_plus(trimmed);
    platform::KeyChord chord;
    // Stops one short of the end, so a single part such as "F5" skips the loop and leaves the
    // modifiers as they were constructed.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto m = ascii_lower(parts[i]);
        if (m == "ctrl" || m == "control") chord.modifiers |= platform::kModControl;
        else if (m == "shift") chord.modifiers |= platform::kModShift;
        else if (m == "alt" || m == "option") chord.modifiers |= platform::kModAlt;
        else if (m == "meta" || m == "super" || m == "win" || m == "cmd" || m == "command") chord.modifiers |= platform::kModSuper;
        else return std::unexpected(AppError::invalid_input(core::say("voice.unknown_modifier", "未知修饰键: {key}", {m})));
    }
    chord.keysym = TRY(key_of(parts.back()));
    return chord;
}

// Press and release both matter here: holding the chord brackets the recording with a start and a
// stop event.
void on_normal_hotkey(bool pressed) { ipc::emit("voice:global-hotkey", pressed ? "start" : "stop"); }
void on_assistant_hotkey(bool pressed) { ipc::emit("voice:global-assistant-hotkey", pressed ? "start" : "stop"); }
// Opening the history is a single action, so the release is ignored.
void on_history_hotkey(bool pressed) {
    if (pressed) ipc::emit("voice:open-history", nullptr);
}

// Replaces the current registrations with those of config and returns the texts to show the user.
// An empty result means there is nothing to report, which includes the case where no shortcut was
// chosen.
std::vector<std::string> register_all(ShortcutFacility& facility, database::Database& db, const VoiceShortcutConfig& config) {
    // Both start as true, so settings that cannot be read leave the shortcuts working.
    bool enabled = true;
    bool keyed = true;
    if (auto asr = load_config(db)) {
        enabled = asr->enabled;
        keyed = !core::trim_unicode(asr->api_key).empty();
    } else {
        core::log::warn(kShortcutLogTarget, "读取 ASR 配置失败，按启用处理: {}", asr.error().display());
    }
    // Comes before the early returns below, so that switching voice off or removing the key also
    // drops chords registered earlier.
    facility.unregister_all();
    if (!enabled) {
        core::log::info(kShortcutLogTarget, "语音功能已被用户关闭，跳过全局语音快捷键注册");
        // This note is returned even when no shortcut is configured, unlike the two cases below.
        return {std::string(kVoiceOffShortcutNote)};
    }
    const bool chosen = !config.normal.empty() || !config.assistant.empty() || !config.history.empty();
    if (!keyed) {
        // Without a shortcut in the config there is nothing the missing key would disable, so no
        // note is given.
        if (!chosen) return {};
        core::log::info(kShortcutLogTarget, "语音识别没有 API Key，跳过全局语音快捷键注册");
        return {std::string(kVoiceNotSetUpShortcutNote)};
    }
    if (!facility.available()) {
        if (!chosen) return {};
        core::log::info(kShortcutLogTarget, "桌面会话不提供全局快捷键，跳过注册");
        return {core::say("voice.no_global_keys", "这个桌面会话不向应用程序提供全局快捷键：请用窗口里的 🎤 按钮说话")};
    }
    // Holds references into config, which outlives this local table. The handler is a plain
    // function and captures nothing, so a registered chord does not depend on this call's data.
    struct List {
        const std::vector<std::string>& entries;
        void (*handler)(bool);
        std::string_view label;
    };
    const List lists[] = {{config.normal, on_normal_hotkey, "普通模式快捷键注册成功"},
                          {config.assistant, on_assistant_hotkey, "助手模式快捷键注册成功"},
                          {config.history, on_history_hotkey, "打开历史快捷键注册成功"}};
    std::vector<std::string> warnings;
    for (const auto& list : lists) {
        for (const auto& entry : list.entries) {
            auto trimmed = core::trim_unicode(entry);
            // A blank entry counts as not set and gives no warning.
            if (trimmed.empty()) continue;
            // Tested before parsing, since several of these names would parse as ordinary keys.
            if (is_bare_modifier(trimmed)) {
                warnings.push_back(core::say("voice.bare_modifier", "{shortcut} 是单独的修饰键，不能作为全局快捷键，已跳过注册", {trimmed}));
                continue;
            }
            auto chord = parse_accelerator(entry);
            if (!chord) {
                warnings.push_back(core::say("core.unparsed", "{name} 解析失败: {reason}", {entry, chord.error().display()}));
                continue;
            }
            // A chord the platform refuses becomes a warning, and the loop goes on with the next
            // entry.
            if (auto done = facility.register_chord(*chord, list.handler); !done) {
                warnings.push_back(core::say("voice.shortcut_failed", "{shortcut} 注册失败: {reason}", {entry, done.error().display()}));
                continue;
            }
            core::log::info(kShortcutLogTarget, "{}: {}", list.label, entry);
        }
    }
    return warnings;
}

namespace {

// Holds no state of its own: the registrations live in the platform module, so two objects of this
// class would act on the same set.
class PlatformShortcuts final : public ShortcutFacility {
public:
    void unregister_all() override { platform::global_shortcuts::unregister_all(); }
    Result<void> register_chord(const platform::KeyChord& chord, std::function<void(bool)> handler) override {
        return core::as_result(platform::global_shortcuts::register_chord(chord, std::move(handler)));
    }
    bool available() override { return platform::global_shortcuts::available(); }
};

}  // namespace

// Created on the first call and kept until the program exits, so callers may hold the reference.
ShortcutFacility& shortcut_facility() {
    static PlatformShortcuts facility;
    return facility;
}

void register_at_startup(ShortcutFacility& facility, database::Database& db, bool numbered_instance, std::uint32_t slot,
                         const std::function<void(const std::string&)>& startup_log) {
    // Returns before the facility is touched or the settings are read, leaving the chords to the
    // default instance.
    if (numbered_instance) {
        startup_log(fmt::format("多开实例 instance-{}：跳过全局快捷键注册（仅默认实例持有）", slot));
        core::log::info(kShortcutLogTarget, "多开实例 instance-{}：全局快捷键由默认实例持有，本实例可用应用内 FAB 触发", slot);
        return;
    }
    auto config = load_shortcut_config(db);
    if (!config) startup_log(fmt::format("读取快捷键配置失败，使用默认: {}", config.error().display()));
    // Settings that fail to load are replaced by the defaults, so startup still registers
    // something usable.
    auto warnings = register_all(facility, db, config ? *config : default_shortcut_config());
    if (warnings.empty()) startup_log("全局语音快捷键已应用");
    // Warnings go both to the startup log and to the regular log.
    for (const auto& w : warnings) {
        startup_log("快捷键警告: " + w);
        core::log::warn(kShortcutLogTarget, "快捷键警告: {}", w);
    }
}

}  // namespace tarnlex::voice

// The voice shortcuts: the chord parser, the stored lists, and register_all against a fake
// facility that refuses a chord it already holds, as the desktop's does.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "ipc/events.h"
#include "voice/fixture.h"
#include "voice/shortcuts.h"

namespace tarnlex::voice {
namespace {

using testing::VoiceDb;
using platform::KeyChord;

// Covers the voice shortcuts from text to event: accelerator texts are parsed into chords, the
// lists are stored and loaded as settings, and register_all hands chords with their handlers to a
// facility. That facility is an in-memory fake which records attempts, keeps the accepted handlers
// and counts removals, so a test can fire a handler itself and read the event it causes. Settings
// and the fake's state persist within a test, so later steps build on earlier ones.
TEST(ShortcutParser, Table) {
    using namespace platform;
    struct Case {
        std::string text;
        std::optional<KeyChord> chord;
        std::string error;
    };
    // Modifiers are read without regard to case or surrounding spaces, but a named key is not:
    // "Space" parses and "space" is unknown. Naming the same modifier twice, as in "Super+Win+7",
    // gives it once. F0 and F25 are out of range, whereas F100 is not taken for a function key at
    // all. An empty part is reported as a key at the end and as a modifier elsewhere.
    const Case cases[] = {
        {"ctrl+SHIFT+h", KeyChord{kModControl | kModShift, "h"}, ""},
        {" Ctrl + Shift + H ", KeyChord{kModControl | kModShift, "h"}, ""},
        {"Ctrl+shift+space", std::nullopt, "参数无效: 未知按键: space"},
        {"Alt+Space", KeyChord{kModAlt, "space"}, ""},
        {"Super+Win+7", KeyChord{kModSuper, "7"}, ""},
        {"f5", KeyChord{0, "F5"}, ""},
        {"F24", KeyChord{0, "F24"}, ""},
        {"F0", std::nullopt, "参数无效: F0 超出范围"},
        {"F25", std::nullopt, "参数无效: F25 超出范围"},
        {"F100", std::nullopt, "参数无效: 未知按键: F100"},
        {"Ctrl+", std::nullopt, "参数无效: 未知按键: "},
        {"Ctrl++A", std::nullopt, "参数无效: 未知修饰键: "},
        {"Hyper+A", std::nullopt, "参数无效: 未知修饰键: hyper"},
        {"   ", std::nullopt, "参数无效: 空快捷键"},
        {"Ctrl+ShiftLeft", KeyChord{kModControl, "Shift_L"}, ""},
        {"Cmd+PgDn", KeyChord{kModSuper, "Next"}, ""},
        {"Option+`", KeyChord{kModAlt, "grave"}, ""},
    };
    for (const auto& c : cases) {
        auto got = parse_accelerator(c.text);
        if (c.chord) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().display();
            EXPECT_EQ(*got, *c.chord) << c.text;
        } else {
            // "parsed" matches no expected text, so a wrongly accepted accelerator fails here
            // without its missing error being read.
            EXPECT_EQ(got ? "parsed" : got.error().display(), c.error) << c.text;
        }
    }
    // Only a modifier key on its own counts; together with another modifier it is a valid chord,
    // as "Ctrl+ShiftLeft" is in the table.
    EXPECT_TRUE(is_bare_modifier("ControlLeft"));
    EXPECT_FALSE(is_bare_modifier("Ctrl+ShiftLeft"));
}

// Holds chords as the desktop does: a second registration of the same chord is refused.
class FakeFacility : public ShortcutFacility {
public:
    // Chords stay in the order they were accepted, and the tests find a handler by its index.
    std::vector<std::pair<KeyChord, std::function<void(bool)>>> held;
    // Refused chords are listed here too, which is how a test can tell "nothing tried" from
    // "nothing held".
    std::vector<KeyChord> attempts;
    int removals = 0;
    bool offered = true;  // a Wayland session offers no global keys
    bool available() override { return offered; }
    // Attempts are not cleared here, so a test that checks them resets them itself.
    void unregister_all() override {
        ++removals;
        held.clear();
    }
    Result<void> register_chord(const KeyChord& chord, std::function<void(bool)> handler) override {
        // Logged before the duplicate check, so that a refusal still counts as an attempt.
        attempts.push_back(chord);
        for (const auto& h : held)
            if (h.first == chord) return std::unexpected(AppError::custom("taken"));
        held.emplace_back(chord, std::move(handler));
        return {};
    }
};

class Shortcuts : public VoiceDb {
protected:
    FakeFacility facility;
    std::vector<std::string> events;
    // Declared after events, because its handler writes there: the list is built first and
    // destroyed last.
    ipc::Subscription sub = ipc::subscribe(
        [this](const ipc::Event& e) { events.push_back(e.name + " " + core::dump_json(e.payload)); }, ipc::Reach::view);
};

TEST_F(Shortcuts, StoredListsFallBackAsTheyShould) {
    // A fresh install chooses no keys.
    EXPECT_EQ(core::dump_json(to_json(*load_shortcut_config(*db))), R"({"normal":[],"assistant":[],"history":[]})");
    set("voice.shortcut.assistant", " F9 ");
    set("voice.shortcut.normal", "[]");
    set("voice.shortcut.history", "not json");
    // Neither value is a JSON list, yet they end differently: " F9 " is taken as a single shortcut
    // and trimmed, while "not json" leaves its list empty.
    EXPECT_EQ(core::dump_json(to_json(*load_shortcut_config(*db))), R"({"normal":[],"assistant":["F9"],"history":[]})");
    set("voice.shortcut.history", R"(["Ctrl+Shift+H"])");
    EXPECT_EQ(load_shortcut_config(*db)->history, std::vector<std::string>{"Ctrl+Shift+H"});
    // The lists are given in the order normal, assistant, history.
    ASSERT_TRUE(save_shortcut_config(*db, {{"F6"}, {"Alt+A", "F7"}, {}}));
    EXPECT_EQ(*database::get_setting(*db, db->main(), "voice.shortcut.assistant"), R"(["Alt+A","F7"])");
    auto decoded = shortcut_config_from_json(nlohmann::json::parse(R"({"normal":["F1"],"assistant":[],"x":1})"));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->history.empty());
    // A missing history becomes an empty list, but a missing assistant refuses the whole record.
    EXPECT_FALSE(shortcut_config_from_json(nlohmann::json::parse(R"({"normal":["F1"]})")));
}

TEST_F(Shortcuts, RegisterAllOrderWarningsAndHandlers) {
    set("asr.apiKey", "sk-asr");
    auto warnings = register_all(facility, *db, {{"F1", "F2"}, {"F3", "F4"}, {"Ctrl+Shift+H"}});
    EXPECT_TRUE(warnings.empty());
    // Chords are registered in the order normal, assistant, history, so index 4 is the history
    // key.
    ASSERT_EQ(facility.held.size(), 5u);
    EXPECT_EQ(facility.held[4].first, (KeyChord{platform::kModControl | platform::kModShift, "h"}));

    // The blank entry is skipped without a warning, while the bare modifier and the unknown one
    // are each reported and do not stop the rest. F1 appears again under assistant and is refused
    // because the normal list already holds it.
    VoiceShortcutConfig config{{"F1", "  ", "ControlLeft", "Hyper+A"}, {"F1", "F3"}, {"Ctrl+Shift+H"}};
    warnings = register_all(facility, *db, config);
    EXPECT_EQ(warnings, (std::vector<std::string>{"ControlLeft 是单独的修饰键，不能作为全局快捷键，已跳过注册",
                                                  "Hyper+A 解析失败: 参数无效: 未知修饰键: hyper", "F1 注册失败: taken"}));
    ASSERT_EQ(facility.held.size(), 3u);  // F1 (normal), F3, Ctrl+Shift+H
    // Each of the two register_all calls released the earlier keys once. Without that, F1 would
    // already have been refused for the normal list.
    EXPECT_EQ(facility.removals, 2);

    // Five handler calls give four events: the normal key reports both start and stop, but the
    // history key acts only on the press, so its release adds nothing.
    facility.held[0].second(true);
    facility.held[0].second(false);
    facility.held[1].second(true);
    facility.held[2].second(true);
    facility.held[2].second(false);
    EXPECT_EQ(events, (std::vector<std::string>{"voice:global-hotkey \"start\"", "voice:global-hotkey \"stop\"",
                                                "voice:global-assistant-hotkey \"start\"", "voice:open-history null"}));
}

TEST_F(Shortcuts, NoKeyIsTakenUntilVoiceIsSetUpAndKeysAreChosen) {
    const VoiceShortcutConfig chosen{{"F1"}, {}, {"Ctrl+Shift+H"}};
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        VoiceShortcutConfig config;
        std::vector<std::string> warnings;
        std::size_t held;
        // Rows that leave this out describe a session that does offer global keys.
        bool offered = true;
    };
    const std::string no_keys = "这个桌面会话不向应用程序提供全局快捷键：请用窗口里的 🎤 按钮说话";
    // Settings carry over from row to row. That is why "set up, nothing chosen" has to switch
    // voice on again, and why the last two rows still have a key: their outcome comes from the
    // session alone. When no keys are chosen there is no warning, whatever else is wrong.
    const std::vector<Case> cases = {
        {"a fresh install", {}, default_shortcut_config(), {}, 0},
        {"keys chosen, no recogniser key", {}, chosen, {std::string(kVoiceNotSetUpShortcutNote)}, 0},
        {"a blank key is no key", {{"asr.apiKey", "  "}}, chosen, {std::string(kVoiceNotSetUpShortcutNote)}, 0},
        {"voice switched off", {{"asr.apiKey", "sk"}, {"asr.enabled", "false"}}, chosen, {std::string(kVoiceOffShortcutNote)}, 0},
        {"set up, nothing chosen", {{"asr.apiKey", "sk"}, {"asr.enabled", "true"}}, default_shortcut_config(), {}, 0},
        {"set up and chosen", {{"asr.apiKey", "sk"}, {"asr.enabled", "true"}}, chosen, {}, 2},
        {"a session without global keys, nothing chosen", {}, default_shortcut_config(), {}, 0, false},
        {"a session without global keys: said once, nothing tried", {}, chosen, {no_keys}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [k, v] : c.settings) set(k, v);
        facility.offered = c.offered;
        facility.attempts.clear();
        // The facility is shared by all the rows, so its removals are compared with the count
        // before this call.
        const int removals = facility.removals;
        EXPECT_EQ(register_all(facility, *db, c.config), c.warnings);
        if (!c.offered) {
            EXPECT_TRUE(facility.attempts.empty());
        }
        // The row that holds two chords is followed by one that expects none, so earlier keys are
        // let go even when the session offers no global keys.
        EXPECT_EQ(facility.held.size(), c.held);
        EXPECT_EQ(facility.removals, removals + 1);  // what an earlier save registered is released
    }
    // The start-up of a fresh install registers nothing and says all is applied.
    facility.offered = true;
    facility.attempts.clear();
    set("asr.apiKey", "");
    std::vector<std::string> log;
    register_at_startup(facility, *db, false, 0, [&](const std::string& line) { log.push_back(line); });
    // No shortcut list was stored in this test, so the start-up loads empty lists.
    EXPECT_TRUE(facility.attempts.empty());
    EXPECT_EQ(log, std::vector<std::string>{"全局语音快捷键已应用"});
}

TEST_F(Shortcuts, StartUpSkipsNumberedInstances) {
    std::vector<std::string> log;
    auto keep = [&](const std::string& line) { log.push_back(line); };
    // Instance 2 is turned away before anything is registered, and the log holds only the line
    // that says so.
    register_at_startup(facility, *db, true, 2, keep);
    EXPECT_EQ(log, std::vector<std::string>{"多开实例 instance-2：跳过全局快捷键注册（仅默认实例持有）"});
    EXPECT_TRUE(facility.attempts.empty());
    log.clear();
    set("asr.apiKey", "sk-asr");
    set("voice.shortcut.normal", R"(["F1","F1"])");
    register_at_startup(facility, *db, false, 0, keep);
    // The second F1 is refused by the fake because the first is already held. The warning is the
    // only line: the message that the shortcuts were applied is not logged beside it.
    EXPECT_EQ(log, std::vector<std::string>{"快捷键警告: F1 注册失败: taken"});
}

}  // namespace
}  // namespace tarnlex::voice

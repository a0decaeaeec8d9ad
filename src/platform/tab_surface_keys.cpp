// GDK keys named as web pages name them (`key`, `code`, `keyCode`), for the tab surface.
#include <gdk/gdk.h>
#include <string_view>

#include "platform/tab_surface.h"

namespace tarnlex::platform {
namespace {

// A key whose `key` value is a name rather than the character it types. Its key_code applies
// whichever physical key sent it, and text is empty for keys that type nothing.
struct NamedKey {
    guint keyval;
    std::string_view key;
    int key_code;
    std::string_view text;  // what a press types
};

// Scanned by keyval, first match wins. Main and keypad variants repeat the same values: Return and
// KP_Enter both report Enter and 13, and only the physical key tells them apart. F1 and F10 to F12
// agree with the arithmetic in describe_key: F10 is 112 + 9 = 121.
constexpr NamedKey kNamedKeys[] = {
    {GDK_KEY_Return, "Enter", 13, "\r"},
    {GDK_KEY_KP_Enter, "Enter", 13, "\r"},
    {GDK_KEY_ISO_Enter, "Enter", 13, "\r"},
    {GDK_KEY_Tab, "Tab", 9, ""},
    {GDK_KEY_ISO_Left_Tab, "Tab", 9, ""},
    {GDK_KEY_Escape, "Escape", 27, ""},
    {GDK_KEY_BackSpace, "Backspace", 8, ""},
    {GDK_KEY_Delete, "Delete", 46, ""},
    {GDK_KEY_KP_Delete, "Delete", 46, ""},
    {GDK_KEY_Insert, "Insert", 45, ""},
    {GDK_KEY_KP_Insert, "Insert", 45, ""},
    {GDK_KEY_Up, "ArrowUp", 38, ""},
    {GDK_KEY_Down, "ArrowDown", 40, ""},
    {GDK_KEY_Left, "ArrowLeft", 37, ""},
    {GDK_KEY_Right, "ArrowRight", 39, ""},
    {GDK_KEY_KP_Up, "ArrowUp", 38, ""},
    {GDK_KEY_KP_Down, "ArrowDown", 40, ""},
    {GDK_KEY_KP_Left, "ArrowLeft", 37, ""},
    {GDK_KEY_KP_Right, "ArrowRight", 39, ""},
    {GDK_KEY_Home, "Home", 36, ""},
    {GDK_KEY_End, "End", 35, ""},
    {GDK_KEY_Page_Up, "PageUp", 33, ""},
    {GDK_KEY_Page_Down, "PageDown", 34, ""},
    {GDK_KEY_KP_Home, "Home", 36, ""},
    {GDK_KEY_KP_End, "End", 35, ""},
    {GDK_KEY_KP_Page_Up, "PageUp", 33, ""},
    {GDK_KEY_KP_Page_Down, "PageDown", 34, ""},
    {GDK_KEY_Shift_L, "Shift", 16, ""},
    {GDK_KEY_Shift_R, "Shift", 16, ""},
    {GDK_KEY_Control_L, "Control", 17, ""},
    {GDK_KEY_Control_R, "Control", 17, ""},
    {GDK_KEY_Alt_L, "Alt", 18, ""},
    {GDK_KEY_Alt_R, "Alt", 18, ""},
    {GDK_KEY_ISO_Level3_Shift, "AltGraph", 225, ""},
    {GDK_KEY_Super_L, "Meta", 91, ""},
    {GDK_KEY_Super_R, "Meta", 92, ""},
    {GDK_KEY_Meta_L, "Meta", 91, ""},
    {GDK_KEY_Meta_R, "Meta", 92, ""},
    {GDK_KEY_Caps_Lock, "CapsLock", 20, ""},
    {GDK_KEY_Num_Lock, "NumLock", 144, ""},
    {GDK_KEY_Scroll_Lock, "ScrollLock", 145, ""},
    {GDK_KEY_Pause, "Pause", 19, ""},
    {GDK_KEY_Print, "PrintScreen", 44, ""},
    {GDK_KEY_Menu, "ContextMenu", 93, ""},
    {GDK_KEY_F1, "F1", 112, ""},
    {GDK_KEY_F10, "F10", 121, ""},
    {GDK_KEY_F11, "F11", 122, ""},
    {GDK_KEY_F12, "F12", 123, ""},
};

// X keycodes (evdev numbering + 8) of the physical keys, as `code` names them.
struct PhysicalKey {
    // Escape is evdev key 1, so its row says 9.
    unsigned keycode;
    std::string_view code;
    int key_code;  // the US-layout keyCode of keys whose character varies by layout
};

// Rows are found by a linear scan, so their order is free; a binary search would miss the
// out-of-order ones at the end.
constexpr PhysicalKey kPhysicalKeys[] = {
    {9, "Escape", 27},        {10, "Digit1", 49},       {11, "Digit2", 50},      {12, "Digit3", 51},
    {13, "Digit4", 52},       {14, "Digit5", 53},       {15, "Digit6", 54},      {16, "Digit7", 55},
    {17, "Digit8", 56},       {18, "Digit9", 57},       {19, "Digit0", 48},      {20, "Minus", 189},
    {21, "Equal", 187},       {22, "Backspace", 8},     {23, "Tab", 9},          {24, "KeyQ", 81},
    {25, "KeyW", 87},         {26, "KeyE", 69},         {27, "KeyR", 82},        {28, "KeyT", 84},
    {29, "KeyY", 89},         {30, "KeyU", 85},         {31, "KeyI", 73},        {32, "KeyO", 79},
    {33, "KeyP", 80},         {34, "BracketLeft", 219}, {35, "BracketRight", 221}, {36, "Enter", 13},
    {37, "ControlLeft", 17},  {38, "KeyA", 65},         {39, "KeyS", 83},        {40, "KeyD", 68},
    {41, "KeyF", 70},         {42, "KeyG", 71},         {43, "KeyH", 72},        {44, "KeyJ", 74},
    {45, "KeyK", 75},         {46, "KeyL", 76},         {47, "Semicolon", 186},  {48, "Quote", 222},
    {49, "Backquote", 192},   {50, "ShiftLeft", 16},    {51, "Backslash", 220},  {52, "KeyZ", 90},
    {53, "KeyX", 88},         {54, "KeyC", 67},         {55, "KeyV", 86},        {56, "KeyB", 66},
    {57, "KeyN", 78},         {58, "KeyM", 77},         {59, "Comma", 188},      {60, "Period", 190},
    {61, "Slash", 191},       {62, "ShiftRight", 16},   {63, "NumpadMultiply", 106}, {64, "AltLeft", 18},
    {65, "Space", 32},        {66, "CapsLock", 20},     {67, "F1", 112},         {68, "F2", 113},
    {69, "F3", 114},          {70, "F4", 115},          {71, "F5", 116},         {72, "F6", 117},
    {73, "F7", 118},          {74, "F8", 119},          {75, "F9", 120},         {76, "F10", 121},
    {77, "NumLock", 144},     {79, "Numpad7", 103},     {80, "Numpad8", 104},    {81, "Numpad9", 105},
    {82, "NumpadSubtract", 109}, {83, "Numpad4", 100},  {84, "Numpad5", 101},    {85, "Numpad6", 102},
    {86, "NumpadAdd", 107},   {87, "Numpad1", 97},      {88, "Numpad2", 98},     {89, "Numpad3", 99},
    {90, "Numpad0", 96},      {91, "NumpadDecimal", 110}, {95, "F11", 122},      {96, "F12", 123},
    {104, "NumpadEnter", 13}, {105, "ControlRight", 17}, {106, "NumpadDivide", 111}, {108, "AltRight", 18},
    {110, "Home", 36},        {111, "ArrowUp", 38},     {112, "PageUp", 33},     {113, "ArrowLeft", 37},
    {114, "ArrowRight", 39},  {115, "End", 35},         {116, "ArrowDown", 40},  {117, "PageDown", 34},
    {118, "Insert", 45},      {119, "Delete", 46},      {133, "MetaLeft", 91},   {134, "MetaRight", 92},
    {135, "ContextMenu", 93}, {127, "Pause", 19},       {107, "PrintScreen", 44}, {78, "ScrollLock", 145},
};

// Derives the web `location` from the spelling of `code`: 1 left, 2 right, 3 keypad, 0 otherwise.
// Arrows and brackets are excluded because they end in Left or Right without being one of a
// modifier pair: ShiftLeft gives 1, ArrowLeft gives 0. An empty code gives 0.
int location_of(std::string_view code) {
    if (code.ends_with("Left") && code != "ArrowLeft" && code != "BracketLeft") return 1;
    if (code.ends_with("Right") && code != "ArrowRight" && code != "BracketRight") return 2;
    if (code.starts_with("Numpad")) return 3;
    return 0;
}

void append_utf8(std::string& out, gunichar c) {
    // g_unichar_to_utf8 writes at most 6 bytes and no terminator, so the append must use the
    // returned length.
    char buf[6];
    int n = g_unichar_to_utf8(c, buf);
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Combines two independent lookups: the hardware keycode gives code, location and a positional key
// code, while the keyval gives key, key_code and text. Keyval `a` on keycode 38 without modifiers
// becomes code KeyA, key a, key_code 65 and, on a press, text a.
KeyInput describe_key(unsigned keyval, unsigned hardware_keycode, unsigned state, bool down) {
    KeyInput k;
    k.down = down;
    if (state & GDK_MOD1_MASK) k.modifiers |= kModAlt;
    if (state & GDK_CONTROL_MASK) k.modifiers |= kModCtrl;
    // Super and Meta share the one web meta flag.
    if (state & (GDK_SUPER_MASK | GDK_META_MASK)) k.modifiers |= kModMeta;
    if (state & GDK_SHIFT_MASK) k.modifiers |= kModShift;

    // 0 means the position is unknown; no table row uses it.
    int physical_key_code = 0;
    for (const auto& p : kPhysicalKeys)
        if (p.keycode == hardware_keycode) {
            k.code = p.code;
            physical_key_code = p.key_code;
            break;
        }
    // Has to follow the scan, which supplies the code it reads.
    k.location = location_of(k.code);

    bool named = false;
    for (const auto& n : kNamedKeys)
        if (n.keyval == keyval) {
            k.key = n.key;
            k.key_code = n.key_code;
            // Modifiers do not suppress this text: Ctrl+Enter still carries "\r".
            k.text = n.text;
            named = true;
            break;
        }
    if (!named && keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) {
        // GDK numbers F1 to F12 consecutively, so the offset gives both values: F5 is offset 4,
        // hence "F5" and 112 + 4 = 116.
        k.key = "F" + std::to_string(keyval - GDK_KEY_F1 + 1);
        k.key_code = 112 + static_cast<int>(keyval - GDK_KEY_F1);
        named = true;
    }
    if (!named) {
        gunichar c = gdk_keyval_to_unicode(keyval);
        // A keyval without a character converts to 0; this bound keeps it, the control characters
        // and DEL out of key and text.
        if (c >= 0x20 && c != 0x7F) {
            // Z typed at the KeyY position reports 90, not 89, while é at the Digit2 position
            // reports 50. A digit uses its own character code only when the position is unknown,
            // so keypad 1 stays 97 rather than 49.
            append_utf8(k.key, c);
            // Letters keep their letter's code on every layout; other keys take their position's.
            if (c < 0x80 && g_ascii_isalpha(static_cast<gchar>(c))) k.key_code = g_ascii_toupper(static_cast<gchar>(c));
            else if (c < 0x80 && g_ascii_isdigit(static_cast<gchar>(c)) && physical_key_code == 0) k.key_code = static_cast<int>(c);
            else k.key_code = physical_key_code;
            // Shortcuts type nothing; Shift and AltGr do.
            if (!(k.modifiers & (kModCtrl | kModAlt | kModMeta))) k.text = k.key;
        } else if (keyval >= GDK_KEY_dead_grave && keyval <= GDK_KEY_dead_greek) {
            // A dead key waits for the next key to compose with, so no text is set here.
            k.key = "Dead";
            k.key_code = physical_key_code;
        } else {
            k.key = "Unidentified";
            k.key_code = physical_key_code;
        }
    }
    if (k.key_code == 0) k.key_code = physical_key_code;
    // A release types nothing; clearing here covers both the table's text and the typed character.
    if (!down) k.text.clear();
    return k;
}

}  // namespace tarnlex::platform

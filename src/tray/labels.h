#pragma once
// The tray menu's texts in its two languages, and the tools' display names.
#include <string>
#include <string_view>

namespace tarnlex::tray {

// Chinese when the language code, lower-cased, starts with "zh"; English otherwise. An unknown
// key is its own text.
std::string label(std::string_view key, std::string_view locale);
// "Unknown" for an id outside the nine.
std::string_view provider_display_names(std::string_view tool_id);

// "Tarnlex v{}", or "Tarnlex v{} · {} {}" for a numbered instance.
std::string menu_title(std::string_view version, const std::optional<unsigned>& instance, std::string_view locale);
// "Tarnlex [主实例]" or "Tarnlex [实例 {}]".
std::string tooltip_text(const std::optional<unsigned>& instance);

// The text of a recent-session slot: the trimmed title, "(untitled)", or cut to 35 + "…".
std::string session_slot_text(std::string_view title);
// The text of a recent-project slot: "{name}  ·  …/{parent}" or the name alone, cut to 47 + "…".
std::string project_slot_text(std::string_view name, std::string_view path);

}  // namespace tarnlex::tray

#pragma once
// Design mode: an element picker in a tab's page that highlights what the pointer is over and,
// on a click, hands a description of the element (stable selector, rectangle, changed styles,
// HTML excerpt, React component) back through the tab's return channel; and pictures of a
// rectangle of the page at its pixel density.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::browser {

inline constexpr std::string_view kDesignPickEvent = "browser://design-pick";
inline constexpr std::size_t kDesignPickLimit = 262144;

Fallible<void> design_mode_start(const std::string& label);
Fallible<void> design_mode_stop(const std::string& label);
bool in_design_mode(const std::string& label);
// A pick sent by the page of caller: ignored unless that tab is in design mode.
Fallible<void> design_pick(const std::string& caller, const std::string& payload);
// The picture's file path in the screenshot folder.
Fallible<std::string> design_capture(const std::string& label, double x, double y, double width, double height,
                                     std::optional<double> dpr);

}  // namespace tarnlex::browser

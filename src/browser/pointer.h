#pragma once
// Pointer actions as trusted input: click an element at the centre of its first content quad
// (or its box), click or tap a point, hover an element.
#include <nlohmann/json.hpp>
#include <string>

#include "core/error.h"

namespace tarnlex::browser {

Fallible<nlohmann::json> click(const std::string& label, const std::string& selector);
Fallible<nlohmann::json> click_at(const std::string& label, double x, double y);
Fallible<nlohmann::json> tap(const std::string& label, double x, double y);
Fallible<nlohmann::json> hover(const std::string& label, const std::string& selector);

// The press or release of the left button at a point.
nlohmann::json mouse_button_params(std::string_view type, double x, double y);
// The centre of the first quad of DOM.getContentQuads; none when there is no usable quad.
std::optional<std::pair<double, double>> first_quad_centre(const nlohmann::json& quads_result);
// Text a page script uses to outline an element for a moment: `hl(el)`.
std::string highlight_function();

}  // namespace tarnlex::browser

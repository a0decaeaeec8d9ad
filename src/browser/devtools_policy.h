#pragma once
// What a tab's developer tools may ask of the browser through their relay: everything of the
// tab's own page and the frames and workers inside it, nothing that reaches past it (the
// browser's other targets and windows, its end, its cookies of every site, its ports).
#include <nlohmann/json.hpp>
#include <string_view>

namespace tarnlex::browser {

// True for a request the relay passes on to the tab's session; the others are answered as
// methods the session does not have.
bool devtools_request_relayed(std::string_view method, const nlohmann::json& params);

}  // namespace tarnlex::browser

#pragma once
// The window operations a page may ask of the shell (`plugin:window|…`, `plugin:webview|…`), after
// the access table admitted the call: the application's extra windows (the desktop pet) made from
// the application's own pages, and their place, size, visibility, keep-above, click-through and
// drag.
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/error.h"
#include "shell/access_table.h"

namespace tarnlex::shell {

// The answer of one operation of module "window" or "webview" asked by the page of window caller,
// or its refusal; "Command <op> not found" for one not built here.
Fallible<nlohmann::json> perform_window_operation(const AccessTable& access, std::string_view caller, std::string_view module,
                                                  std::string_view op, const nlohmann::json& args);

}  // namespace tarnlex::shell

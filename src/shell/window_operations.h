#pragma once
// The window operations a page may ask of the shell (`plugin:window|…`, `plugin:webview|…`), after
// the access table admitted the call: the application's extra windows (the desktop pet) made from
// the application's own pages; their place, size, title, visibility, keep-above, click-through,
// drag and frame controls; their state; and the monitors.
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/error.h"
#include "platform/uri_schemes.h"
#include "shell/access_table.h"

namespace tarnlex::shell {

// The answer of one operation of module "window" or "webview" asked by call's page, or its
// refusal; "Command <op> not found" for one not built here. A web page (not one of the
// application's own) acts on its own window only.
Fallible<nlohmann::json> perform_window_operation(const AccessTable& access, const platform::IpcCall& call, std::string_view module,
                                                  std::string_view op, const nlohmann::json& args);

// Whether perform_window_operation answers op of module.
bool answers_window_operation(std::string_view module, std::string_view op);

}  // namespace tarnlex::shell

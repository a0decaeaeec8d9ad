#pragma once
// The bridge between pages and the core: a page's invoke(name, args) arrives here with the
// calling window's label and page. The shell's own operations (`plugin:<module>|<operation>`)
// pass the access table and are answered here (`shell_operations.h`); an application command
// from a page that is not the application's own is refused, every other goes to the command
// handler. Events go out to every window's listeners.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/uri_schemes.h"
#include "shell/context.h"

namespace tarnlex::shell {

using CommandHandler = std::function<void(platform::IpcCall, platform::IpcReply)>;

// Serves the application scheme from ctx's front-end and routes IPC calls; before init_display.
void install_ipc_bridge(const shell::ApplicationContext& ctx, CommandHandler handler);

// Sends a named event to every window; callable from any thread.
void emit_event(std::string event, const nlohmann::json& payload);

}  // namespace tarnlex::shell

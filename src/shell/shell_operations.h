#pragma once
// The shell's own operations (`plugin:<module>|<operation>`), each call judged by the access
// table first: the application's identity, process exit and restart, events from a page, the
// opener, the update check, and the windows (`window_operations.h`). The catalogue in
// `access/permissions.json` names these operations and no other.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uri_schemes.h"
#include "shell/access_table.h"
#include "shell/context.h"

namespace tarnlex::shell {

// Checks the call against ctx's access table, then runs it: the operation's answer, or the
// rejection text (the ACL refusal, the operation's own, or "Command <operation> not found" for an
// admitted one nobody answers). Process exit and restart and the update check are answered only
// through answer_plugin_call.
Fallible<nlohmann::json> perform_plugin_call(const ApplicationContext& ctx, const platform::IpcCall& call);
// perform_plugin_call answered on reply; an admitted process exit or restart ends the application.
void answer_plugin_call(const ApplicationContext& ctx, const platform::IpcCall& call, platform::IpcReply& reply);

// Whether the shell answers the operation key, whoever may call it.
bool shell_answers(std::string_view key);

// The opener's scope test for one target (key "url" or "path") opened by the default handler or,
// when program is set, by that program: none when admitted, else the refusal text.
std::optional<std::string> opener_refusal(const AccessDecision& decision, std::string_view key, std::string_view target,
                                          const std::optional<std::string>& program);

// The refusal of an application command called from a page that is not the application's own,
// none when the call may go on to the dispatcher.
std::optional<std::string> remote_page_refusal(const platform::IpcCall& call);

}  // namespace tarnlex::shell

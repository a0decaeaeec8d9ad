// Client integration: connect and disconnect the ten MCP clients, their status, the assistant's
// folder, the sidecar report and the endpoint tunnelled to remote workspaces; thin declarations
// over integration/.
#include "commands/groups.h"
#include "commands/strict_record.h"
#include "core/agent_tools.h"
#include "integration/assistant.h"
#include "integration/clients.h"
#include "integration/limits.h"
#include "integration/remote_mcp.h"
#include "integration/status.h"
#include "ipc/registrar.h"
#include "providers/registry.h"
#include "ssh/pool.h"
#include "startup/app_state.h"

// Record arguments decode through the integration area's strict readers.
namespace nlohmann {
// The specialization has to stand in namespace nlohmann and before the first
// record<SimpleIntegrationInput> below, because the library picks its converter by type when the
// template is instantiated. StrictRecord gets the reader as a template argument, so type and
// reader are tied together at compile time. To accept a new field of this input, change
// simple_input_from_json, not this file.
template <>
struct adl_serializer<tarnlex::integration::SimpleIntegrationInput>
    : tarnlex::commands::StrictRecord<tarnlex::integration::SimpleIntegrationInput,
                                      &tarnlex::integration::simple_input_from_json> {};
// A separate input type with its own reader, so that connecting and disconnecting can take
// different fields without loosening each other's checks.
template <>
struct adl_serializer<tarnlex::integration::DisconnectSimpleInput>
    : tarnlex::commands::StrictRecord<tarnlex::integration::DisconnectSimpleInput,
                                      &tarnlex::integration::disconnect_simple_input_from_json> {};
// Claude Code does not share the simple input: its connect command takes this record, and it is
// registered apart from the loop over the simple clients.
template <>
struct adl_serializer<tarnlex::integration::ClaudeCodeIntegrationInput>
    : tarnlex::commands::StrictRecord<tarnlex::integration::ClaudeCodeIntegrationInput,
                                      &tarnlex::integration::claude_input_from_json> {};
// Counterpart of the Claude Code input above for disconnecting, again with a reader of its own.
template <>
struct adl_serializer<tarnlex::integration::DisconnectClaudeCodeInput>
    : tarnlex::commands::StrictRecord<tarnlex::integration::DisconnectClaudeCodeInput,
                                      &tarnlex::integration::disconnect_claude_input_from_json> {};
}  // namespace nlohmann

namespace tarnlex::commands {

using startup::AppState;
namespace ig = integration;

// Every handler here first builds the integration context from the application state. TRY leaves
// the handler with the error when that fails, so nothing in integration/ runs without a context.
// The parameters of a handler follow its args(...) list in number, order and type, so the two have
// to be changed together.
void register_remote_mcp_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using ssh::SshConnectionPool;
    // The return type is spelled out because TRY may return an error from the middle of the
    // lambda, which the compiler could not reconcile with the type of the last return.
    reg.async("ensure_remote_mcp", args(shared<AppState>("state"), shared<SshConnectionPool>("pool"), str("workspaceId")),
              [](AppState& state, SshConnectionPool&, const std::string& workspace) -> Fallible<ig::RemoteMcpSetup> {
                  return ig::ensure_remote_mcp(TRY(ig::context_of(state)), workspace);
              });
    // Takes the same arguments as ensure_remote_mcp, so a page can undo the setup with the
    // workspace id it used to create it. Success carries no value.
    reg.async("revoke_remote_mcp", args(shared<AppState>("state"), shared<SshConnectionPool>("pool"), str("workspaceId")),
              [](AppState& state, SshConnectionPool&, const std::string& workspace) -> Fallible<void> {
                  return ig::revoke_remote_mcp(TRY(ig::context_of(state)), workspace);
              });
    reg.sync("resolve_sidecar_info", args(shared<AppState>("state")), [](AppState& state) -> Fallible<ig::SidecarInfo> {
        return ig::sidecar_info(TRY(ig::context_of(state)));
    });
}

// Claude Code is declared by hand because of its own input types, the other clients by two loops
// over the same list. A client added to kSimpleClients therefore gets both its connect and its
// disconnect command without a change here.
void register_client_integration_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    reg.async("integrate_claude_code",
              args(shared<AppState>("state"), record<ig::ClaudeCodeIntegrationInput>("input", "ClaudeCodeIntegrationInput")),
              [](AppState& state, const ig::ClaudeCodeIntegrationInput& input) -> Fallible<ig::IntegrationResult> {
                  return ig::integrate_claude_code(TRY(ig::context_of(state)), input);
              });
    // One command for each entry, its name put together from the client's suffix: a suffix "abc"
    // gives integrate_abc. The suffixes must differ from one another and from "claude_code", or
    // two commands would claim one name.
    for (const auto client : ig::kSimpleClients)
        reg.async(fmt::format("integrate_{}", ig::command_suffix(client)),
                  args(shared<AppState>("state"), record<ig::SimpleIntegrationInput>("input", "SimpleIntegrationInput")),
                  [client](AppState& state, const ig::SimpleIntegrationInput& input) -> Fallible<ig::IntegrationResult> {
                      // The client is captured by value, since the handler runs long after the
                      // loop variable is gone.
                      return ig::integrate(TRY(ig::context_of(state)), client, input);
                  });
    reg.async("disconnect_claude_code",
              args(shared<AppState>("state"), record<ig::DisconnectClaudeCodeInput>("input", "DisconnectClaudeCodeInput")),
              [](AppState& state, const ig::DisconnectClaudeCodeInput& input) -> Fallible<ig::DisconnectResult> {
                  return ig::disconnect_claude_code(TRY(ig::context_of(state)), input);
              });
    // Uses the same suffixes as the connect loop, so the names pair up: integrate_abc and
    // disconnect_abc act on the same client value.
    for (const auto client : ig::kSimpleClients)
        reg.async(fmt::format("disconnect_{}", ig::command_suffix(client)),
                  args(shared<AppState>("state"), record<ig::DisconnectSimpleInput>("input", "DisconnectSimpleInput")),
                  [client](AppState& state, const ig::DisconnectSimpleInput& input) -> Fallible<ig::DisconnectResult> {
                      return ig::disconnect(TRY(ig::context_of(state)), client, input);
                  });
    // Holds the main thread: the Grok listing has a short limit of its own.
    reg.sync("integration_status", args(shared<AppState>("state")), [](AppState& state) -> Fallible<ig::IntegrationStatus> {
        // The limit is handed in from here, so this command's waiting time can be tuned without
        // touching the status code itself.
        return ig::integration_status(TRY(ig::context_of(state)), ig::limits::kGrokStatusTimeout);
    });
}

void register_assistant_workspace_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using providers::registry::ProviderRegistry;
    // The provider registry is needed only to look up which instruction file the chosen provider
    // reads.
    reg.async("prepare_assistant_workspace",
              args(shared<AppState>("state"), shared<ProviderRegistry>("registry"), opt_str("provider")),
              [](AppState& state, ProviderRegistry& registry,
                 const std::optional<std::string>& provider) -> Fallible<ig::AssistantWorkspaceInfo> {
                  // Only an absent provider falls back to Claude Code. An empty string counts as
                  // given and is passed on as the id.
                  const std::string id = provider.value_or(std::string(core::kClaudeCode));
                  // The id is used twice, to find the instruction file name and as the provider
                  // itself, so both come from the same choice after the fallback.
                  return ig::prepare_assistant_workspace(TRY(ig::context_of(state)), state.data_dir, state.tool_dirs.gemini,
                                                         ig::instruction_file_name(registry, id), id);
              });
    // Works from the data directory alone, so it needs no integration context and has no error to
    // report.
    reg.sync("assistant_workspace_path", args(shared<AppState>("state")), [](AppState& state) {
        return ig::assistant_workspace_path(state.data_dir).string();
    });
}

}  // namespace tarnlex::commands

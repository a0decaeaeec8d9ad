/*
 * Builds a read and a write command from one RawConfigFile, so both resolve the file through the
 * same address function. The handlers hold their own copy of the config and ask for the address on
 * each call, not at registration.
 */
#include "commands/raw_config_commands.h"

#include <fmt/format.h>

#include "commands/reply_records.h"
#include "ipc/registrar.h"
#include "ssh/pool.h"

namespace tarnlex::commands {

// config.file is a view, and copying the config copies no characters, so the text it points to
// must outlive the registered handlers; a string literal does.
void register_raw_config_commands(ipc::Registrar& reg, std::string_view tool, RawConfigFile config) {
    using namespace ipc::params;
    using ssh::SshConnectionPool;
    using workspace::workspace_or_local;
    using Opt = std::optional<std::string>;

    reg.async(fmt::format("read_{}_config", tool), args(shared<SshConnectionPool>("pool"), opt_str("workspaceId")),
              [config](SshConnectionPool& pool, const Opt& ws) -> Fallible<std::string> {
                  return workspace::read_text_or_empty(pool, workspace_or_local(ws), TRY(config.address()));
              });
    reg.async(fmt::format("write_{}_config", tool),
              args(shared<SshConnectionPool>("pool"), opt_str("workspaceId"), str("content")),
              [config](SshConnectionPool& pool, const Opt& ws, const std::string& content) -> Fallible<void> {
                  TRY(config.check(content, config.file));
                  return workspace::write_text(pool, workspace_or_local(ws), TRY(config.address()), content);
              });
}

}  // namespace tarnlex::commands

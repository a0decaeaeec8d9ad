// Installing Node.js and agent tools on a host, with the installer's output as progress events:
// thin declarations over src/remote/install.h.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "ipc/events.h"
#include "ipc/registrar.h"
#include "providers/registry.h"
#include "remote/install.h"

namespace tarnlex::commands {

// Called from register_remote_terminal_commands and not from register_all.
void register_remote_install_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using providers::ProviderRegistry;
    using ssh::SshConnectionPool;
    using OptStr = std::optional<std::string>;
    // Static so that both handlers can use it without capturing it, and so that it still exists
    // when they run, long after registration has returned. The event holds the text alone, as a
    // JSON string, without the host or tool it belongs to.
    static const remote::InstallProgress progress = [](const std::string& text) {
        ipc::emit(remote::kRemoteInstallProgress, nlohmann::json(text));
    };

    reg.async("install_remote_tool",
              args(db(), shared<SshConnectionPool>("pool"), shared<ProviderRegistry>("registry"),
                   str("hostId"), str("toolId"), opt_str("version")),
              [](database::Database& db, SshConnectionPool& pool, ProviderRegistry& registry, const std::string& host,
                 const std::string& tool, const OptStr& version) {
                  // The braces fill the request by position: host, tool, version. A missing
                  // version stays empty.
                  return remote::install_remote_tool(db, pool, registry, {host, tool, version}, progress);
              });
    // Takes the distribution family and root flag from the caller; this handler looks up neither.
    reg.async("install_remote_nodejs",
              args(shared<SshConnectionPool>("pool"), str("hostId"), str("distroFamily"), boolean("isRoot"),
                   opt_str("majorVersion")),
              [](SshConnectionPool& pool, const std::string& host, const std::string& family, bool is_root,
                 const OptStr& major) { return remote::install_remote_nodejs(pool, {host, family, is_root, major}, progress); });
}

}  // namespace tarnlex::commands

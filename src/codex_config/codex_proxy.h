#pragma once
// What the applies need of the local Responses-to-Chat-Completions proxy: its port and a way to
// point it at an upstream and start it. The proxies area installs the real one; until then no
// proxy is installed and endpoints are written as given (with a warning).
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "proxies/claude/login.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::codex_config {

class CodexProxy {
public:
    virtual ~CodexProxy() = default;
    // Sets the upstream (trimmed of blanks and trailing "/") and its key, which the proxy alone
    // then holds, and starts the proxy when it is not running; the port it listens on, or why not.
    virtual Fallible<std::uint16_t> configure_and_start(const std::string& base_url, const std::string& api_key) = 0;
    // The port it listens on (or would): the base port plus the instance's offset.
    virtual std::uint16_t port() const = 0;
    // What Codex presents to it: random for each run of the application, so auth.json never holds
    // the upstream's key and a program that takes the port while we are stopped receives nothing
    // it can spend.
    virtual std::string access_key() const = 0;
};

void install_codex_proxy(std::shared_ptr<CodexProxy> proxy);
// Installs the local proxy of the proxies area, listening at its base port plus the offset, and
// gives the Claude proxy the Codex login it spends (codex_login_files).
void install_local_codex_proxy(std::uint32_t port_offset);
// auth.json in Codex's home and the identity this area reads from it.
proxies::claude::CodexLoginFiles codex_login_files();
// At start-up: the first active local Codex profile with an API key whose endpoint needs the
// proxy points it at that endpoint and starts it, and while Codex's files still hold that profile
// they are written again with this run's access key; a failure is logged and the start goes on.
void warm_codex_proxy(database::Database& db);
// At a clean exit: while Codex's files still point at the proxy for that profile, they are written
// as the endpoint itself with its own key, so nothing names the proxy's port while we are stopped.
void restore_direct_codex_config(database::Database& db);
// The installed proxy, null when there is none.
std::shared_ptr<CodexProxy> codex_proxy();
// The installed proxy's port, else the base port.
std::uint16_t codex_proxy_port();
// The base URL Codex's provider entry names for the proxy on that port.
std::string codex_proxy_url(std::uint16_t port);

}  // namespace tarnlex::codex_config

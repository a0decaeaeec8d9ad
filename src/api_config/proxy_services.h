#pragma once
// What profiles need of the protocol-translating proxies and the network-proxy settings: the
// local Anthropic-to-Chat-Completions proxy and the proxy environment of a tool's children.
// The proxies area installs its own; until then the chat proxy is unavailable (applies point
// Claude Code straight at the upstream) and no proxy environment applies.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnlex::database {
class Database;
}

namespace tarnlex::api_config {

// Whether a profile whose endpoint needs a local protocol proxy is written through it (with the
// proxy's access key of this run) or as it is (its upstream and its own key: at exit, when the
// proxy goes).
enum class ProxyUse { AsNeeded, Direct };

class ChatProxy {
public:
    virtual ~ChatProxy() = default;
    // Stores the upstream and starts the proxy when it is not running.
    virtual Result<void> configure_and_start(const std::string& upstream_base_url, const std::string& model,
                                             const std::string& api_key) = 0;
    // Stops it when it runs; harmless otherwise.
    virtual void stop() = 0;
    // The port it listens on (or would) on 127.0.0.1.
    virtual std::uint16_t port() const = 0;
    // What Claude Code presents to it: random for each run of the application, so the settings
    // file never holds the upstream's key and a program that takes the port while we are stopped
    // receives nothing it can spend.
    virtual std::string access_key() const = 0;
};

class ProxyEnvironment {
public:
    virtual ~ProxyEnvironment() = default;
    // HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, their lower-case twins, NO_PROXY and no_proxy for a
    // child of the tool; empty when no proxy applies or the settings cannot be read.
    virtual std::map<std::string, std::string> tool_child_env(database::Database& db, std::string_view tool_id) = 0;
};

struct ProxyServices {
    std::shared_ptr<ChatProxy> chat_proxy;
    std::shared_ptr<ProxyEnvironment> environment;
};

// Installs the process-wide services (either member may be left null: the unavailable form).
void install_proxy_services(ProxyServices services);
// The installed services, with the unavailable forms filled in.
ProxyServices proxy_services();

// "http://127.0.0.1:<port>" of the chat proxy.
std::string local_chat_proxy_url(const ChatProxy& proxy);

}  // namespace tarnlex::api_config

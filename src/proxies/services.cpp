/*
 * Connects the api_config interfaces to the proxies: one adapter forwards environment requests to
 * tool_launch_proxy_env, the other forwards chat-proxy calls to the anthropic_chat instance.
 * Neither adapter holds state of its own, so they can be created afresh at each installation.
 */
#include "proxies/services.h"

#include "api_config/proxy_services.h"
#include "proxies/anthropic_chat/proxy.h"
#include "proxies/claude/proxy.h"
#include "proxies/proxy_env.h"

namespace tarnlex::proxies {
namespace {

class LaunchProxyEnvironment final : public api_config::ProxyEnvironment {
public:
    std::map<std::string, std::string> tool_child_env(database::Database& db, std::string_view tool_id) override {
        return tool_launch_proxy_env(db, tool_id);
    }
};

class LocalChatProxy final : public api_config::ChatProxy {
public:
    Result<void> configure_and_start(const std::string& upstream_base_url, const std::string& model,
                                     const std::string& api_key) override {
        TRY(core::as_result(anthropic_chat::instance().configure_and_start(upstream_base_url, model, api_key)));
        return {};
    }
    // The interface returns nothing here, so the result of stopping is dropped.
    void stop() override { (void)anthropic_chat::instance().stop(); }
    std::uint16_t port() const override { return anthropic_chat::instance().port(); }
    std::string access_key() const override { return anthropic_chat::instance().access_key(); }
};

}  // namespace

void install_proxy_services(std::uint32_t port_offset) {
    // The instances are initialised before the adapters are installed, because LocalChatProxy goes
    // through instance() on every call. The claude proxy is initialised too but has no entry in
    // the services.
    anthropic_chat::init_instance(port_offset);
    claude::init_instance(port_offset);
    api_config::ProxyServices services;
    services.environment = std::make_shared<LaunchProxyEnvironment>();
    services.chat_proxy = std::make_shared<LocalChatProxy>();
    api_config::install_proxy_services(std::move(services));
}

}  // namespace tarnlex::proxies

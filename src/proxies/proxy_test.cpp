/*
 * Checks the configured proxy by sending requests through it to up to four endpoints in turn, and
 * returns at the first acceptable answer. The database overload only reads the settings and passes
 * them on; the other builds the proxy once and uses it for each probe. Exit-address endpoints come
 * first because only they yield an address to report, while a connectivity endpoint shows merely
 * that traffic gets through.
 */
#include "proxies/proxy_test.h"

#include <fmt/format.h>

#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "database/database.h"
#include "http/client.h"
#include "proxies/limits.h"
#include "proxies/network_proxy.h"

namespace tarnlex::proxies {
namespace {

std::unexpected<core::CommandError> internal(std::string message) {
    return std::unexpected(core::CommandError{"INTERNAL", std::move(message)});
}

// Leaves the slot untouched, and so its default in force, when the key is missing or its value is
// blank. The first pair with the key decides: a blank one ends the search even if a later
// duplicate holds a value.
void take_probe_setting(const database::SettingPairs& settings, std::string_view key, std::string& slot) {
    for (const auto& [k, v] : settings) {
        if (k != key) continue;
        if (auto value = core::trim_unicode(v); !value.empty()) slot = value;
        return;
    }
}

}  // namespace

ProxyProbeEndpoints read_probe_endpoints(const database::SettingPairs& settings) {
    ProxyProbeEndpoints out{{std::string(limits::kDefaultExitIpUrls[0]), std::string(limits::kDefaultExitIpUrls[1])},
                            {std::string(limits::kDefaultConnectivityUrls[0]), std::string(limits::kDefaultConnectivityUrls[1])}};
    for (std::size_t i = 0; i < 2; ++i) {
        take_probe_setting(settings, kExitIpUrlKeys[i], out.exit_ip[i]);
        take_probe_setting(settings, kConnectivityUrlKeys[i], out.connectivity[i]);
    }
    return out;
}

std::expected<std::string, core::CommandError> test_proxy(database::Database& db) {
    auto settings = database::get_all_settings(db, db.main());
    if (!settings) return std::unexpected(core::CommandError::from_app_error(settings.error()));
    return test_proxy(*settings);
}

std::expected<std::string, core::CommandError> test_proxy(const database::SettingPairs& settings) {
    const auto url = proxy_url(read_proxy_settings(settings));
    if (!url) return std::unexpected(core::CommandError{"INVALID_INPUT", core::say("proxies.incomplete", "代理配置不完整（请检查主机和端口）")});
    auto proxy = build_proxy(*url);
    if (!proxy) return internal(core::say("tool_config.bad_proxy", "代理配置无效: {reason}", {proxy.error()}));

    const auto endpoints = read_probe_endpoints(settings);
    // Each failed probe overwrites this, so when all four fail the final error names the second
    // connectivity endpoint.
    std::string last_failure;
    // One probe: true when it ended the test; `answer` is set when it did.
    auto probe = [&](const std::string& endpoint, bool wants_address, std::string& answer) {
        http::Request request;
        request.url = endpoint;
        request.proxy = *proxy;
        request.timeout = limits::kProxyTestTimeout;
        auto response = http::send(request);
        if (!response) {
            last_failure = core::say("proxies.probe_failed", "{endpoint} 请求失败: {reason}", {endpoint, response.error().cause()});
            return false;
        }
        // Any 2xx passes, so a connectivity endpoint may answer 200 as well as 204; a 302 that
        // arrives here counts as a failure.
        if (response->status < 200 || response->status > 299) {
            last_failure = core::say("proxies.probe_status", "{endpoint} 返回状态码 {status}", {endpoint, http::status_text(response->status)});
            return false;
        }
        // The body is ignored here, since a 204 answer has none.
        if (!wants_address) {
            answer = core::say("proxies.connected_no_ip", "代理连通（未获取到出口 IP）");
            return true;
        }
        const std::string address = core::trim_unicode(core::lossy_utf8(response->body));
        // A 2xx with a blank body gives no address to report, so the next endpoint is tried.
        if (address.empty()) {
            last_failure = core::say("proxies.probe_empty", "{endpoint} 响应为空", {endpoint});
            return false;
        }
        // The service's text is data: serialised, never pasted into the JSON.
        answer = core::dump_json(nlohmann::json{{"origin", address}});
        return true;
    };
    std::string answer;
    for (const auto& endpoint : endpoints.exit_ip)
        if (probe(endpoint, true, answer)) return answer;
    for (const auto& endpoint : endpoints.connectivity)
        if (probe(endpoint, false, answer)) return answer;
    return internal(core::say("proxies.test_failed", "代理连接测试失败（已尝试 4 个稳定端点均不可达）：{reason}", {last_failure}));
}

}  // namespace tarnlex::proxies

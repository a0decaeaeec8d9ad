#include "browser/devtools_policy.h"

#include <array>

namespace tarnlex::browser {
namespace {

// The browser's own domains: they answer for every tab and window of the route.
constexpr std::array<std::string_view, 3> kBrowserDomains = {"Browser.", "SystemInfo.", "Tethering."};
// Single methods that reach past the tab: every site's cookies, and the targets' own requests
// that name another target or list them all.
constexpr std::array<std::string_view, 4> kBrowserWide = {"Network.getAllCookies", "Storage.getCookies", "Storage.setCookies",
                                                          "Storage.clearCookies"};
// Of the Target domain only what keeps to the tab's own children.
constexpr std::array<std::string_view, 2> kOwnTargets = {"Target.setAutoAttach", "Target.detachFromTarget"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view method) {
    for (auto m : list)
        if (m == method) return true;
    return false;
}

}  // namespace

bool devtools_request_relayed(std::string_view method, const nlohmann::json& params) {
    if (method == "Browser.getVersion") return true;
    for (auto domain : kBrowserDomains)
        if (method.starts_with(domain)) return false;
    if (listed(kBrowserWide, method)) return false;
    if (method.starts_with("Target.")) {
        if (listed(kOwnTargets, method)) return true;
        // The tab's own record (without a target named) tells nothing of the others.
        return method == "Target.getTargetInfo" && !(params.is_object() && params.contains("targetId"));
    }
    return true;
}

}  // namespace tarnlex::browser

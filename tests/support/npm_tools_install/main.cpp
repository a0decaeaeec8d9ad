// Installs the agent CLIs into the build folder (build/npm-tools), and the official SDKs the proxy
// tests drive the proxies with (build/npm-proxy-sdks, from their committed lock), unless an
// earlier run did: run by ctest before the tests that start them, so none of those holds its slot
// or spends its own time limit waiting for npm. A registry out of reach is no failure here: those tests then skip, each
// with the reason.
#include <iostream>

#include "support/npm_tools.h"

int main() {
    int status = 0;
    const auto report = [&](const tarnlex::testing::NpmTools& tools, const std::string& what) {
        if (tools.ok) {
            std::cout << what << "\n";
        } else if (!tools.skip_reason.empty()) {
            std::cout << "not installed: " << tools.skip_reason << "\n";
        } else {
            std::cerr << tools.failure << "\n";
            status = 1;
        }
    };
    report(tarnlex::testing::ensure_npm_tools(), "the agent CLIs are in " + tarnlex::testing::npm_tools_dir().string());
    report(tarnlex::testing::ensure_proxy_sdks(), "the proxy SDKs are in " + tarnlex::testing::npm_locked_dir("npm-proxy-sdks").string());
    return status;
}

// Installs the agent CLIs into the build folder (build/npm-tools) unless an earlier run did: run by
// ctest before the tests that start them, so none of those holds its slot or spends its own time
// limit waiting for npm. A registry out of reach is no failure here: those tests then skip, each
// with the reason.
#include <iostream>

#include "support/npm_tools.h"

int main() {
    const auto tools = tarnlex::testing::ensure_npm_tools();
    if (tools.ok) {
        std::cout << "the agent CLIs are in " << tarnlex::testing::npm_tools_dir().string() << "\n";
        return 0;
    }
    if (!tools.skip_reason.empty()) {
        std::cout << "not installed: " << tools.skip_reason << "\n";
        return 0;
    }
    std::cerr << tools.failure << "\n";
    return 1;
}

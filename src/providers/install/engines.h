#pragma once
// A package's `engines.node` range against the Node.js that will run it, read before npm installs
// anything: npm itself only warns (EBADENGINE) and installs a tool that then cannot start.
#include <optional>
#include <string>
#include <string_view>

namespace tarnlex::providers::install {

// Whether `version` ("20.20.2", a leading "v" allowed) lies in an npm range: comparator sets
// joined by "||", each of ">=1.2.3", ">1", "<=1.2", "<2", "=1.2.3", "1.2.x", "^1.2", "~1.2.3", "*"
// or "1.2 - 2", space-separated. A range or a version it cannot read does not refuse.
bool node_satisfies(std::string_view version, std::string_view range);

// The first number of a version text, for the upgrade hint ("22" of ">=22.19.0").
std::optional<unsigned> first_major(std::string_view range);

}  // namespace tarnlex::providers::install

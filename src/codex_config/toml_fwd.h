#pragma once
// toml++'s document types by name alone, for headers that pass a config.toml table along: the
// library's header is heavy and carries its own defines, so only the sources that read or build
// a table include <toml++/toml.h> (and link PkgConfig::TOMLPP).
namespace toml {
inline namespace v3 {
class node;
class table;
}  // namespace v3
}  // namespace toml

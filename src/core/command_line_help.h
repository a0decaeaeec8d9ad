#pragma once
// --help and --version of the four executables, answered before anything else starts: a person
// at a terminal reads them, and the packages' manual pages are made from them.
#include <optional>
#include <string_view>

namespace tarnlex::core {

// What `<program> --help` prints: the synopsis lines after "Usage:", a paragraph on what the
// program is, and its options, one "  --switch   what it does" line each.
struct CommandLineHelp {
    std::string_view program;
    std::string_view synopsis;
    std::string_view description;
    std::string_view options;
};

// The exit code when the first argument is --help, -h or --version (the text on standard output),
// else none: the program goes on with its arguments as they are.
std::optional<int> answer_help_or_version(int argc, char** argv, const CommandLineHelp& help);

}  // namespace tarnlex::core

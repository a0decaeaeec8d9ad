/*
 * Answers a help or version request from the first argument alone, so a switch placed later, as in
 * `prog run --help`, is left to the program.
 */
#include "core/command_line_help.h"

#include <cstdio>
#include <fmt/format.h>
#include <string>

#include "core/file_logs.h"

namespace tarnlex::core {

std::optional<int> answer_help_or_version(int argc, char** argv, const CommandLineHelp& help) {
    if (argc < 2) return std::nullopt;
    const std::string_view first = argv[1];
    std::string text;
    if (first == "--version") {
        text = fmt::format("{} {}\n", help.program, kVersion);
    } else if (first == "--help" || first == "-h") {
        text = fmt::format("Usage: {}\n\n{}\n\nOptions:\n{}  --help     show this help and exit\n  --version  show the version and exit\n",
                           help.synopsis, help.description, help.options);
    } else {
        return std::nullopt;
    }
    std::fputs(text.c_str(), stdout);
    // Text still buffered is written out here, so a failed write, such as to a full disk, gives
    // exit code 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace tarnlex::core

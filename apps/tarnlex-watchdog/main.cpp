/*
 * Starts the watchdog process. Help and version options end it at once with their own status;
 * otherwise the malloc arenas are limited and the crash hook is installed before any supervision
 * begins. The command line then goes unchanged to watchdog_main, whose result becomes the exit
 * status, so the options in the help text are not parsed here.
 */
#include "core/command_line_help.h"
#include "core/crash_hook.h"
#include "core/memory_release.h"
#include "startup/watchdog.h"

namespace {

constexpr tarnlex::core::CommandLineHelp kHelp{
    "tarnlex-watchdog",
    "tarnlex-watchdog --main PROGRAM --pty-host PROGRAM --dump-dir FOLDER [-- ARGUMENT...]",
    "The watchdog of Tarnlex, started by tarnlex itself: it starts the PTY host, then the application\n"
    "under supervision, and starts the application again after a crash (not after a clean exit),\n"
    "so the terminals kept by the PTY host survive. It is not meant to be started by hand.",
    "  --main PROGRAM      the application to supervise\n"
    "  --pty-host PROGRAM  the PTY host to start first\n"
    "  --dump-dir FOLDER   where the watchdog's log and crash reports go\n"
    "  -- ARGUMENT...      arguments given to every start of the application\n",
};

}  // namespace

int main(int argc, char** argv) {
    if (auto code = tarnlex::core::answer_help_or_version(argc, argv, kHelp)) return *code;
    tarnlex::core::limit_malloc_arenas();
    tarnlex::core::install_crash_hook();
    return tarnlex::startup::watchdog_main(argc, argv);
}

/*
 * Starts the desktop application: a help or version request is answered at once, otherwise the
 * process-wide settings are applied first and control then passes to the startup code, whose
 * result becomes the exit status.
 */
#include "core/command_line_help.h"
#include "core/descriptors.h"
#include "core/memory_release.h"
#include "platform/web_collection.h"
#include "platform/web_painting.h"
#include "shell/shell.h"
#include "startup/startup.h"

namespace {

constexpr tarnlex::core::CommandLineHelp kHelp{
    "tarnlex",
    "tarnlex [--instance N]",
    "Tarnlex, a desktop workbench for command-line AI coding agents: it installs the agent tools,\n"
    "runs them in terminals here or over SSH, keeps their sessions, profiles and settings, and serves\n"
    "them an MCP server. It opens one window and needs a graphical session (X11 or Wayland). Unless\n"
    "it is already supervised, it starts tarnlex-watchdog, which keeps it and its terminals running.",
    "  --instance N  run as the numbered instance N (2 to 99), with its own data and tool folders\n",
};

}  // namespace

int main(int argc, char** argv) {
    // The test is whether a code came back, not its value: a 0 also returns here, before any setup
    // below.
    if (auto code = tarnlex::core::answer_help_or_version(argc, argv, kHelp)) return *code;
    tarnlex::core::limit_malloc_arenas();
    tarnlex::platform::choose_web_painting();
    tarnlex::platform::choose_web_collection();
    // Many phones, agents and terminals at once meet the system's limit, not a default of 1024.
    tarnlex::core::raise_open_file_limit();
    // run_app is handed over uncalled, so process_entry gets control before the shell does.
    return tarnlex::startup::process_entry(argc, argv, tarnlex::shell::run_app);
}

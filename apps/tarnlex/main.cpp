#include "core/descriptors.h"
#include "core/memory_release.h"
#include "platform/web_painting.h"
#include "shell/shell.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
    tarnlex::core::limit_malloc_arenas();
    tarnlex::platform::choose_web_painting();
    // Many phones, agents and terminals at once meet the system's limit, not a default of 1024.
    tarnlex::core::raise_open_file_limit();
    return tarnlex::startup::process_entry(argc, argv, tarnlex::shell::run_app);
}

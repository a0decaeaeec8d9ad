#include "core/memory_release.h"
#include "shell/shell.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
    tarnlex::core::limit_malloc_arenas();
    return tarnlex::startup::process_entry(argc, argv, tarnlex::shell::run_app);
}

#include "core/crash_hook.h"
#include "core/memory_release.h"
#include "startup/watchdog.h"

int main(int argc, char** argv) {
    tarnlex::core::limit_malloc_arenas();
    tarnlex::core::install_crash_hook();
    return tarnlex::startup::watchdog_main(argc, argv);
}

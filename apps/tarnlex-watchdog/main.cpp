#include "core/crash_hook.h"
#include "startup/watchdog.h"

int main(int argc, char** argv) {
    tarnlex::core::install_crash_hook();
    return tarnlex::startup::watchdog_main(argc, argv);
}

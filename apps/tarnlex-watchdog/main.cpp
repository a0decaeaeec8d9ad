#include "core/crash_hook.h"
#include "startup/watchdog.h"

int main(int argc, char** argv) {
    tarnlex::lib::install_crash_hook();
    return tarnlex::watchdog::watchdog_main(argc, argv);
}

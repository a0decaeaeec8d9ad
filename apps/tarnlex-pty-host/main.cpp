#include <cstdio>

#include "core/crash_hook.h"

int main() {
    tarnlex::lib::install_crash_hook();
    std::fputs("[tarnlex-pty-host] not built yet\n", stderr);
    return 1;
}

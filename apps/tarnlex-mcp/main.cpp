#include <cstdio>

#include "core/crash_hook.h"

int main() {
    tarnlex::core::install_crash_hook();
    std::fputs("[tarnlex-mcp] not built yet\n", stderr);
    return 1;
}

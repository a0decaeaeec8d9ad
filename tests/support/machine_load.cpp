/*
 * Joins the number of online processors with the first lines of the kernel's load and pressure
 * files.
 */
#include "support/machine_load.h"

#include <fstream>
#include <unistd.h>

namespace tarnlex::testing {
namespace {

std::string first_line_of(const char* path) {
    std::ifstream in(path);
    std::string line;
    // A kernel without pressure accounting lacks those files; their parts then say "unreadable"
    // and the rest still stands.
    return std::getline(in, line) ? line : "unreadable";
}

}  // namespace

std::string machine_load() {
    return std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores, load " + first_line_of("/proc/loadavg") +
           "; pressure cpu " + first_line_of("/proc/pressure/cpu") + "; memory " + first_line_of("/proc/pressure/memory") +
           "; io " + first_line_of("/proc/pressure/io");
}

}  // namespace tarnlex::testing

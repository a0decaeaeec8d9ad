#include "support/process_state.h"

#include <fstream>
#include <string>

namespace tarnlex::testing {

bool process_running(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state follows the name, which is in parentheses and may itself hold ") ".
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace tarnlex::testing

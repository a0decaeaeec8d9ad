/*
 * Judges a pid from one stat reading.
 */
#include "support/process_state.h"

#include "core/proc_stat.h"

namespace tarnlex::testing {

bool process_running(pid_t pid) {
    // A failed fork's -1 counts as not running.
    if (pid <= 0) return false;
    const auto stat = core::read_proc_stat(pid);
    return stat && stat->state != 'Z';
}

}  // namespace tarnlex::testing

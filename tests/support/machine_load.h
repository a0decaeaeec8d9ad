#pragma once
// The machine's load in one line, for the message of a wait that ran out: a long run queue or time
// lost waiting for the CPU, memory or disk tells a starved test apart from a fault.
#include <string>

namespace tarnlex::testing {

// "<n> cores, load <loadavg>; pressure cpu <...>; memory <...>; io <...>".
std::string machine_load();

}  // namespace tarnlex::testing

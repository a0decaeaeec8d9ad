#pragma once
// One registration function per command group, each defined in src/commands/<group>.cpp.
namespace tarnlex::ipc {
class Registrar;
}

namespace tarnlex::commands {

}  // namespace tarnlex::commands

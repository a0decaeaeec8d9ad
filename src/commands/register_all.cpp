#include "commands/register_all.h"

#include "commands/groups.h"
#include "ipc/registrar.h"

namespace tarnlex::commands {

void register_all(ipc::Registrar& reg) {
    // Groups in handler order.
    (void)reg;
}

}  // namespace tarnlex::commands

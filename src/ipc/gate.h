#pragma once
// The window gate in front of the dispatcher: what preview and embedded-panel views may call,
// the in-flight registry, and the slow-command line for calls that hold the main thread >= 1 s.
#include "ipc/call.h"
#include "ipc/dispatcher.h"

namespace tarnlex::ipc {

// Refuses what the calling view may not call (answering it), otherwise records, times and
// dispatches the call. Gives invoke_handler's flag, or true for a refused call.
bool invoke_gate(ipc::Dispatcher& dispatcher, ipc::Call&& call);


// What a transport calls on its main thread for every application command: the gate, then
// "Command <name> not found" for a name that is not in the table. The call is answered exactly once.
void deliver(Dispatcher& dispatcher, Call call);

}  // namespace tarnlex::ipc

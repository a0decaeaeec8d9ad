#include "ssh/session_handle.h"

#include <libssh/libssh.h>

namespace tarnlex::ssh {

SessionHandle& SessionHandle::operator=(SessionHandle&& other) noexcept {
    if (this != &other) {
        if (session_) ssh_free(session_);
        session_ = other.release();
    }
    return *this;
}

SessionHandle::~SessionHandle() {
    if (session_) ssh_free(session_);
}

void SessionHandle::disconnect() {
    if (!session_) return;
    // libssh sends SSH_DISCONNECT_BY_APPLICATION; it offers no way to choose the description.
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
}

}  // namespace tarnlex::ssh

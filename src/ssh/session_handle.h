#pragma once
// Owns one libssh session that no I/O thread runs yet (during handshake and authentication).
struct ssh_session_struct;

namespace tarnlex::ssh {

class SessionHandle {
public:
    SessionHandle() = default;
    explicit SessionHandle(ssh_session_struct* session) : session_(session) {}
    SessionHandle(SessionHandle&& other) noexcept : session_(other.release()) {}
    SessionHandle& operator=(SessionHandle&& other) noexcept;
    SessionHandle(const SessionHandle&) = delete;
    SessionHandle& operator=(const SessionHandle&) = delete;
    // Frees the session, which closes its socket without a disconnect message.
    ~SessionHandle();

    ssh_session_struct* get() const { return session_; }
    ssh_session_struct* release() {
        auto* s = session_;
        session_ = nullptr;
        return s;
    }
    explicit operator bool() const { return session_ != nullptr; }

    // Sends an SSH disconnect (reason 11, by application), closes the socket and frees the session.
    void disconnect();

private:
    ssh_session_struct* session_ = nullptr;
};

// SessionHandle::disconnect for a session no handle owns (a pooled connection's).
void disconnect_and_free(ssh_session_struct* session);

}  // namespace tarnlex::ssh

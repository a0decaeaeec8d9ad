#pragma once
// An SFTP version 3 client over one channel of a pooled connection. libssh's own SFTP client
// blocks on its channel, and every libssh call of a connection runs on that connection's single
// I/O thread, so the protocol is spoken here over the channel's byte stream instead. One request
// at a time; a client is used by one thread.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ssh/connection.h"

namespace tarnlex::ssh::sftp {

// File attributes as the server sent them; absent fields were not sent.
struct Attributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid, gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime, mtime;
};

struct NameEntry {
    std::string name;
    Attributes attrs;
};

// Open flags of SFTP version 3.
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;

class Client {
public:
    // Sends INIT and waits for VERSION on a channel whose "sftp" subsystem started.
    static Fallible<Client> start(SessionChannel channel);
    Client(Client&&) noexcept = default;
    Client& operator=(Client&&) noexcept = default;

    // REALPATH; "no file" when the reply carries no name.
    Fallible<std::string> realpath(std::string_view path);
    // OPENDIR, READDIR until end of file, CLOSE.
    Fallible<std::vector<NameEntry>> read_dir(std::string_view path);
    Fallible<Attributes> stat(std::string_view path);
    Fallible<void> setstat(std::string_view path, const Attributes& attrs);
    // Plain RENAME: fails when the new path exists.
    Fallible<void> rename(std::string_view from, std::string_view to);
    // posix-rename@openssh.com: replaces the new path atomically. Only when offered.
    bool has_posix_rename() const;
    Fallible<void> posix_rename(std::string_view from, std::string_view to);
    Fallible<void> mkdir(std::string_view path);
    Fallible<void> remove(std::string_view path);

    using Handle = std::string;
    Fallible<Handle> open(std::string_view path, std::uint32_t flags);
    // Up to `max` bytes at offset; empty at end of file.
    Fallible<std::string> read(const Handle& handle, std::uint64_t offset, std::uint32_t max);
    Fallible<void> write(const Handle& handle, std::uint64_t offset, std::string_view data);
    // fsync@openssh.com when offered; otherwise writes are already with the server.
    Fallible<void> flush(const Handle& handle);
    Fallible<void> close_handle(const Handle& handle);

    // Ends the session and frees its channel; the outcome is not reported.
    void close();

private:
    explicit Client(SessionChannel channel) : channel_(std::move(channel)) {}
    struct Reply;
    Fallible<Reply> call(std::uint8_t type, std::string payload);
    Fallible<std::string> next_packet();
    Fallible<void> send_packet(std::uint8_t type, std::string_view body);
    Fallible<void> expect_ok(std::uint8_t type, std::string payload);
    Fallible<std::vector<NameEntry>> read_names(const Handle& dir, bool& done);

    SessionChannel channel_;
    std::string inbox_;
    std::uint32_t next_id_ = 1;
    std::set<std::string> extensions_;
    bool broken_ = false;
};

}  // namespace tarnlex::ssh::sftp

/*
 * Turns file operations into SFTP version 3 packets and waits for the answer to each one before
 * sending the next. A request's payload is built with the put_ helpers, call() puts a request id
 * before it, send_packet() adds length and type, and next_packet() cuts the reply out of the
 * channel's bytes for a Reader to decode. start() has to run first, since it does the handshake
 * and learns the server's extensions. Once the stream fails or falls out of step, broken_ makes
 * later calls fail at once, whereas an error status from the server leaves the session usable.
 */
#include "ssh/sftp_client.h"

#include <fmt/format.h>

#include "core/say.h"
#include "ssh/limits.h"

namespace tarnlex::ssh::sftp {

namespace {

enum : std::uint8_t {
    kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kSetstat = 9, kOpendir = 11,
    kReaddir = 12, kRemove = 13, kMkdir = 14, kRealpath = 16, kStat = 17, kRename = 18, kExtended = 200,
    kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105, kExtendedReply = 201,
};
enum : std::uint32_t { kFxOk = 0, kFxEof = 1 };
// Each bit says that its field follows the flags word. The fields have no tags of their own, so
// put_attrs and Reader::attrs must go through them in the same order.
constexpr std::uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPermissions = 0x4, kAttrTimes = 0x8,
                        kAttrExtended = 0x80000000u;

constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
constexpr std::string_view kFsync = "fsync@openssh.com";

// Most significant byte first, as SFTP requires: 0x01020304 goes out as 01 02 03 04.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}
// A length and then the raw bytes, with no terminator: "ab" becomes 00 00 00 02 61 62. Zero bytes
// inside are kept, which handles and file data need.
void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}
void put_attrs(std::string& out, const Attributes& a) {
    // Uid with gid and atime with mtime share one bit per pair, so a pair with only one half set
    // is left out. With nothing set the result is four zero bytes.
    std::uint32_t flags = (a.size ? kAttrSize : 0) | (a.uid && a.gid ? kAttrUidGid : 0) |
                          (a.permissions ? kAttrPermissions : 0) | (a.atime && a.mtime ? kAttrTimes : 0);
    put_u32(out, flags);
    if (flags & kAttrSize) put_u64(out, *a.size);
    if (flags & kAttrUidGid) {
        put_u32(out, *a.uid);
        put_u32(out, *a.gid);
    }
    if (flags & kAttrPermissions) put_u32(out, *a.permissions);
    if (flags & kAttrTimes) {
        put_u32(out, *a.atime);
        put_u32(out, *a.mtime);
    }
}

// Reads the fields of one packet; any overrun marks it malformed.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    bool ok() const { return ok_; }
    std::uint8_t u8() {
        if (!need(1)) return 0;
        return static_cast<std::uint8_t>(data_[pos_++]);
    }
    std::uint32_t u32() {
        if (!need(4)) return 0;
        std::uint32_t v = 0;
        // The cast to unsigned matters where char is signed: a byte 0xff would otherwise become -1
        // and set the higher bits of v.
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[pos_++]);
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    std::string string() {
        auto n = u32();
        // The length comes from the server and is checked against what is left before a string is
        // built. A failed read returns an empty string just like a real empty one, so only ok()
        // tells them apart.
        if (!need(n)) return {};
        std::string s(data_.substr(pos_, n));
        pos_ += n;
        return s;
    }
    Attributes attrs() {
        Attributes a;
        auto flags = u32();
        if (flags & kAttrSize) a.size = u64();
        if (flags & kAttrUidGid) {
            a.uid = u32();
            a.gid = u32();
        }
        if (flags & kAttrPermissions) a.permissions = u32();
        if (flags & kAttrTimes) {
            a.atime = u32();
            a.mtime = u32();
        }
        if (flags & kAttrExtended) {
            auto count = u32();
            for (std::uint32_t i = 0; i < count && ok_; ++i) {
                // Name and value are dropped, but have to be read so that pos_ ends up behind the
                // attributes, where the next entry of a directory listing begins.
                string();
                string();
            }
        }
        return a;
    }
    bool at_end() const { return pos_ == data_.size(); }

private:
    bool need(std::size_t n) {
        // Failure sticks: later reads return zero or empty and do not move pos_, so a caller can
        // decode several fields and test ok() once. pos_ never passes the end, so the subtraction
        // cannot wrap.
        if (!ok_ || data_.size() - pos_ < n) {
            ok_ = false;
            return false;
        }
        return true;
    }
    std::string_view data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

std::string status_name(std::uint32_t code) {
    switch (code) {
    case 1: return "End of file";
    case 2: return "No such file";
    case 3: return "Permission denied";
    case 4: return "Failure";
    case 5: return "Bad message";
    case 6: return "No connection";
    case 7: return "Connection lost";
    case 8: return "Operation unsupported";
    default: return fmt::format("SFTP status {}", code);
    }
}

// How a failed status reads to the user: the server's own message when it sent one.
std::string status_text(std::uint32_t code, const std::string& message) {
    // A message that only repeats the standard text is not doubled. Code 3 with "read-only share"
    // gives "read-only share (Permission denied)".
    if (message.empty() || message == status_name(code)) return status_name(code);
    return fmt::format("{} ({})", message, status_name(code));
}

}  // namespace

struct Client::Reply {
    std::uint8_t type = 0;
    std::string body;  // after the request id
};

Fallible<Client> Client::start(SessionChannel channel) {
    Client c(std::move(channel));
    std::string init;
    // INIT and VERSION carry a version where other packets have a request id, so the handshake
    // uses send_packet and next_packet directly and not call().
    put_u32(init, 3);
    TRY(c.send_packet(kInit, init));
    auto packet = TRY(c.next_packet());
    Reader r(packet);
    if (r.u8() != kVersion) return std::unexpected(std::string("unexpected reply to SFTP INIT"));
    auto version = r.u32();
    if (!r.ok() || version < 3) return std::unexpected(fmt::format("unsupported SFTP version {}", version));
    // The rest of VERSION is pairs of extension name and data. The names are kept for
    // has_posix_rename() and flush(); a pair cut short is not stored.
    while (r.ok() && !r.at_end()) {
        auto name = r.string();
        r.string();
        if (r.ok()) c.extensions_.insert(name);
    }
    return c;
}

Fallible<void> Client::send_packet(std::uint8_t type, std::string_view body) {
    std::string packet;
    packet.reserve(body.size() + 5);
    // The length counts the type byte but not itself: INIT with its 4-byte body says 5 and takes 9
    // bytes.
    put_u32(packet, static_cast<std::uint32_t>(body.size() + 1));
    packet.push_back(static_cast<char>(type));
    packet.append(body);
    if (auto w = channel_.write(packet); !w) {
        broken_ = true;
        return std::unexpected(w.error());
    }
    return {};
}

Fallible<std::string> Client::next_packet() {
    // One deadline for the whole packet, so a server that sends it in small pieces gets no extra
    // time.
    auto deadline = Clock::now() + limits::kSftpReplyTimeout;
    while (true) {
        if (inbox_.size() >= 4) {
            Reader r(std::string_view(inbox_).substr(0, 4));
            std::size_t len = r.u32();
            // Checked before waiting for the body, or a wrong length would keep inbox_ growing
            // towards it until the deadline.
            if (len == 0 || len > limits::kMaxSftpPacket) {
                broken_ = true;
                return std::unexpected(fmt::format("bad SFTP packet length {}", len));
            }
            // With len 9, 13 bytes must be there; anything after them stays in inbox_ for the next
            // call.
            if (inbox_.size() >= 4 + len) {
                std::string packet = inbox_.substr(4, len);
                inbox_.erase(0, 4 + len);
                return packet;
            }
        }
        auto m = channel_.next(deadline);
        if (!m) {
            broken_ = true;
            return std::unexpected(std::string("SFTP server did not answer"));
        }
        switch (m->kind) {
        case ChannelMessage::Kind::Data: inbox_ += m->bytes; break;
        // Error output is not part of the packet stream; adding it to inbox_ would shift the
        // packet boundaries. An exit notice is passed over, and the loop goes on until data, an
        // end or the deadline.
        case ChannelMessage::Kind::ExtendedData:
        case ChannelMessage::Kind::ExitStatus:
        case ChannelMessage::Kind::ExitSignal: break;
        case ChannelMessage::Kind::Eof:
        case ChannelMessage::Kind::Close:
            broken_ = true;
            return std::unexpected(std::string("SFTP session closed"));
        }
    }
}

Fallible<Client::Reply> Client::call(std::uint8_t type, std::string payload) {
    if (broken_) return std::unexpected(std::string("SFTP session closed"));
    std::uint32_t id = next_id_++;
    std::string body;
    put_u32(body, id);
    body += payload;
    TRY(send_packet(type, body));
    auto packet = TRY(next_packet());
    Reader r(packet);
    Reply reply;
    reply.type = r.u8();
    auto got = r.u32();
    // With one request in flight the next packet must carry its id. Anything else means that
    // requests and replies no longer line up, so the session is given up.
    if (!r.ok() || got != id) {
        broken_ = true;
        return std::unexpected(std::string("malformed SFTP reply"));
    }
    reply.body = packet.substr(5);
    return reply;
}

Fallible<void> Client::expect_ok(std::uint8_t type, std::string payload) {
    auto reply = TRY(call(type, std::move(payload)));
    if (reply.type != kStatus) return std::unexpected(std::string("unexpected SFTP reply"));
    Reader r(reply.body);
    auto code = r.u32();
    auto message = r.string();
    if (code != kFxOk) return std::unexpected(status_text(code, message));
    return {};
}

namespace {
// The error of a reply that should have been `want` but is a status or something else.
std::string reply_error(std::uint8_t type, const std::string& body) {
    if (type == kStatus) {
        Reader r(body);
        auto code = r.u32();
        auto message = r.string();
        return status_text(code, message);
    }
    return "unexpected SFTP reply";
}
std::string path_payload(std::string_view path) {
    std::string p;
    put_string(p, path);
    return p;
}
}  // namespace

Fallible<std::string> Client::realpath(std::string_view path) {
    auto reply = TRY(call(kRealpath, path_payload(path)));
    if (reply.type != kName) return std::unexpected(reply_error(reply.type, reply.body));
    Reader r(reply.body);
    auto count = r.u32();
    if (count == 0) return std::unexpected(std::string("no file"));
    auto name = r.string();
    if (!r.ok()) return std::unexpected(std::string("malformed SFTP reply"));
    return name;
}

// Fetches one batch. done is set only by the end-of-file status, so an empty batch without it
// makes read_dir ask again.
Fallible<std::vector<NameEntry>> Client::read_names(const Handle& dir, bool& done) {
    auto reply = TRY(call(kReaddir, path_payload(dir)));
    std::vector<NameEntry> out;
    if (reply.type == kStatus) {
        Reader r(reply.body);
        auto code = r.u32();
        auto message = r.string();
        if (code == kFxEof) {
            done = true;
            return out;
        }
        return std::unexpected(status_text(code, message));
    }
    if (reply.type != kName) return std::unexpected(std::string("unexpected SFTP reply"));
    Reader r(reply.body);
    auto count = r.u32();
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
        NameEntry e;
        e.name = r.string();
        r.string();  // the long name, ls style
        e.attrs = r.attrs();
        out.push_back(std::move(e));
    }
    if (!r.ok()) return std::unexpected(std::string("malformed SFTP reply"));
    return out;
}

Fallible<std::vector<NameEntry>> Client::read_dir(std::string_view path) {
    auto dir = TRY(([&]() -> Fallible<Handle> {
        auto reply = TRY(call(kOpendir, path_payload(path)));
        if (reply.type != kHandle) return std::unexpected(reply_error(reply.type, reply.body));
        Reader r(reply.body);
        auto handle = r.string();
        if (!r.ok()) return std::unexpected(std::string("malformed SFTP reply"));
        return handle;
    })());
    std::vector<NameEntry> all;
    bool done = false;
    while (!done) {
        auto batch = read_names(dir, done);
        // Not TRY here: the handle has to be closed before the error is returned, or it stays open
        // on the server.
        if (!batch) {
            (void)close_handle(dir);
            return std::unexpected(batch.error());
        }
        for (auto& e : *batch) all.push_back(std::move(e));
        if (all.size() > limits::kMaxDirEntries) {
            (void)close_handle(dir);
            return std::unexpected(core::say("ssh.too_many_entries", "目录项过多（超过 {limit} 项）", {std::to_string(limits::kMaxDirEntries)}));
        }
    }
    (void)close_handle(dir);
    return all;
}

// STAT follows symbolic links, so a link yields the attributes of its target.
Fallible<Attributes> Client::stat(std::string_view path) {
    auto reply = TRY(call(kStat, path_payload(path)));
    if (reply.type != kAttrs) return std::unexpected(reply_error(reply.type, reply.body));
    Reader r(reply.body);
    auto a = r.attrs();
    if (!r.ok()) return std::unexpected(std::string("malformed SFTP reply"));
    return a;
}

Fallible<void> Client::setstat(std::string_view path, const Attributes& attrs) {
    auto p = path_payload(path);
    put_attrs(p, attrs);
    return expect_ok(kSetstat, std::move(p));
}

Fallible<void> Client::rename(std::string_view from, std::string_view to) {
    auto p = path_payload(from);
    put_string(p, to);
    return expect_ok(kRename, std::move(p));
}

bool Client::has_posix_rename() const { return extensions_.contains(std::string(kPosixRename)); }

// An extended request names its extension first, then gives that extension's own fields.
// has_posix_rename() is for the caller to ask; it is not tested here.
Fallible<void> Client::posix_rename(std::string_view from, std::string_view to) {
    auto p = path_payload(kPosixRename);
    put_string(p, from);
    put_string(p, to);
    return expect_ok(kExtended, std::move(p));
}

Fallible<void> Client::mkdir(std::string_view path) {
    auto p = path_payload(path);
    put_attrs(p, {});
    return expect_ok(kMkdir, std::move(p));
}

Fallible<void> Client::remove(std::string_view path) { return expect_ok(kRemove, path_payload(path)); }

Fallible<Client::Handle> Client::open(std::string_view path, std::uint32_t flags) {
    auto p = path_payload(path);
    put_u32(p, flags);
    put_attrs(p, {});
    auto reply = TRY(call(kOpen, std::move(p)));
    if (reply.type != kHandle) return std::unexpected(reply_error(reply.type, reply.body));
    Reader r(reply.body);
    auto handle = r.string();
    if (!r.ok()) return std::unexpected(std::string("malformed SFTP reply"));
    return handle;
}

// No file position is kept: the caller advances offset by the size returned, which can be less
// than max before the end of the file.
Fallible<std::string> Client::read(const Handle& handle, std::uint64_t offset, std::uint32_t max) {
    auto p = path_payload(handle);
    put_u64(p, offset);
    put_u32(p, max);
    auto reply = TRY(call(kRead, std::move(p)));
    if (reply.type == kStatus) {
        Reader r(reply.body);
        auto code = r.u32();
        auto message = r.string();
        if (code == kFxEof) return std::string();
        return std::unexpected(status_text(code, message));
    }
    if (reply.type != kData) return std::unexpected(std::string("unexpected SFTP reply"));
    Reader r(reply.body);
    auto data = r.string();
    if (!r.ok() || data.size() > max) return std::unexpected(std::string("malformed SFTP reply"));
    return data;
}

// All of data goes out as one packet, so the caller has to keep it within what the server accepts.
Fallible<void> Client::write(const Handle& handle, std::uint64_t offset, std::string_view data) {
    auto p = path_payload(handle);
    put_u64(p, offset);
    put_string(p, data);
    return expect_ok(kWrite, std::move(p));
}

Fallible<void> Client::flush(const Handle& handle) {
    if (!extensions_.contains(std::string(kFsync))) return {};
    auto p = path_payload(kFsync);
    put_string(p, handle);
    return expect_ok(kExtended, std::move(p));
}

Fallible<void> Client::close_handle(const Handle& handle) { return expect_ok(kClose, path_payload(handle)); }

void Client::close() { channel_.close(); }

}  // namespace tarnlex::ssh::sftp

/*
 * Translates between the PTY host's request and response variants and their MessagePack payloads.
 * Encoding visits the variant and writes one map whose first entry is the tag, "method" for
 * requests and "type" for responses. Decoding unpacks the first value under size limits, reads the
 * tag, then runs a list of named field setters for that message; it takes maps as well as arrays
 * with the tag in front. Errors come back as text in a Fallible, and exceptions from the unpacker
 * are turned into such errors too. Unpacked strings point into the payload, so the setters copy
 * what they keep.
 */
#include "pty/protocol.h"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <msgpack.hpp>

#include "core/text.h"
#include "pty/limits.h"

namespace tarnlex::pty::rpc {
namespace {

// ---- encoding ----------------------------------------------------------------------------

struct ByteSink {
    Bytes* out;
    // The packer calls this for each piece it produces, so the message grows at the end of the
    // caller's buffer, which must outlive the sink.
    void write(const char* p, std::size_t n) { out->insert(out->end(), p, p + n); }
};

// Thin layer over the packer that writes values strictly in call order. Map and array headers
// carry their element count up front and nothing here checks it, so whoever calls map(n) must
// follow it with exactly n keys and values, or the reader will misread all that comes after.
class Writer {
public:
    explicit Writer(Bytes& out) : sink_{&out}, pk_(sink_) {}
    void map(std::uint32_t n) { pk_.pack_map(n); }
    void array(std::uint32_t n) { pk_.pack_array(n); }
    void str(std::string_view s) {
        pk_.pack_str(static_cast<std::uint32_t>(s.size()));
        pk_.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
    }
    void bin(const Bytes& b) {
        bin_head(b.size());
        bin_body(b);
    }
    // Announces the length without the bytes. Whoever uses it alone must send exactly that many
    // bytes next, as encode_output_head's caller does.
    void bin_head(std::size_t size) { pk_.pack_bin(static_cast<std::uint32_t>(size)); }
    void bin_body(const Bytes& b) {
        pk_.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<std::uint32_t>(b.size()));
    }
    void uint(std::uint64_t v) { pk_.pack_uint64(v); }  // msgpack-cxx picks the shortest form
    // A non-negative value is read back as a positive integer and a negative one as a negative
    // integer, which is why set_i32 handles both kinds.
    void sint(std::int64_t v) { pk_.pack_int64(v); }
    void boolean(bool v) { v ? pk_.pack_true() : pk_.pack_false(); }
    void nil() { pk_.pack_nil(); }
    template <class T, class F>
    void opt(const std::optional<T>& v, F&& f) {
        // An absent value is written as nil, not left out, so the entry count given to the map
        // header stays the same in both cases.
        if (v) f(*v);
        else nil();
    }
    // A key followed by its value.
    Writer& key(std::string_view k) {
        str(k);
        return *this;
    }

private:
    // Must stay declared before pk_, which keeps a reference to it: members are built in
    // declaration order.
    ByteSink sink_;
    msgpack::packer<ByteSink> pk_;
};

// One overload for each request. A new field needs a key call here, a higher count in head and an
// entry in decode_request; a request type without an overload does not compile in the visit.
struct RequestEncoder {
    Writer& w;
    // The count includes the tag entry itself: spawn passes 9 for "method" plus its eight fields.
    // Arrays and maps nested in a field count as one entry, whatever they hold.
    void head(std::uint32_t entries, std::string_view method) {
        w.map(entries);
        w.key("method").str(method);
    }
    void operator()(const request::Hello& r) {
        head(3, "hello");
        w.key("version").uint(r.version);
        w.key("client_name").str(r.client_name);
    }
    void operator()(const request::Spawn& r) {
        head(9, "spawn");
        w.key("session_id").str(r.session_id);
        w.key("file").str(r.file);
        w.key("args").array(static_cast<std::uint32_t>(r.args.size()));
        for (const auto& a : r.args) w.str(a);
        w.key("cols").uint(r.cols);
        w.key("rows").uint(r.rows);
        w.key("cwd").opt(r.cwd, [&](const std::string& s) { w.str(s); });
        w.key("env").map(static_cast<std::uint32_t>(r.env.size()));
        for (const auto& [k, v] : r.env) {
            w.str(k);
            w.str(v);
        }
        w.key("env_remove").array(static_cast<std::uint32_t>(r.env_remove.size()));
        for (const auto& n : r.env_remove) w.str(n);
    }
    void operator()(const request::Write& r) {
        head(3, "write");
        w.key("session_id").str(r.session_id);
        // Input goes out as raw bytes and not as a string, since set_string would refuse anything
        // that is not valid UTF-8.
        w.key("data").bin(r.data);
    }
    void operator()(const request::Resize& r) {
        head(4, "resize");
        w.key("session_id").str(r.session_id);
        w.key("cols").uint(r.cols);
        w.key("rows").uint(r.rows);
    }
    void operator()(const request::Kill& r) {
        head(2, "kill");
        w.key("session_id").str(r.session_id);
    }
    void operator()(const request::Subscribe& r) {
        head(3, "subscribe");
        w.key("session_id").str(r.session_id);
        w.key("from_offset").opt(r.from_offset, [&](std::uint64_t v) { w.uint(v); });
    }
    void operator()(const request::Pace& r) {
        head(3, "pace");
        w.key("session_id").str(r.session_id);
        w.key("read_to").opt(r.read_to, [&](std::uint64_t v) { w.uint(v); });
    }
    void operator()(const request::Snapshot& r) {
        head(3, "snapshot");
        w.key("session_id").str(r.session_id);
        w.key("include_history").boolean(r.include_history);
    }
    void operator()(const request::ResetScreen& r) {
        head(2, "reset_screen");
        w.key("session_id").str(r.session_id);
    }
    void operator()(const request::ListSessions&) { head(1, "list_sessions"); }
    void operator()(const request::Ping&) { head(1, "ping"); }
    void operator()(const request::Shutdown&) { head(1, "shutdown"); }
};

// Writes one element of the sessions array. It has no tag, so the count of 7 is just the number of
// fields, and set_info reads it back from its first element.
void encode_info(Writer& w, const SessionInfo& s) {
    w.map(7);
    w.key("session_id").str(s.session_id);
    w.key("pid").uint(s.pid);
    w.key("cols").uint(s.cols);
    w.key("rows").uint(s.rows);
    w.key("total_output_bytes").uint(s.total_output_bytes);
    w.key("ring_oldest_offset").uint(s.ring_oldest_offset);
    w.key("alive").boolean(s.alive);
}

// The response counterpart of RequestEncoder, with the tag under "type". Its counts also include
// the tag.
struct ResponseEncoder {
    Writer& w;
    void head(std::uint32_t entries, std::string_view type) {
        w.map(entries);
        w.key("type").str(type);
    }
    void operator()(const response::Welcome& r) {
        head(3, "welcome");
        w.key("version").uint(r.version);
        w.key("server_name").str(r.server_name);
    }
    void operator()(const response::SpawnOk& r) {
        head(4, "spawn_ok");
        w.key("session_id").str(r.session_id);
        w.key("pid").uint(r.pid);
        w.key("job_degraded").boolean(r.job_degraded);
    }
    void operator()(const response::Output& r) {
        // Built from the same head that encode_output_head returns, so a message sent as head and
        // data separately has the same bytes as one encoded whole.
        output_head(r.session_id, r.offset, r.data.size());
        w.bin_body(r.data);
    }
    // Everything of an output push before its data's bytes.
    void output_head(std::string_view session_id, std::uint64_t offset, std::size_t size) {
        head(4, "output");
        w.key("session_id").str(session_id);
        w.key("offset").uint(offset);
        w.key("data").bin_head(size);
    }
    void operator()(const response::GapWarning& r) {
        head(4, "gap_warning");
        w.key("session_id").str(r.session_id);
        w.key("requested_offset").uint(r.requested_offset);
        w.key("actual_offset").uint(r.actual_offset);
    }
    void operator()(const response::Exited& r) {
        head(3, "exited");
        w.key("session_id").str(r.session_id);
        // Signed, because an exit code may be negative; the other numbers in these messages are
        // unsigned.
        w.key("code").sint(r.code);
    }
    void operator()(const response::Sessions& r) {
        head(2, "sessions");
        w.key("sessions").array(static_cast<std::uint32_t>(r.sessions.size()));
        for (const auto& s : r.sessions) encode_info(w, s);
    }
    void operator()(const response::Snapshot& r) {
        head(6, "snapshot");
        w.key("session_id").str(r.session_id);
        w.key("cols").uint(r.cols);
        w.key("rows").uint(r.rows);
        w.key("data").bin(r.data);
        w.key("offset").uint(r.offset);
    }
    void operator()(const response::Pong& r) {
        head(2, "pong");
        w.key("uptime_secs").uint(r.uptime_secs);
    }
    void operator()(const response::Ok&) { head(1, "ok"); }
    void operator()(const response::Err& r) {
        head(2, "err");
        w.key("message").str(r.message);
    }
};

// ---- decoding ----------------------------------------------------------------------------

using Obj = msgpack::object;

// Names the received type for error messages. Both integer kinds share one name, as the sign is
// reported by the range errors instead.
std::string type_name(const Obj& o) {
    switch (o.type) {
        case msgpack::type::NIL: return "nil";
        case msgpack::type::BOOLEAN: return "bool";
        case msgpack::type::POSITIVE_INTEGER:
        case msgpack::type::NEGATIVE_INTEGER: return "integer";
        case msgpack::type::FLOAT32:
        case msgpack::type::FLOAT64: return "float";
        case msgpack::type::STR: return "string";
        case msgpack::type::BIN: return "bytes";
        case msgpack::type::ARRAY: return "array";
        case msgpack::type::MAP: return "map";
        default: return "extension";
    }
}

// Accepts integers from 0 to max. MessagePack objects hold negative integers under a separate
// type, so they get the range error, with their value, and not a type error. For example, 70000
// for a u16 gives "integer 70000 out of range for u16". Floats are refused even when whole.
Fallible<std::uint64_t> as_uint(const Obj& o, std::uint64_t max, std::string_view expected) {
    if (o.type == msgpack::type::POSITIVE_INTEGER) {
        if (o.via.u64 > max) return std::unexpected(fmt::format("integer {} out of range for {}", o.via.u64, expected));
        return o.via.u64;
    }
    if (o.type == msgpack::type::NEGATIVE_INTEGER)
        return std::unexpected(fmt::format("integer {} out of range for {}", o.via.i64, expected));
    return std::unexpected(fmt::format("invalid type {}, expected {}", type_name(o), expected));
}

// The width of the target field sets both the limit and the type name in the error, so changing a
// field's type changes what is accepted. The check comes before the cast, which therefore cannot
// cut the value; on failure the field is left untouched.
template <class T>
Fallible<void> set_uint(const Obj& o, T& out) {
    auto v = TRY(as_uint(o, std::numeric_limits<T>::max(), sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64"));
    out = static_cast<T>(v);
    return {};
}

Fallible<void> set_i32(const Obj& o, std::int32_t& out) {
    if (o.type == msgpack::type::POSITIVE_INTEGER) {
        // Compared as unsigned: a value above the signed 64-bit range would turn negative if
        // converted first and slip through. 2147483647 passes and 2147483648 is refused.
        if (o.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::unexpected(fmt::format("integer {} out of range for i32", o.via.u64));
        out = static_cast<std::int32_t>(o.via.u64);
        return {};
    }
    if (o.type == msgpack::type::NEGATIVE_INTEGER) {
        if (o.via.i64 < std::numeric_limits<std::int32_t>::min())
            return std::unexpected(fmt::format("integer {} out of range for i32", o.via.i64));
        out = static_cast<std::int32_t>(o.via.i64);
        return {};
    }
    return std::unexpected(fmt::format("invalid type {}, expected i32", type_name(o)));
}

// Takes bytes as well as strings, as some encoders write text as bin, but both must be valid
// UTF-8. The check runs on the payload before the copy, so a refused value leaves out unchanged.
// An empty string is accepted.
Fallible<void> set_string(const Obj& o, std::string& out) {
    const char* p;
    std::uint32_t n;
    if (o.type == msgpack::type::STR) {
        p = o.via.str.ptr, n = o.via.str.size;
    } else if (o.type == msgpack::type::BIN) {
        p = o.via.bin.ptr, n = o.via.bin.size;
    } else {
        return std::unexpected(fmt::format("invalid type {}, expected a string", type_name(o)));
    }
    if (!core::is_valid_utf8(std::string_view(p, n))) return std::unexpected("invalid UTF-8 in a string");
    out.assign(p, n);
    return {};
}

// Takes the three forms in which a peer may write bytes: bin, str, or an array of integers. The
// str form is not checked for UTF-8, since terminal data may be cut in the middle of a character.
Fallible<void> set_bytes(const Obj& o, Bytes& out) {
    if (o.type == msgpack::type::BIN) {
        out.assign(o.via.bin.ptr, o.via.bin.ptr + o.via.bin.size);
    } else if (o.type == msgpack::type::STR) {
        out.assign(o.via.str.ptr, o.via.str.ptr + o.via.str.size);
    } else if (o.type == msgpack::type::ARRAY) {
        out.clear();
        out.reserve(o.via.array.size);
        for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
            // An element outside 0 to 255 fails the whole value; out then holds the elements
            // before it, so callers must drop the message on an error.
            auto b = TRY(as_uint(o.via.array.ptr[i], 255, "u8"));
            out.push_back(static_cast<std::uint8_t>(b));
        }
    } else {
        return std::unexpected(fmt::format("invalid type {}, expected bytes", type_name(o)));
    }
    return {};
}

Fallible<void> set_bool(const Obj& o, bool& out) {
    if (o.type != msgpack::type::BOOLEAN)
        return std::unexpected(fmt::format("invalid type {}, expected a bool", type_name(o)));
    out = o.via.boolean;
    return {};
}

// Nil clears the value and anything else must satisfy the inner setter. That setter fills a
// temporary, so a failure leaves out as it was and never half filled.
template <class T, class F>
Fallible<void> set_optional(const Obj& o, std::optional<T>& out, F&& inner) {
    if (o.type == msgpack::type::NIL) {
        out.reset();
        return {};
    }
    T v{};
    TRY(inner(o, v));
    out = std::move(v);
    return {};
}

Fallible<void> set_strings(const Obj& o, std::vector<std::string>& out) {
    if (o.type != msgpack::type::ARRAY)
        return std::unexpected(fmt::format("invalid type {}, expected an array", type_name(o)));
    // The size comes from the peer but has already passed the element limit in with_first_value,
    // so this cannot reserve more than that allows.
    out.resize(o.via.array.size);
    for (std::uint32_t i = 0; i < o.via.array.size; ++i) TRY(set_string(o.via.array.ptr[i], out[i]));
    return {};
}

Fallible<void> set_env(const Obj& o, std::map<std::string, std::string>& out) {
    if (o.type != msgpack::type::MAP)
        return std::unexpected(fmt::format("invalid type {}, expected a map", type_name(o)));
    for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
        std::string k, v;
        TRY(set_string(o.via.map.ptr[i].key, k));
        TRY(set_string(o.via.map.ptr[i].val, v));
        // A name that occurs twice keeps its last value, unlike a repeated message field, which
        // decode_fields refuses.
        out[std::move(k)] = std::move(v);
    }
    return {};
}

// Ties a field's wire name to the setter that stores it. The setters capture the message under
// construction by reference, so a list of fields may be used only while that message exists; the
// decoders run it before they return.
struct Field {
    std::string_view name;
    std::function<Fallible<void>(const Obj&)> set;
    bool may_be_missing = false;  // only ever the last field
};

// A key as text, or none when it is not a string (such keys are skipped like unknown ones).
std::optional<std::string_view> key_text(const Obj& k) {
    if (k.type == msgpack::type::STR) return std::string_view(k.via.str.ptr, k.via.str.size);
    if (k.type == msgpack::type::BIN) return std::string_view(k.via.bin.ptr, k.via.bin.size);
    return std::nullopt;
}

// Fields from a map keyed by name (skipping `tag_key`), or from an array after `first` elements.
Fallible<void> decode_fields(const Obj& o, std::string_view tag_key, std::uint32_t first, std::vector<Field> fields) {
    // Marks the fields already set: it catches repeated keys in a map, and lets the last loop find
    // those that never came.
    std::vector<bool> seen(fields.size(), false);
    if (o.type == msgpack::type::MAP) {
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            auto key = key_text(o.via.map.ptr[i].key);
            // The tag was already handled by read_tag, so it must not be taken for a field here.
            if (!key || *key == tag_key) continue;
            for (std::size_t f = 0; f < fields.size(); ++f) {
                // A key that matches no field is passed over without error, so a peer may add map
                // entries that this side does not know. Arrays have no names, so there the length
                // must fit.
                if (fields[f].name != *key) continue;
                if (seen[f]) return std::unexpected(fmt::format("duplicate field `{}`", *key));
                seen[f] = true;
                if (auto r = fields[f].set(o.via.map.ptr[i].val); !r)
                    return std::unexpected(fmt::format("field `{}`: {}", *key, r.error()));
            }
        }
    } else {
        // Callers have made sure that this is an array with at least `first` elements: read_tag
        // refuses an empty one before it returns 1, and set_info passes 0. Otherwise the
        // subtraction would wrap.
        std::uint32_t n = o.via.array.size - first;
        // One element fewer is allowed if the last field may be missing. The snapshot response has
        // five fields, so after its tag an array may hold five elements, or four without the
        // offset; three or six are refused. Position decides the meaning, which is why just the
        // last field can be optional.
        bool short_ok = !fields.empty() && fields.back().may_be_missing && n + 1 == fields.size();
        if (n != fields.size() && !short_ok)
            return std::unexpected(fmt::format("invalid length {}, expected {} fields", n, fields.size()));
        for (std::uint32_t i = 0; i < n; ++i) {
            seen[i] = true;
            if (auto r = fields[i].set(o.via.array.ptr[first + i]); !r)
                return std::unexpected(fmt::format("field `{}`: {}", fields[i].name, r.error()));
        }
    }
    // A field that may be missing and did not come keeps the value its message was created with.
    for (std::size_t f = 0; f < fields.size(); ++f)
        if (!seen[f] && !fields[f].may_be_missing) return std::unexpected(fmt::format("missing field `{}`", fields[f].name));
    return {};
}

Fallible<void> set_info(const Obj& o, SessionInfo& s) {
    // decode_fields treats whatever is not a map as an array, so other types must be turned away
    // first.
    if (o.type != msgpack::type::MAP && o.type != msgpack::type::ARRAY)
        return std::unexpected(fmt::format("invalid type {}, expected a session", type_name(o)));
    return decode_fields(o, {}, 0,
                         {{"session_id", [&](const Obj& v) { return set_string(v, s.session_id); }},
                          {"pid", [&](const Obj& v) { return set_uint(v, s.pid); }},
                          {"cols", [&](const Obj& v) { return set_uint(v, s.cols); }},
                          {"rows", [&](const Obj& v) { return set_uint(v, s.rows); }},
                          {"total_output_bytes", [&](const Obj& v) { return set_uint(v, s.total_output_bytes); }},
                          {"ring_oldest_offset", [&](const Obj& v) { return set_uint(v, s.ring_oldest_offset); }},
                          {"alive", [&](const Obj& v) { return set_bool(v, s.alive); }}});
}

Fallible<void> set_infos(const Obj& o, std::vector<SessionInfo>& out) {
    if (o.type != msgpack::type::ARRAY)
        return std::unexpected(fmt::format("invalid type {}, expected an array", type_name(o)));
    out.resize(o.via.array.size);
    // One bad session fails the whole list; no partial list reaches the caller, because the
    // decoder then returns the error in place of the message.
    for (std::uint32_t i = 0; i < o.via.array.size; ++i) TRY(set_info(o.via.array.ptr[i], out[i]));
    return {};
}

// The payload's first value must be a map with exactly one `tag_key` entry, or an array whose
// first element is the tag. Returns the tag and how many array elements it used.
Fallible<std::pair<std::string, std::uint32_t>> read_tag(const Obj& o, std::string_view tag_key) {
    std::string tag;
    if (o.type == msgpack::type::MAP) {
        int found = 0;
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            auto key = key_text(o.via.map.ptr[i].key);
            if (!key || *key != tag_key) continue;
            // The loop goes through the whole map and does not stop at the first match, so the tag
            // may stand anywhere and a second one is still noticed.
            if (++found > 1) return std::unexpected(fmt::format("duplicate field `{}`", tag_key));
            TRY(set_string(o.via.map.ptr[i].val, tag));
        }
        if (found == 0) return std::unexpected(fmt::format("missing field `{}`", tag_key));
        return std::pair{tag, 0u};
    }
    if (o.type == msgpack::type::ARRAY) {
        if (o.via.array.size == 0) return std::unexpected("empty array, expected a tag");
        TRY(set_string(o.via.array.ptr[0], tag));
        // The number is the index of the first field for decode_fields: 1 in an array, after the
        // tag, and 0 in a map, where fields are found by name.
        return std::pair{tag, 1u};
    }
    return std::unexpected(fmt::format("invalid type {}, expected a map or an array", type_name(o)));
}

// Unpacks one value and gives it to f, whose result type it takes over. Bytes after that value are
// not looked at.
template <class F>
auto with_first_value(const std::uint8_t* data, std::size_t size, F&& f) -> decltype(f(std::declval<const Obj&>())) {
    if (size == 0) return std::unexpected("empty payload");
    try {
        std::size_t offset = 0;
        // Strings and bins point into the payload; the fields copy what they keep.
        auto reference = [](msgpack::type::object_type, std::size_t, void*) { return true; };
        // An element takes at least one byte, so the payload's size is itself a limit for honest
        // data: 100 bytes may claim 100 elements. From 1 MiB on, the fixed limit takes over.
        const auto elements = static_cast<std::size_t>(
            std::min<std::size_t>(size, limits::kMaxDecodedElements));
        const msgpack::unpack_limit limit(elements, elements, size, size, size, limits::kMaxDecodeDepth);
        msgpack::object_handle h =
            msgpack::unpack(reinterpret_cast<const char*>(data), size, offset, reference, nullptr, limit);
        // The object lives in h and its strings in the payload, so f must copy what it returns;
        // both may be gone afterwards.
        return f(h.get());
    } catch (const std::exception& e) {
        // Truncated data, a passed limit and too deep nesting arrive here as exceptions. An
        // exception thrown inside f is reported the same way.
        return std::unexpected(fmt::format("malformed MessagePack: {}", e.what()));
    }
}

// Gives the size and none of the content, so a debug line stays short for a block of any length.
std::string hex_preview(const Bytes& b) {
    return fmt::format("<{} bytes>", b.size());
}

}  // namespace

Bytes encode_request(const PtyRequest& request) {
    Bytes out;
    Writer w(out);
    std::visit(RequestEncoder{w}, request);
    return out;
}

Bytes encode_response(const PtyResponse& response) {
    Bytes out;
    Writer w(out);
    std::visit(ResponseEncoder{w}, response);
    return out;
}

// Lets a sender put the head in front of data it already holds, without copying the data into a
// message first. Exactly data_size bytes must follow, and the frame's length has to cover both
// parts.
Bytes encode_output_head(std::string_view session_id, std::uint64_t offset, std::size_t data_size) {
    Bytes out;
    Writer w(out);
    ResponseEncoder{w}.output_head(session_id, offset, data_size);
    return out;
}

// The tag selects the message, and its field list then does the rest. The order within each list
// matters: it is the order of elements in the array form, so a new field belongs at the end, and
// needs the missing mark if older peers are to be understood.
Fallible<PtyResponse> decode_response(const std::uint8_t* data, std::size_t size) {
    return with_first_value(data, size, [](const Obj& o) -> Fallible<PtyResponse> {
        auto [tag, first] = TRY(read_tag(o, "type"));
        auto fields = [&](std::vector<Field> f) { return decode_fields(o, "type", first, std::move(f)); };
        if (tag == "welcome") {
            response::Welcome r;
            TRY(fields({{"version", [&](const Obj& v) { return set_uint(v, r.version); }},
                        {"server_name", [&](const Obj& v) { return set_string(v, r.server_name); }}}));
            return r;
        }
        if (tag == "spawn_ok") {
            response::SpawnOk r;
            // The final true lets a reply without job_degraded pass; the field then keeps its
            // initial value.
            TRY(fields({{"session_id", [&](const Obj& v) { return set_string(v, r.session_id); }},
                        {"pid", [&](const Obj& v) { return set_uint(v, r.pid); }},
                        {"job_degraded", [&](const Obj& v) { return set_bool(v, r.job_degraded); }, true}}));
            return r;
        }
        if (tag == "output") {
            response::Output r;
            TRY(fields({{"session_id", [&](const Obj& v) { return set_string(v, r.session_id); }},
                        {"offset", [&](const Obj& v) { return set_uint(v, r.offset); }},
                        {"data", [&](const Obj& v) { return set_bytes(v, r.data); }}}));
            return r;
        }
        if (tag == "gap_warning") {
            response::GapWarning r;
            TRY(fields({{"session_id", [&](const Obj& v) { return set_string(v, r.session_id); }},
                        {"requested_offset", [&](const Obj& v) { return set_uint(v, r.requested_offset); }},
                        {"actual_offset", [&](const Obj& v) { return set_uint(v, r.actual_offset); }}}));
            return r;
        }
        if (tag == "exited") {
            response::Exited r;
            TRY(fields({{"session_id", [&](const Obj& v) { return set_string(v, r.session_id); }},
                        {"code", [&](const Obj& v) { return set_i32(v, r.code); }}}));
            return r;
        }
        if (tag == "sessions") {
            response::Sessions r;
            TRY(fields({{"sessions", [&](const Obj& v) { return set_infos(v, r.sessions); }}}));
            return r;
        }
        if (tag == "snapshot") {
            response::Snapshot r;
            // The offset may be missing here, so a caller cannot tell a reply without it from one
            // that sent the initial value.
            TRY(fields({{"session_id", [&](const Obj& v) { return set_string(v, r.session_id); }},
                        {"cols", [&](const Obj& v) { return set_uint(v, r.cols); }},
                        {"rows", [&](const Obj& v) { return set_uint(v, r.rows); }},
                        {"data", [&](const Obj& v) { return set_bytes(v, r.data); }},
                        {"offset", [&](const Obj& v) { return set_uint(v, r.offset); }, true}}));
            return r;
        }
        if (tag == "pong") {
            response::Pong r;
            TRY(fields({{"uptime_secs", [&](const Obj& v) { return set_uint(v, r.uptime_secs); }}}));
            return r;
        }
        if (tag == "ok") {
            // There are no fields to decode, so the length is checked here: an array may hold the
            // tag alone. Additional entries of a map are ignored, as they are elsewhere.
            if (o.type == msgpack::type::ARRAY && o.via.array.size != 1)
                return std::unexpected(fmt::format("invalid length {}, expected 0 fields", o.via.array.size - 1));
            return response::Ok{};
        }
        if (tag == "err") {
            response::Err r;
            TRY(fields({{"message", [&](const Obj& v) { return set_string(v, r.message); }}}));
            return r;
        }
        return std::unexpected(fmt::format("unknown variant `{}`", tag));
    });
}

// Works like decode_response with "method" as the tag. It checks form and number ranges only;
// whether a session exists or a size is acceptable is for the caller to decide.
Fallible<PtyRequest> decode_request(const std::uint8_t* data, std::size_t size) {
    return with_first_value(data, size, [](const Obj& o) -> Fallible<PtyRequest> {
        auto [tag, first] = TRY(read_tag(o, "method"));
        auto fields = [&](std::vector<Field> f) { return decode_fields(o, "method", first, std::move(f)); };
        // Captures the string by reference, so it must be given a member of the request being
        // filled, not a temporary.
        auto sid = [](std::string& s) { return Field{"session_id", [&s](const Obj& v) { return set_string(v, s); }}; };
        if (tag == "hello") {
            request::Hello r;
            TRY(fields({{"version", [&](const Obj& v) { return set_uint(v, r.version); }},
                        {"client_name", [&](const Obj& v) { return set_string(v, r.client_name); }}}));
            return r;
        }
        if (tag == "spawn") {
            request::Spawn r;
            // A nil cwd means none was given, but the field itself must be present; env_remove is
            // the one that may be left out.
            TRY(fields({sid(r.session_id),
                        {"file", [&](const Obj& v) { return set_string(v, r.file); }},
                        {"args", [&](const Obj& v) { return set_strings(v, r.args); }},
                        {"cols", [&](const Obj& v) { return set_uint(v, r.cols); }},
                        {"rows", [&](const Obj& v) { return set_uint(v, r.rows); }},
                        {"cwd", [&](const Obj& v) { return set_optional(v, r.cwd, set_string); }},
                        {"env", [&](const Obj& v) { return set_env(v, r.env); }},
                        // Clients before it send no such field.
                        {"env_remove", [&](const Obj& v) { return set_strings(v, r.env_remove); }, true}}));
            return r;
        }
        if (tag == "write") {
            request::Write r;
            TRY(fields({sid(r.session_id), {"data", [&](const Obj& v) { return set_bytes(v, r.data); }}}));
            return r;
        }
        if (tag == "resize") {
            request::Resize r;
            TRY(fields({sid(r.session_id),
                        {"cols", [&](const Obj& v) { return set_uint(v, r.cols); }},
                        {"rows", [&](const Obj& v) { return set_uint(v, r.rows); }}}));
            return r;
        }
        if (tag == "kill") {
            request::Kill r;
            TRY(fields({sid(r.session_id)}));
            return r;
        }
        if (tag == "subscribe") {
            request::Subscribe r;
            // A missing field and a nil both leave from_offset empty. The inner lambda is needed
            // because set_uint is a template and cannot be passed by name as set_string is.
            TRY(fields({sid(r.session_id), {"from_offset", [&](const Obj& v) {
                            return set_optional(v, r.from_offset, [](const Obj& x, std::uint64_t& out) {
                                return set_uint(x, out);
                            });
                        }, true}}));
            return r;
        }
        if (tag == "pace") {
            request::Pace r;
            TRY(fields({sid(r.session_id), {"read_to", [&](const Obj& v) {
                            return set_optional(v, r.read_to, [](const Obj& x, std::uint64_t& out) {
                                return set_uint(x, out);
                            });
                        }, true}}));
            return r;
        }
        if (tag == "snapshot") {
            request::Snapshot r;
            TRY(fields({sid(r.session_id),
                        {"include_history", [&](const Obj& v) { return set_bool(v, r.include_history); }}}));
            return r;
        }
        if (tag == "reset_screen") {
            request::ResetScreen r;
            TRY(fields({sid(r.session_id)}));
            return r;
        }
        // These three carry nothing but the tag, so they skip decode_fields, and whatever else the
        // value holds is not examined.
        if (tag == "list_sessions") return request::ListSessions{};
        if (tag == "ping") return request::Ping{};
        if (tag == "shutdown") return request::Shutdown{};
        return std::unexpected(fmt::format("unknown variant `{}`", tag));
    });
}

// Text for logs and messages. Strings are printed quoted and escaped, so control characters in a
// session id or an error message cannot break up the line; output, snapshots and session lists are
// reduced to their sizes.
std::string debug_string(const PtyResponse& response) {
    struct V {
        std::string operator()(const response::Welcome& r) {
            return fmt::format("Welcome {{ version: {}, server_name: {:?} }}", r.version, r.server_name);
        }
        std::string operator()(const response::SpawnOk& r) {
            return fmt::format("SpawnOk {{ session_id: {:?}, pid: {}, job_degraded: {} }}", r.session_id, r.pid,
                               r.job_degraded);
        }
        std::string operator()(const response::Output& r) {
            return fmt::format("Output {{ session_id: {:?}, offset: {}, data: {} }}", r.session_id, r.offset,
                               hex_preview(r.data));
        }
        std::string operator()(const response::GapWarning& r) {
            return fmt::format("GapWarning {{ session_id: {:?}, requested_offset: {}, actual_offset: {} }}",
                               r.session_id, r.requested_offset, r.actual_offset);
        }
        std::string operator()(const response::Exited& r) {
            return fmt::format("Exited {{ session_id: {:?}, code: {} }}", r.session_id, r.code);
        }
        std::string operator()(const response::Sessions& r) {
            return fmt::format("Sessions {{ sessions: <{} entries> }}", r.sessions.size());
        }
        std::string operator()(const response::Snapshot& r) {
            return fmt::format("Snapshot {{ session_id: {:?}, cols: {}, rows: {}, data: {}, offset: {} }}", r.session_id,
                               r.cols, r.rows, hex_preview(r.data), r.offset);
        }
        std::string operator()(const response::Pong& r) {
            return fmt::format("Pong {{ uptime_secs: {} }}", r.uptime_secs);
        }
        std::string operator()(const response::Ok&) { return "Ok"; }
        std::string operator()(const response::Err& r) { return fmt::format("Err {{ message: {:?} }}", r.message); }
    };
    return std::visit(V{}, response);
}

std::string_view method_name(const PtyRequest& request) {
    // Indexed by the variant's position, so the names must stand in the order of PtyRequest's
    // alternatives. The assertion below catches a missing or surplus name but not two that are
    // swapped. The views point to static text and stay valid after the request is gone.
    static constexpr std::string_view names[] = {"hello",     "spawn",    "write",        "resize",
                                                 "kill",      "subscribe", "pace",        "snapshot",
                                                 "reset_screen", "list_sessions", "ping", "shutdown"};
    static_assert(std::size(names) == std::variant_size_v<PtyRequest>);
    return names[request.index()];
}

}  // namespace tarnlex::pty::rpc

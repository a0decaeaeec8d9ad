/*
 * Pins the wire form of the PTY host protocol, in which a message is a MessagePack map behind a
 * little-endian length. Encoders are compared with known byte sequences and a frame fixture,
 * decoders run over a text file of replies, and round trips check that what one side encodes the
 * other reads back. The remaining cases feed the decoders input from an older client and
 * hostile-sized heads, which must be accepted and refused respectively. Byte sequences are written
 * as hex text and converted by small helpers.
 */
#include "pty/protocol.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "support/temp_dir.h"
#include "support/paths.h"

namespace tarnlex::pty::rpc {
namespace {

// Takes two digits at a time, so "c4ff" gives the bytes c4 and ff; an odd digit at the end is
// ignored.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) (s += d[c >> 4]) += d[c & 15];
    return s;
}

// Finds the needle at any position, so the expected bytes below include the key's name where the
// value alone could match by chance.
bool contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(PtyProtocol, HelloMatchesTheFrameFixture) {
    auto fixture = testing::read_file(::tarnlex::testing::fixtures_dir() / "pty" / "hello.frame");
    Bytes payload = encode_request(request::Hello{1, "tarnlex-main"});
    ASSERT_EQ(payload.size(), 48u);
    // The prefix is the payload size 48 = 0x30 in four little-endian bytes. The explicit length of
    // 4 is needed because a plain C string would end at the first zero byte.
    EXPECT_EQ(std::string("\x30\x00\x00\x00", 4) + std::string(payload.begin(), payload.end()), fixture);
}

TEST(PtyProtocol, RequestsUseTheShortestForms) {
    request::Spawn spawn{"s", "f", {"a"}, 200, 300, std::nullopt, {}, {}};
    Bytes p = encode_request(spawn);
    EXPECT_EQ(p[0], 0x89);                                        // 9 entries, cwd included
    EXPECT_TRUE(contains(p, from_hex("a3637764c0")));             // "cwd": nil
    EXPECT_TRUE(contains(p, from_hex("a4636f6c73ccc8")));         // cols 200
    EXPECT_TRUE(contains(p, from_hex("a4726f7773cd012c")));       // rows 300
    // Values below 128 fit in the type byte itself, so 80 is the single byte 0x50 with no width
    // marker before it.
    spawn.cols = 80;
    EXPECT_TRUE(contains(encode_request(spawn), from_hex("a4636f6c7350")));

    // A map of up to 15 entries carries its count in the head byte (8f); the sixteenth forces the
    // head de with a 16-bit count, 0010.
    for (auto [entries, header] : std::vector<std::pair<int, std::string>>{{15, "a3656e768f"}, {16, "a3656e76de0010"}}) {
        spawn.env.clear();
        for (int i = 0; i < entries; ++i) spawn.env["K" + std::to_string(100 + i)] = "v";
        EXPECT_TRUE(contains(encode_request(spawn), from_hex(header))) << entries;
    }

    struct Case {
        std::size_t size;
        std::string header;
    };
    // The binary length takes 1, 2 or 4 bytes, and these sizes sit where the form changes: 255 is
    // c4 ff, 256 is c5 0100, and 65536 is c6 00010000.
    for (const auto& c : std::vector<Case>{{255, "a464617461c4ff"}, {256, "a464617461c50100"}, {65536, "a464617461c600010000"}}) {
        Bytes w = encode_request(request::Write{"s", Bytes(c.size, 'x')});
        EXPECT_EQ(w[0], 0x83);
        EXPECT_TRUE(contains(w, from_hex(c.header))) << c.size;
    }
    Bytes sub = encode_request(request::Subscribe{"s", std::nullopt});
    // Comparing the whole payload also fixes the key order, and shows that a missing offset is
    // sent as nil (c0) instead of being left out.
    EXPECT_EQ(hex(sub), "83a66d6574686f64a9737562736372696265aa73657373696f6e5f6964a173ab66726f6d5f6f6666736574c0");
    EXPECT_TRUE(contains(encode_request(request::Subscribe{"s", 70000}), from_hex("ce00011170")));
}

// A client before the removal list sends a spawn without it: the host reads it as removing nothing.
TEST(PtyProtocol, ASpawnWithoutTheRemovalListStillDecodes) {
    Bytes p = encode_request(request::Spawn{"s", "sh", {}, 80, 24, std::nullopt, {{"A", "1"}}, {}});
    const Bytes tail = from_hex("aa656e765f72656d6f766590");  // "env_remove": []
    // The cut below is valid only if the empty removal list is the last entry encoded, so that is
    // established first.
    ASSERT_TRUE(std::equal(tail.rbegin(), tail.rend(), p.rbegin()));
    p.resize(p.size() - tail.size());
    // The map head must drop from 9 entries to 8 with the entry removed, or the decoder would look
    // for a ninth that is not there.
    p[0] = 0x88;
    auto back = decode_request(p.data(), p.size());
    ASSERT_TRUE(back) << back.error();
    const auto& spawn = std::get<request::Spawn>(*back);
    EXPECT_EQ(spawn.env.at("A"), "1");
    EXPECT_TRUE(spawn.env_remove.empty());
}

TEST(PtyProtocol, DecodesTheReplyFixtures) {
    std::ifstream in(::tarnlex::testing::fixtures_dir() / "pty" / "responses.txt");
    ASSERT_TRUE(in);
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        // A fixture line has three tab-separated fields: a case name, the expected result and the
        // payload in hex. The result is either "err" or "ok:" followed by the decoded reply's
        // debug text.
        std::string name = line.substr(0, t1), expected = line.substr(t1 + 1, t2 - t1 - 1);
        Bytes payload = from_hex(line.substr(t2 + 1));
        auto r = decode_response(payload.data(), payload.size());
        ++cases;
        if (expected == "err") {
            EXPECT_FALSE(r) << name << " decoded as " << debug_string(*r);
        } else {
            ASSERT_TRUE(r) << name << ": " << r.error();
            EXPECT_EQ("ok:" + debug_string(*r), expected) << name;
        }
    }
    // Without a lower bound, an emptied fixture file would pass with nothing checked.
    EXPECT_GT(cases, 30);
}

TEST(PtyProtocol, DecodedValuesKeepTheirBytes) {
    Bytes p = encode_response(response::Sessions{{{"s1", 9, 80, 24, 70000, 5, true}}});
    auto r = decode_response(p.data(), p.size());
    ASSERT_TRUE(r);
    const auto& info = std::get<response::Sessions>(*r).sessions.at(0);
    EXPECT_EQ(info.total_output_bytes, 70000u);
    EXPECT_EQ(info.ring_oldest_offset, 5u);
    EXPECT_TRUE(info.alive);
    // These bytes are not valid UTF-8 and include a zero, so they survive only if data travels as
    // binary with an explicit length.
    Bytes data = {0xe4, 0xb8, 0x00, 0xff};
    Bytes o = encode_response(response::Output{"s", 3, data});
    auto out = decode_response(o.data(), o.size());
    ASSERT_TRUE(out);
    EXPECT_EQ(std::get<response::Output>(*out).data, data);
    Bytes e = encode_response(response::Exited{"s", -1});
    EXPECT_EQ(std::get<response::Exited>(*decode_response(e.data(), e.size())).code, -1);
}

// The host sends an output push as its head followed by the data from where it lies.
TEST(PtyProtocol, AnOutputHeadAndItsDataAreTheEncodedPush) {
    // The sizes lie on both sides of each change in the binary length form, because the head must
    // announce the length correctly before the data is appended. The offset of 2^40 needs more
    // than 32 bits.
    for (std::size_t size : {0u, 1u, 255u, 256u, 65'535u, 65'536u, 70'000u}) {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        Bytes joined = encode_output_head("rpc-1-a", 1ull << 40, size);
        joined.insert(joined.end(), data.begin(), data.end());
        auto back = decode_response(joined.data(), joined.size());
        ASSERT_TRUE(back) << size << ": " << back.error();
        const auto& out = std::get<response::Output>(*back);
        EXPECT_EQ(out.session_id, "rpc-1-a");
        EXPECT_EQ(out.offset, 1ull << 40);
        EXPECT_EQ(out.data, data) << size;
    }
}

TEST(PtyProtocol, HostDecodesEveryRequestItEncodes) {
    std::vector<PtyRequest> all = {request::Hello{1, "c"},
                                   request::Spawn{"s", "sh", {"-c", "x"}, 80, 24, "/tmp", {{"A", "1"}}, {"B", "C"}},
                                   request::Write{"s", {1, 2}},
                                   request::Resize{"s", 100, 40},
                                   request::Kill{"s"},
                                   request::Subscribe{"s", 42},
                                   request::Pace{"s", 70000},
                                   request::Pace{"s", std::nullopt},
                                   request::Snapshot{"s", true},
                                   request::ResetScreen{"s"},
                                   request::ListSessions{},
                                   request::Ping{},
                                   request::Shutdown{}};
    for (const auto& req : all) {
        Bytes p = encode_request(req);
        auto back = decode_request(p.data(), p.size());
        ASSERT_TRUE(back) << method_name(req) << ": " << back.error();
        EXPECT_EQ(back->index(), req.index());
        // Encoding the decoded request again and comparing bytes covers the fields of all request
        // types without a comparison written for each.
        EXPECT_EQ(encode_request(*back), p) << method_name(req);
    }
}

// Short frames whose array or map heads claim millions of elements: each is refused at once
// instead of reserving gigabytes (found by fuzzing the decoders).
TEST(PtyProtocol, HeadsClaimingMoreElementsThanThePayloadHoldsAreRefused) {
    // The first frame starts with dd, an array head with a 32-bit count, and claims 0x20000000 =
    // 536870912 elements with 9 bytes left. An element takes at least one byte, so a count above
    // the remaining size can be refused before any allocation.
    for (const char* frame : {"dd2000000000685b649c68f17f81", "dcdddddd20dcdddddddedda60010dd03e87b687b68dd",
                              "dd00e4010000", "dd00f50200ff", "dd210002218181818181818181818181818181818181810002f500",
                              "df04df00008000f964", "dd00ffe700dd", "dd00dd000091009191917c7191910000020000"}) {
        SCOPED_TRACE(frame);
        const auto bytes = from_hex(frame);
        EXPECT_FALSE(decode_request(bytes.data(), bytes.size()));
        EXPECT_FALSE(decode_response(bytes.data(), bytes.size()));
    }
}

}  // namespace
}  // namespace tarnlex::pty::rpc

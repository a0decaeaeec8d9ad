// The Codex app-server wire and pump without a child: classification, the line assembler, the
// version check and the coalescing of deltas.
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "headless/codex/protocol.h"
#include "headless/codex/pump.h"
#include "headless/codex/version.h"

namespace tarnlex::headless::codex {
namespace {

using nlohmann::json;
using Kind = Incoming::Kind;

// Pins how a line's kind follows from which members it has and whether their types are usable: a
// member of the wrong type counts as absent, so the same `method` can give a request or a
// notification depending on the `id` beside it.
TEST(CodexWire, ClassifiesEveryLineShape) {
    struct Case {
        const char* line;
        Kind kind;
        std::string id;  // display of the id, "" for none
        std::string method;
    };
    // An id counts only as a string or an integer that fits a signed 64-bit value.
    // 9223372036854775807 is the largest of these and makes a request, while 18446744073709551615,
    // 1.5 and true leave the method standing alone, which makes a notification. A numeric method
    // is ignored in the same way, so `{"method":7,"id":2,"result":{}}` is still a response.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":3,"result":{"a":1}})", Kind::Response, "3", ""},
        {R"({"id":4,"result":null})", Kind::Response, "4", ""},
        {R"({"id":"s-1","method":"item/commandExecution/requestApproval","params":{}})", Kind::ServerRequest, "s-1", "item/commandExecution/requestApproval"},
        {R"({"id":-7,"method":"x"})", Kind::ServerRequest, "-7", "x"},
        {R"({"method":"turn/started","params":{"x":1}})", Kind::Notification, "", "turn/started"},
        {R"({"id":1.5,"method":"x"})", Kind::Notification, "", "x"},
        {R"({"id":true,"method":"x"})", Kind::Notification, "", "x"},
        {R"({"id":18446744073709551615,"method":"x"})", Kind::Notification, "", "x"},
        {R"({"id":9223372036854775807,"method":"x"})", Kind::ServerRequest, "9223372036854775807", "x"},
        {R"({"id":null,"result":1})", Kind::Unrecognized, "", ""},
        {R"({"id":5})", Kind::Unrecognized, "", ""},
        {R"({"method":7,"id":2,"result":{}})", Kind::Response, "2", ""},
        {R"([1,2])", Kind::Unrecognized, "", ""},
        {"not json", Kind::Unrecognized, "", ""},
    };
    for (const auto& c : cases) {
        const Incoming in = classify(c.line);
        EXPECT_EQ(in.kind, c.kind) << c.line;
        // The id is compared just for the two kinds that carry one; the table's empty id for the
        // others is a placeholder and is not checked.
        if (c.kind == Kind::Response || c.kind == Kind::ServerRequest) {
            EXPECT_EQ(in.id.display(), c.id) << c.line;
        }
        EXPECT_EQ(in.method, c.method) << c.line;
        // A line that fits no kind must come back unchanged in `raw`, so that its text is still at
        // hand after classification.
        if (c.kind == Kind::Unrecognized) {
            EXPECT_EQ(in.raw, c.line);
        }
    }
    // The error wins over a result; an error of any other shape still ends its waiter.
    const Incoming both = classify(R"({"id":1,"result":{},"error":{"code":-5,"message":"no","data":{"k":1}}})");
    // ASSERT rather than EXPECT, because the next lines dereference the optional; a missing error
    // must end the test here.
    ASSERT_TRUE(both.error);
    EXPECT_EQ(both.error->code, -5);
    EXPECT_EQ(both.error->data, json({{"k", 1}}));
    // An array is read by position, code first and then message; with no third element, `data`
    // stays unset instead of becoming null.
    const Incoming arr = classify(R"({"id":1,"error":[-6,"arr"]})");
    ASSERT_TRUE(arr.error);
    EXPECT_EQ(arr.error->message, "arr");
    EXPECT_FALSE(arr.error->data);
    // A bare string holds no code, so the JSON-RPC internal error code -32603 stands in, and the
    // message gets a fixed prefix that marks the error as one that could not be read.
    const Incoming plain = classify(R"({"id":1,"error":"boom"})");
    ASSERT_TRUE(plain.error);
    EXPECT_EQ(plain.error->code, -32603);
    EXPECT_TRUE(plain.error->message.starts_with("无法解析的 error 对象: ")) << plain.error->message;
}

TEST(CodexWire, FramesAreCompactLinesAndLeaveAbsentDataOut) {
    // The comparison is byte for byte, so key order matters: the keys come out sorted. The line
    // feed inside "x\ny" must leave as an escape, since a raw one would end the frame early; the
    // single raw line feed is the terminator.
    EXPECT_EQ(encode_request(1, "initialize", {{"a", "x\ny"}}), "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"a\":\"x\\ny\"}}\n");
    // With no params the key is left out altogether, not sent as null.
    EXPECT_EQ(encode_notification("initialized", std::nullopt), "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}\n");
    // A string id goes back as a string, quotes included, so that the peer can match it with its
    // request; the unset `data` leaves no key behind.
    EXPECT_EQ(encode_error_response(RequestId{std::string("s1")}, RpcError{-32000, "late", std::nullopt}),
              "{\"error\":{\"code\":-32000,\"message\":\"late\"},\"id\":\"s1\",\"jsonrpc\":\"2.0\"}\n");
}

TEST(CodexWire, AnOversizedLineIsDroppedToItsLineFeedAndReadingGoesOn) {
    // A limit of 16 bytes lets the boundary be tested with short literals: 16 digits and letters
    // fit exactly, and one more byte is too many.
    LineAssembler lines(16);
    std::vector<std::string> got;
    // The callback gets a view, so each line is copied into a string before the assembler goes on.
    auto feed = [&](std::string_view s) { lines.feed(s.data(), s.size(), [&](std::string_view l) { got.emplace_back(l); }); };
    feed("0123456789abcdef\r\n");         // the CR counts while the line is read: over the limit
    feed("0123456789abcdef\n");           // exactly the limit: kept
    feed("0123456789");                   // over the limit across two pieces
    // 10 + 9 = 19 bytes, past the limit of 16. The count must carry over from one feed to the
    // next, or neither piece would look too long by itself.
    feed("abcdefXYZ");
    feed("still dropped\nnext\n\r\n\n");  // the discard ends at the line feed; empty lines are skipped
    // No line feed follows, so this stays buffered and does not reach the callback; `finish` hands
    // it out below.
    feed("tail \xff");
    EXPECT_EQ(got, (std::vector<std::string>{"0123456789abcdef", "next"}));
    // Two lines were dropped: the one with the CR (17 bytes) and the one spread over three feeds,
    // which counts once however many pieces it came in.
    EXPECT_EQ(lines.discarded(), 2u);
    // The leftover is returned as valid UTF-8: the stray byte 0xFF becomes U+FFFD, whose encoding
    // is EF BF BD.
    EXPECT_EQ(lines.finish(), "tail \xEF\xBF\xBD");

    // The real limit: 8 MiB + 1 dropped, then a valid line read.
    LineAssembler big;
    got.clear();
    const std::string huge(kMaxLineBytes + 1, 'x');
    // Fed in pieces of 8,192 bytes, 1,024 full ones and a last one of a single byte, so it is that
    // final byte that crosses the limit; `std::min` keeps the last piece inside the string.
    for (std::size_t at = 0; at < huge.size(); at += 8192)
        big.feed(huge.data() + at, std::min<std::size_t>(8192, huge.size() - at), [&](std::string_view l) { got.emplace_back(l); });
    // The leading line feed ends the discard. Without it the JSON would belong to the oversized
    // line and be dropped with it.
    const std::string after = "\n{\"id\":1,\"result\":{}}\n";
    big.feed(after.data(), after.size(), [&](std::string_view l) { got.emplace_back(l); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(classify(got[0]).kind, Kind::Response);
}

TEST(CodexWire, VersionTokens) {
    const std::pair<const char*, VersionVerdict> cases[] = {
        {"codex_cli_rs/0.150.1 (Linux 6.1; x86_64)", VersionVerdict::Same},
        {"codex_cli_rs/0.150.1-alpha.3", VersionVerdict::Older},
        {"codex_cli_rs/0.152.0", VersionVerdict::NewerVerified},
        {"codex_cli_rs/0.154.0;x", VersionVerdict::NewerVerified},
        {"codex_cli_rs/0.160.2", VersionVerdict::NewerUnverified},
        {"codex_cli_rs/0.149.9", VersionVerdict::Older},
        {"codex_cli_rs/+0.+151.0", VersionVerdict::Unparsable},  // a token must begin with a digit
        {"codex_cli_rs/0.151.+0", VersionVerdict::NewerVerified},
        {"codex_cli_rs/0.151", VersionVerdict::Unparsable},
        {"codex_cli_rs/0.151.0.1", VersionVerdict::Unparsable},
        {"codex_cli_rs/0.99999999999.0", VersionVerdict::Unparsable},
        {"codex_cli_rs 0.150.1", VersionVerdict::Unparsable},
    };
    for (const auto& [ua, verdict] : cases) EXPECT_EQ(check_version(ua).verdict, verdict) << ua;
    // The text names both the version found and the bound one, so this literal has to change
    // together with the binding.
    EXPECT_EQ(check_version("codex_cli_rs/0.149.9").text,
              "codex 0.149.9 比协议绑定（0.150.1）旧，应用可能会用到这个版本还没有的方法或字段，建议把 codex 升级到 0.150.1 及以上");
}

// Builds an event the general way, with the fields still in `params`, so the pump itself has to
// pick the delta out of the JSON. The quick path fills `delta` instead.
ClientEvent delta(const std::string& method, json params) {
    ClientEvent e;
    e.kind = ClientEvent::Kind::Notification;
    e.method = method;
    e.params = std::move(params);
    return e;
}

ClientEvent message_delta(const std::string& item, const std::string& text, const std::string& thread = "t1") {
    return delta("item/agentMessage/delta", {{"threadId", thread}, {"turnId", "u1"}, {"itemId", item}, {"delta", text}});
}

// Closes the open chunks, then takes what is pending as one batch. The flush must come first,
// since text still open would otherwise be missing from the result. If nothing was delivered, the
// list is empty and `receive` is not called.
std::vector<PumpItem> drain(Coalescer& pump) {
    BatchQueue q(1, 64);
    pump.flush();
    std::vector<PumpItem> out;
    if (pump.deliver(q) != Coalescer::Delivery::Delivered) return out;
    PumpBatch b;
    q.receive(b);
    // The explicit move matters: `b.items` is a member, not a local variable, so a plain return
    // would copy it.
    return std::move(b.items);
}

// Doubles as a check: `at` throws on a missing item and `std::get` throws when the item is a
// passed-through event, so a wrong shape fails the test. The reference lives only as long as
// `items`.
const DeltaChunk& chunk_at(const std::vector<PumpItem>& items, std::size_t i) { return std::get<DeltaChunk>(items.at(i)); }

TEST(CodexPump, MergesByItemAndIndexAndKeepsEveryOtherEventInItsPlace) {
    Coalescer pump(PumpConfig{});
    pump.handle(message_delta("m1", "ab"));
    // Same thread, item and turn as the delta before, so the texts join: "ab" + "c\nde" gives
    // "abc\nde".
    pump.handle(message_delta("m1", "c\nde"));
    pump.handle(delta("item/reasoning/textDelta", {{"threadId", "t1"}, {"itemId", "r1"}, {"delta", "x"}, {"contentIndex", 0}}));
    // Differs from the previous delta in `contentIndex` alone, which is enough to start a chunk of
    // its own.
    pump.handle(delta("item/reasoning/textDelta", {{"threadId", "t1"}, {"itemId", "r1"}, {"delta", "y"}, {"contentIndex", 1}}));
    ClientEvent request;
    request.kind = ClientEvent::Kind::ServerRequest;
    request.method = "item/commandExecution/requestApproval";
    // An event that is not a delta closes the open chunks before it takes its place. That is why
    // the later "f" for m1 starts a new chunk and is not added to text that came before the
    // request.
    pump.handle(std::move(request));
    pump.handle(message_delta("m1", "f"));
    // Without an `itemId` there is no chunk to add this to, so it travels on as an ordinary event
    // despite its method.
    pump.handle(delta("item/agentMessage/delta", {{"threadId", "t1"}, {"delta", "no item"}}));
    const auto items = drain(pump);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(chunk_at(items, 0).text, "abc\nde");
    EXPECT_EQ(chunk_at(items, 0).turn_id, "u1");
    EXPECT_EQ(chunk_at(items, 0).dropped_chars + chunk_at(items, 0).dropped_lines, 0u);
    EXPECT_EQ(chunk_at(items, 1).index, 0u);
    EXPECT_EQ(chunk_at(items, 2).index, 1u);
    EXPECT_EQ(std::get<ClientEvent>(items[3]).kind, ClientEvent::Kind::ServerRequest);
    EXPECT_EQ(chunk_at(items, 4).text, "f");
    EXPECT_EQ(std::get<ClientEvent>(items[5]).method, "item/agentMessage/delta");
    // Seven events went in: ab, c\nde, x, y and f count as deltas, the request and the delta
    // without an item as passed through. The five deltas leave as four chunks because the first
    // two were joined.
    EXPECT_EQ(pump.stats().deltas_in, 5u);
    EXPECT_EQ(pump.stats().passthrough_in, 2u);
    EXPECT_EQ(pump.stats().chunks_out, 4u);
}

// The quick read of a delta line agrees with the general one: a line it takes gives the fields
// the parsed params give; every other line is left to the parser.
TEST(CodexPump, DeltaLinesReadQuicklyAgreeWithTheParsedForm) {
    struct Case {
        std::string line;
        bool quick;
    };
    // The accepted lines vary what a hand-written scanner could read differently from the parser:
    // escapes and surrogate pairs, white space, `params` before `method`, unknown nested members,
    // a null turn, and indexes written as -1, 2.0 or -0.
    const std::vector<Case> cases = {
        {R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","turnId":"u1","itemId":"m1","delta":"héllo\n"}})", true},
        {R"({"jsonrpc":"2.0","method":"item/plan/delta","params":{"delta":"a\"b\\c\u00e9\ud83d\ude00","itemId":"p","threadId":"t"}})", true},
        {R"( { "method" : "item/reasoning/textDelta" , "params" : {"threadId":"t","itemId":"r","delta":"x","contentIndex":3,"summaryIndex":9} } )", true},
        {R"({"params":{"threadId":"t","itemId":"r","delta":"x","summaryIndex":2,"more":{"deep":[1,{"a":null}]}},"method":"item/reasoning/summaryTextDelta"})", true},
        {R"({"method":"item/reasoning/textDelta","params":{"threadId":"t","itemId":"r","delta":"x","contentIndex":-1}})", true},
        {R"({"method":"item/reasoning/textDelta","params":{"threadId":"t","itemId":"r","delta":"x","contentIndex":2.0}})", true},
        {R"({"method":"item/reasoning/textDelta","params":{"threadId":"t","itemId":"r","delta":"x","contentIndex":-0}})", true},
        {R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"t","itemId":"c","delta":"","turnId":null}})", true},
        // Left to the parser: a request, another method, another shape, a repeated key, bad JSON.
        {R"({"id":7,"method":"item/agentMessage/delta","params":{"threadId":"t","itemId":"m","delta":"x"}})", false},
        {R"({"method":"item/agentMessage/completed","params":{"threadId":"t","itemId":"m","delta":"x"}})", false},
        {R"({"method":"item/agentMessage/delta","params":{"threadId":"t","itemId":"m","delta":5}})", false},
        {R"({"method":"item/agentMessage/delta","params":{"threadId":"t","delta":"x"}})", false},
        {R"({"method":"item/agentMessage/delta","params":["t","m","x"]})", false},
        {R"({"method":"item/agentMessage/delta","params":{"threadId":"t","itemId":"m","delta":"x","delta":"y"}})", false},
        {R"({"method":"item/agentMessage/delta","params":{"threadId":"t","itemId":"m","delta":"x"}} trailing)", false},
        {R"({"method":"item/agentMessage/delta","params":{"threadId":"t","itemId":"m","delta":"x\q"}})", false},
    };
    // One set of buffers for every line, as the reader keeps it: nothing of one line stays in the next.
    DeltaFields fields;
    for (const auto& c : cases) {
        // A null result means the line was not taken; `fields` must not be used then, which is why
        // the loop moves on before reading it.
        const DeltaMethod* quick = scan_delta_notification(c.line, fields);
        EXPECT_EQ(quick != nullptr, c.quick) << c.line;
        if (!quick) continue;
        // The same line the general way, through the pump's reading of params.
        const Incoming in = classify(c.line);
        ASSERT_EQ(in.kind, Incoming::Kind::Notification) << c.line;
        EXPECT_EQ(quick->method, in.method);
        // Two separate pumps, so that neither way of reading can merge into the other's chunk or
        // change its counters.
        Coalescer slow(PumpConfig{}), fast(PumpConfig{});
        slow.handle(delta(in.method, *in.params));
        ClientEvent e;
        e.kind = ClientEvent::Kind::Notification;
        e.method = in.method;
        // `fields` is copied, not moved, because the same buffers serve the next line.
        e.delta = fields;
        fast.handle(std::move(e));
        const auto a = drain(slow), b = drain(fast);
        ASSERT_EQ(a.size(), b.size()) << c.line;
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(chunk_at(a, i).to_json(), chunk_at(b, i).to_json()) << c.line;
        // Makes sure the quick form was counted as one delta and not passed through as an ordinary
        // event.
        EXPECT_EQ(fast.stats().deltas_in, 1u) << c.line;
    }
}

// Deltas read together travel joined; the pump makes of them exactly what it makes of them one
// by one: same chunks, same cuts and counters, whatever the reads' boundaries.
// The page's codex view reads a chunk by these keys; no turn or index is null, not left out.
TEST(CodexPump, ChunkKeysAndKindWords) {
    struct Case {
        DeltaChunk chunk;
        std::string bytes;
    };
    // The braces fill `DeltaChunk` in the order its members are declared, so reordering them would
    // shift these values. The expected text fixes the key order as well, since the comparison is
    // on the dumped bytes.
    const Case cases[] = {
        {{ChunkKind::ReasoningSummaryText, "t1", "m1", "u1", 2, "hi", 3, 1},
         R"({"threadId":"t1","itemId":"m1","turnId":"u1","kind":"reasoningSummaryText","index":2,"text":"hi",)"
         R"("droppedChars":3,"droppedLines":1})"},
        {{ChunkKind::Plan, "t1", "p1", std::nullopt, std::nullopt, "", 0, 0},
         R"({"threadId":"t1","itemId":"p1","turnId":null,"kind":"plan","index":null,"text":"","droppedChars":0,"droppedLines":0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::dump_json(c.chunk.to_json()), c.bytes);
}

TEST(CodexPump, JoinedDeltasGiveWhatTheyGiveOneByOne) {
    // `json(text).dump()` supplies the quotes and the escapes. `extra` lands inside `params` right
    // after the delta, so it has to bring its own leading comma.
    auto line = [](const std::string& method, const std::string& item, const std::string& text, const std::string& extra = "") {
        return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{"threadId":"t","turnId":"u1","itemId":")" + item +
               R"(","delta":)" + json(text).dump() + extra + "}}";
    };
    const std::string msg = "item/agentMessage/delta", out = "item/commandExecution/outputDelta", reason = "item/reasoning/textDelta";
    struct Case {
        const char* name;
        int level;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases = {{"line cap", 0, {}}, {"char cap", 1, {}}, {"counters only", 2, {}}, {"keys", 0, {}}, {"full table", 0, {}}};
    for (int i = 0; i < 2'600; ++i) cases[0].lines.push_back(line(out, "c", i % 3 ? "ab" : "line " + std::to_string(i) + "\n"));
    // 392 deltas of 20 characters and 8 of two make 7,856 characters, far more than the 2,000 kept
    // at level 1, so the cut has to fall at the same place however the deltas were joined.
    for (int i = 0; i < 400; ++i) cases[1].lines.push_back(line(msg, "m", i % 50 ? "twenty characters.. " : "é\n"));
    // Level 2 keeps no text, so the counters are what is compared; the empty deltas in between
    // must count the same both ways.
    for (int i = 0; i < 30; ++i) cases[2].lines.push_back(line(msg, "m", i % 2 ? "x\ny" : ""));
    // Mixes what may separate chunks: the method, the item (m or n), the content index, which
    // changes every five rounds, and the turn, which becomes u2 in every fourth round.
    for (int i = 0; i < 40; ++i) {
        cases[3].lines.push_back(line(reason, "r", "a", i % 10 < 5 ? R"(,"contentIndex":0)" : R"(,"contentIndex":1)"));
        cases[3].lines.push_back(line(msg, "m", "b", i % 4 ? "" : R"(,"turnId2":1)"));
        cases[3].lines.push_back(line(msg, i % 3 ? "m" : "n", "c"));
    }
    // `turnId2` is a marker for the lines to be moved to turn u2. The 13 characters replaced are
    // the whole `"turnId":"u1"` pair; the marker stays in the line as an unknown member.
    for (auto& l : cases[3].lines)
        if (l.find("turnId2") != std::string::npos) l.replace(l.find(R"("turnId":"u1")"), 13, R"("turnId":"u2")");
    // These 64 chunks fill the table without flushing it. The first "last" delta opens a 65th and
    // flushes everything, so y0 leaves alone and y1 to y4 share a later chunk. A joined
    // "y0y1y2y3y4" has to be cut at that same point.
    for (int i = 0; i < 64; ++i) cases[4].lines.push_back(line(msg, "open" + std::to_string(i), "x"));
    for (int i = 0; i < 5; ++i) cases[4].lines.push_back(line(msg, "last", "y" + std::to_string(i)));

    // Starts a fresh pump for each run and copies each event, since `handle` takes it over. The
    // counters are returned beside the chunks so that both can be compared.
    auto run = [](int level, const std::vector<ClientEvent>& events) {
        Coalescer pump(PumpConfig{}, level);
        for (auto e : events) pump.handle(std::move(e));
        std::vector<json> chunks;
        for (const auto& item : drain(pump)) chunks.push_back(std::get<DeltaChunk>(item).to_json());
        return std::pair(chunks, core::record_json(pump.stats()));
    };
    for (const auto& c : cases) {
        // One by one, read the general way.
        std::vector<ClientEvent> single;
        for (const auto& l : c.lines) {
            Incoming in = classify(l);
            single.push_back(delta(in.method, *in.params));
        }
        const auto expected = run(c.level, single);
        // Joined as the reader joins them, in reads of every line at once and of seven lines.
        for (std::size_t per_read : {c.lines.size(), std::size_t{7}}) {
            std::vector<ClientEvent> joined, read;
            DeltaFields fields;
            for (std::size_t i = 0; i < c.lines.size(); ++i) {
                const DeltaMethod* m = scan_delta_notification(c.lines[i], fields);
                ASSERT_TRUE(m) << c.lines[i];
                // Adds the delta to the events of the current read, joining it to an earlier one
                // where that is possible; nothing is joined across reads.
                add_delta(read, *m, fields);
                // A read ends after `per_read` lines and also at the last line, or a short
                // remainder would be lost: 69 lines in sevens leave 6 over.
                if ((i + 1) % per_read == 0 || i + 1 == c.lines.size()) {
                    for (auto& e : read) joined.push_back(std::move(e));
                    read.clear();
                }
            }
            // Proves that some joining took place; if each line stayed an event of its own, the
            // comparisons below would show nothing.
            EXPECT_LT(joined.size(), c.lines.size()) << c.name;
            const auto got = run(c.level, joined);
            EXPECT_EQ(got.first, expected.first) << c.name << " / " << per_read;
            EXPECT_EQ(got.second, expected.second) << c.name << " / " << per_read;
        }
    }
}

TEST(CodexPump, LimitsByLevelAndLineCap) {
    struct Case {
        int level;
        std::string method;
        std::string text;
        std::string kept;  // "" with kept_size set: compare sizes only
        std::size_t kept_size;
        std::uint64_t dropped_chars, dropped_lines;
    };
    std::string lines;
    for (int i = 0; i < 2500; ++i) lines += "l" + std::to_string(i) + "\n";
    std::string last2000;
    // The cap keeps the newest lines, l500 to l2499, so what goes is the start of the text.
    for (int i = 500; i < 2500; ++i) last2000 += "l" + std::to_string(i) + "\n";
    // The characters expected to be dropped: 10 lines of 3, 90 of 4 and 400 of 5, line feeds
    // included, which makes 30 + 360 + 2,000 = 2,390.
    std::uint64_t first500 = 0;
    for (int i = 0; i < 500; ++i) first500 += ("l" + std::to_string(i) + "\n").size();
    // Characters are counted, not bytes: "é" takes two bytes but counts once, so this is 5,000
    // characters, and keeping 2,000 drops 3,000, not 3,001.
    const std::string wide = "é" + std::string(4999, 'a');
    // A line counts as dropped only when it is gone whole. In the fourth case 3,001 characters
    // lose 1,001 of the leading a's, and the rest of that line survives, so no line is counted. At
    // level 2 both "x" and "y" vanish, which gives two lines though there is one line feed.
    const Case cases[] = {
        {0, "item/commandExecution/outputDelta", lines, last2000, last2000.size(), first500, 500},
        {0, "item/agentMessage/delta", lines, lines, lines.size(), 0, 0},  // no line cap for messages
        {1, "item/agentMessage/delta", wide, std::string(2000, 'a'), 2000, 3000, 0},
        {1, "item/agentMessage/delta", std::string(1500, 'a') + "\n" + std::string(1500, 'b'), "", 2000, 1001, 0},
        {2, "item/agentMessage/delta", "x\ny", "", 0, 3, 2},
    };
    for (const auto& c : cases) {
        Coalescer pump(PumpConfig{}, c.level);
        pump.handle(delta(c.method, {{"threadId", "t"}, {"itemId", "i"}, {"delta", c.text}}));
        const auto items = drain(pump);
        ASSERT_EQ(items.size(), 1u) << c.level;
        const auto& ch = chunk_at(items, 0);
        if (!c.kept.empty()) {
            EXPECT_EQ(ch.text, c.kept) << c.level;
        }
        EXPECT_EQ(ch.text.size(), c.kept_size) << c.level;
        EXPECT_EQ(ch.dropped_chars, c.dropped_chars) << c.level;
        EXPECT_EQ(ch.dropped_lines, c.dropped_lines) << c.level;
        // The pump's total must agree with the chunk's own count, as there is a single chunk.
        EXPECT_EQ(pump.stats().dropped_chars, c.dropped_chars);
    }
    // Across deltas the same caps hold: 2,500 one-line deltas keep 2,000 lines.
    Coalescer pump(PumpConfig{});
    // Here no single delta exceeds the cap, so the limit has to be applied to the merged chunk.
    // Each line is 5 bytes, so 10,000 bytes remain.
    for (int i = 0; i < 2500; ++i)
        pump.handle(delta("item/fileChange/outputDelta", {{"threadId", "t"}, {"itemId", "i"}, {"delta", "line\n"}}));
    const auto items = drain(pump);
    EXPECT_EQ(chunk_at(items, 0).text.size(), 2000u * 5);
    EXPECT_EQ(chunk_at(items, 0).dropped_lines, 500u);
}

// Up to 64 chunks may be open. The 65th closes the whole table, itself included, so 65 are pending
// and none is open, with no explicit flush.
TEST(CodexPump, MoreThan64OpenChunksFlushAtOnce) {
    Coalescer pump(PumpConfig{});
    for (int i = 0; i < 65; ++i) pump.handle(message_delta("m" + std::to_string(i), "x"));
    EXPECT_FALSE(pump.has_open_chunks());
    EXPECT_EQ(pump.pending_count(), 65u);
}

TEST(CodexPump, BacklogDropsChunksBeforePassThroughItemsAndDeliversInOrder) {
    PumpConfig config;
    config.max_pending = 4;
    Coalescer pump(config);
    BatchQueue full(1, 0);  // a consumer that never takes anything
    // Sends an event without a delta. It also closes the chunk opened just before, which is how a
    // and b become pending items and can be dropped.
    auto pass = [&](const std::string& method) {
        ClientEvent e;
        e.kind = ClientEvent::Kind::Notification;
        e.method = method;
        pump.handle(std::move(e));
    };
    pump.handle(message_delta("a", "1"));
    pass("p1");                                  // [a, p1]
    pump.handle(message_delta("b", "2"));
    pass("p2");                                  // [a, p1, b, p2]
    // A refused delivery must leave the pending items with the pump, so that they can be offered
    // again later.
    EXPECT_EQ(pump.deliver(full), Coalescer::Delivery::Full);
    pass("p3");                                  // a dropped
    EXPECT_EQ(pump.stats().dropped_chunks, 1u);
    pass("p4");                                  // b dropped
    // The list goes from [a, p1, b, p2] to [p1, b, p2, p3], then [p1, p2, p3, p4] and finally [p2,
    // p3, p4, p5]: the oldest chunk goes first, even when an older plain event stands before it.
    pass("p5");                                  // no chunk left: p1 dropped
    EXPECT_EQ(pump.stats().dropped_chunks, 2u);
    EXPECT_EQ(pump.stats().dropped_passthrough, 1u);
    BatchQueue room(1, 64);
    ASSERT_EQ(pump.deliver(room), Coalescer::Delivery::Delivered);
    PumpBatch b;
    room.receive(b);
    std::vector<std::string> methods;
    for (const auto& i : b.items) methods.push_back(std::get<ClientEvent>(i).method);
    EXPECT_EQ(methods, (std::vector<std::string>{"p2", "p3", "p4", "p5"}));
    // The first batch delivered is number 0, so the refused attempt above did not use up a
    // sequence number.
    EXPECT_EQ(b.seq, 0u);
}

TEST(CodexPump, RunningPumpDrainsWhatIsLeftWhenTheClientGoes) {
    auto events = std::make_shared<EventQueue>(1);
    auto batches = std::make_shared<BatchQueue>(1, 64);
    auto settings = std::make_shared<PumpSettings>();
    settings->set_level(2);
    auto stats = std::make_shared<SharedPumpStats>();
    // Everything is queued before `run_pump` is called, because it runs on this thread and nothing
    // could send while it works.
    events->send(message_delta("m", "abc"));
    ClientEvent exited;
    exited.kind = ClientEvent::Kind::Exited;
    exited.code = 4;
    events->send(std::move(exited));
    events->sender_done();
    run_pump(events, batches, settings, stats);
    std::vector<PumpItem> all;
    PumpBatch b;
    // The items may be spread over several batches, so they are gathered until the queue reports
    // something other than an item; this relies on the pump having ended its side of the queue.
    while (batches->receive(b) == BatchQueue::Pop::Item)
        for (auto& i : b.items) all.push_back(std::move(i));
    ASSERT_EQ(all.size(), 2u);
    // A chunk that kept no text is still sent, because it carries the counts, and it comes before
    // the exit event that followed it.
    EXPECT_EQ(chunk_at(all, 0).dropped_chars, 3u);  // level 2: counters only
    EXPECT_EQ(std::get<ClientEvent>(all[1]).code, 4);
    EXPECT_EQ(stats->read().deltas_in, 1u);
}

}  // namespace
}  // namespace tarnlex::headless::codex

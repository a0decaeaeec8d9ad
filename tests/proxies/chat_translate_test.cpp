// The Anthropic-chat proxy's translation: requests, answers, stop reasons, the replayed stream
// byte for byte, the live stream translator and the token estimate.
#include <gtest/gtest.h>

#include <random>

#include "core/json_utils.h"
#include "proxies/anthropic_chat/chunk_scan.h"
#include "proxies/anthropic_chat/stream.h"
#include "proxies/anthropic_chat/translate.h"
#include "proxies/anthropic_wire.h"

namespace tarnlex::proxies::anthropic_chat {
namespace {

using nlohmann::json;

// Parses a literal and throws on bad text, so a typo in a test's own JSON fails loudly instead of
// passing on as a discarded value, which core::parse_json gives back and parsed_facts below has to
// check for.
json J(std::string_view text) { return core::parse_json_or_throw(text); }

// The rows pin three rules: surrounding blanks and trailing slashes go first, "/v1" is added when
// a URL with a scheme has no path of its own, and an existing path such as "/compat/v2" stays as
// it is. A host without a scheme gets no suffix, and input that is nothing but blanks and a slash
// ends up empty.
TEST(ChatTranslate, BaseUrls) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:11434", "http://127.0.0.1:11434/v1"},
        {"  https://api.example.com///  ", "https://api.example.com/v1"},
        {"https://api.example.com/v1/", "https://api.example.com/v1"},
        {"https://api.example.com/compat/v2//", "https://api.example.com/compat/v2"},
        {"api.example.com", "api.example.com"},
        {"  / ", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_base_url(in), out) << in;
}

// Each row compares the whole dumped body, so a member that should have been left out fails the
// test just as a wrong value does. Keys come out sorted because nlohmann::json keeps object
// members in a std::map by default.
TEST(ChatTranslate, RequestBodies) {
    struct Case {
        const char* name;
        const char* request;
        const char* configured_model;
        const char* body;  // the whole upstream body, compact with sorted keys
    };
    // The values' JSON types matter in these rows: max_tokens 1024 is passed on but 1024.0 is
    // dropped, while temperature 1 goes out as 1.0. Order matters too. In the tool result row the
    // user's "next" stands between two results, yet both results become "tool" messages ahead of
    // it. A message holding only a result leaves no user message behind, and an assistant message
    // with an empty list gets "" as content, since null is kept for messages with tool calls.
    const std::vector<Case> cases = {
        {"a stream asks for the usage; system array, text blocks", R"({"model":"claude-x","stream":true,"system":[{"text":"a"},{"type":"x"},{"text":"b"}],
          "messages":[{"role":"user","content":[{"type":"text","text":"hi"},{"type":"image","source":{}},{"type":"text","text":"there"}]}]})",
         "", R"({"messages":[{"content":"a\nb","role":"system"},{"content":"hi\nthere","role":"user"}],"model":"claude-x","stream":true,"stream_options":{"include_usage":true}})"},
        {"configured model wins; numbers; stop", R"({"model":"claude-x","stream":false,"max_tokens":1024,"temperature":1,"top_p":0.5,
          "stop_sequences":["END"],"messages":[]})",
         "gpt-4o", R"({"max_tokens":1024,"messages":[],"model":"gpt-4o","stop":["END"],"stream":false,"temperature":1.0,"top_p":0.5})"},
        {"float max_tokens and empty stop are not sent", R"({"max_tokens":1024.0,"stop_sequences":[],"messages":[]})", "",
         R"({"messages":[],"model":"","stream":false})"},
        {"assistant tool calls: null content without text", R"({"messages":[{"role":"assistant","content":[
          {"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/x"}},{"type":"tool_use","name":"Bash"}]},
          {"role":"assistant","content":[]}]})",
         "", R"({"messages":[{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"file_path\":\"/x\"}","name":"Read"},"id":"t1","type":"function"},{"function":{"arguments":"{}","name":"Bash"},"id":"","type":"function"}]},{"content":"","role":"assistant"}],"model":"","stream":false})"},
        {"tool results before the user's text", R"({"messages":[{"role":"user","content":[
          {"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"line"},{"type":"image","source":{"data":"AA"}}],"is_error":true},
          {"type":"text","text":"next"},{"type":"tool_result","content":7}]},{"content":[{"type":"tool_result","tool_use_id":"t2","content":"only"}]}]})",
         "", R"({"messages":[{"content":"line\n{\"source\":{\"data\":\"AA\"},\"type\":\"image\"}","role":"tool","tool_call_id":"t1"},{"content":"7","role":"tool","tool_call_id":""},{"content":"next","role":"user"},{"content":"only","role":"tool","tool_call_id":"t2"}],"model":"","stream":false})"},
        {"tools and choices", R"({"messages":[],"tools":[{"name":"Read","description":"reads","input_schema":{"type":"object"}},
          {"description":"no name"},{"name":""},{"name":"Bare"}],"tool_choice":{"type":"any"}})",
         "", R"({"messages":[],"model":"","stream":false,"tool_choice":"required","tools":[{"function":{"description":"reads","name":"Read","parameters":{"type":"object"}},"type":"function"},{"function":{"description":"","name":"Bare","parameters":{"properties":{},"type":"object"}},"type":"function"}]})"},
        {"all tools dropped; tool choice without a name", R"({"messages":[],"tools":[{"name":5}],"tool_choice":{"type":"tool"}})", "",
         R"({"messages":[],"model":"","stream":false})"},
        {"named tool choice", R"({"messages":[],"tool_choice":{"type":"tool","name":"Read"}})", "",
         R"({"messages":[],"model":"","stream":false,"tool_choice":{"function":{"name":"Read"},"type":"function"}})"},
    };
    for (const auto& c : cases) {
        const json request = J(c.request);
        // The stream flag is a separate argument, so the test reads it from the request as a
        // caller would, a missing one counting as false. The contains check has to come first:
        // operator[] on a const json needs the key to exist. get<bool> throws on another type, so
        // a row may only use true or false here.
        const json* flag = request.contains("stream") ? &request["stream"] : nullptr;
        EXPECT_EQ(core::dump_json(chat_request_body(request, c.configured_model, flag && flag->get<bool>())), c.body) << c.name;
    }
    // These two types keep their word and become plain strings, unlike "any", which turns into
    // "required" in the table above. The requests carry no messages at all, so the translation
    // must also cope with that member missing.
    for (const auto& [type, choice] : std::vector<std::pair<std::string, std::string>>{{"auto", "\"auto\""}, {"none", "\"none\""}}) {
        const auto body = chat_request_body(json{{"tool_choice", {{"type", type}}}}, "", true);
        EXPECT_EQ(core::dump_json(body["tool_choice"]), choice);
    }
    // A type the translation doesn't know is left out of the body rather than passed on.
    EXPECT_FALSE(chat_request_body(json{{"tool_choice", {{"type", "other"}}}}, "", true).contains("tool_choice"));
}

// The upstream reason and the presence of tool calls decide together. "tool_calls" gives tool_use
// even when no call was seen, "length" and "content_filter" win over calls that were seen, and for
// "stop" or no reason at all the calls decide.
TEST(ChatTranslate, StopReasons) {
    struct Case {
        // nullopt stands for an answer or a stream that never named a finish reason.
        std::optional<std::string> finish;
        bool tools;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"tool_calls", false, "tool_use"}, {"length", true, "max_tokens"}, {"content_filter", true, "end_turn"},
        {"stop", true, "tool_use"},        {"stop", false, "end_turn"},    {std::nullopt, false, "end_turn"},
        {std::nullopt, true, "tool_use"},
    };
    for (const auto& c : cases) EXPECT_EQ(stop_reason(c.finish, c.tools), c.reason) << c.finish.value_or("none") << c.tools;
}

TEST(ChatTranslate, AnswersBecomeMessages) {
    // One answer with several gaps at once: a call without an id, a call whose arguments aren't
    // JSON, a fractional token count, and "stop" as the finish reason although there are calls.
    const json answer = J(R"({"id":"chatcmpl-1","choices":[{"finish_reason":"stop","message":{"content":"Hi","reasoning_content":"x",
        "tool_calls":[{"function":{"name":"Read","arguments":"{\"a\":1}"}},{"id":"call_2","function":{"arguments":"not json"}}]}}],
        "usage":{"prompt_tokens":12,"completion_tokens":3.5}})");
    // The call without an id becomes toolu_1, matching its place after text block 0. The
    // unparsable arguments turn into an empty input instead of failing the answer, and 3.5 output
    // tokens count as 0. The upstream id wins over "msg_x", but the model is the one passed in.
    // The reasoning "x" is absent because the thinking argument was not given.
    EXPECT_EQ(core::dump_json(chat_to_message(answer, "msg_x", "claude-x")),
              R"({"content":[{"text":"Hi","type":"text"},{"id":"toolu_1","input":{"a":1},"name":"Read","type":"tool_use"},)"
              R"({"id":"call_2","input":{},"name":"","type":"tool_use"}],"id":"chatcmpl-1","model":"claude-x","role":"assistant",)"
              R"("stop_reason":"tool_use","stop_sequence":null,"type":"message","usage":{"cache_read_input_tokens":0,"input_tokens":12,"output_tokens":0}})");
    // With thinking asked for, the reasoning comes first as a thinking block; cached input apart.
    const json thought = chat_to_message(J(R"({"choices":[{"message":{"content":"Hi","reasoning_content":"Think."}}],
        "usage":{"prompt_tokens":12,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":8}}})"), "msg_x", "m", true);
    // These are compared as parsed values, so member order is free, but the order of the array
    // counts: thinking has to stand before the text.
    EXPECT_EQ(thought["content"], J(R"([{"type":"thinking","thinking":"Think.","signature":""},{"type":"text","text":"Hi"}])"));
    // prompt_tokens includes the cached part upstream, while input_tokens here must not: 12 - 8 =
    // 4, with the 8 reported as cache_read_input_tokens.
    EXPECT_EQ(thought["usage"], J(R"({"input_tokens":4,"output_tokens":3,"cache_read_input_tokens":8})"));
    // Even an answer with no choices yields a complete message: one empty text block, "end_turn",
    // zero counts and the fallback id "msg_x".
    EXPECT_EQ(core::dump_json(chat_to_message(J("{}"), "msg_x", "m")),
              R"({"content":[{"text":"","type":"text"}],"id":"msg_x","model":"m","role":"assistant","stop_reason":"end_turn",)"
              R"("stop_sequence":null,"type":"message","usage":{"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0}})");
}

TEST(ChatTranslate, ReplayIsByteExact) {
    // The input leaves gaps on purpose for the replay to fill: the thinking block has no
    // signature, which is replayed as "", and there is no stop_sequence, which is replayed as
    // null. The tool input has "b" before "a", and the expected partial_json has them sorted,
    // because the arguments are dumped again from the parsed object.
    const json message = J(R"({"content":[{"type":"thinking","thinking":"T"},{"type":"text","text":"A"},{"type":"text","text":"B\n"},
        {"type":"tool_use","id":"toolu_1","name":"Read","input":{"b":2,"a":"x"}}],"stop_reason":"tool_use",
        "usage":{"input_tokens":9,"output_tokens":7,"cache_read_input_tokens":2}})");
    // Every block in its order, numbered from 0, its whole text in one delta; the usage at the end.
    EXPECT_EQ(replay_message_stream(message, "msg_1", "claude-x"),
              "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":\"msg_1\",\"model\":\"claude-x\",\"role\":\"assistant\","
              "\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\",\"usage\":{\"input_tokens\":0,\"output_tokens\":0}},"
              "\"type\":\"message_start\"}\n\n"
              "event: content_block_start\ndata: {\"content_block\":{\"signature\":\"\",\"thinking\":\"\",\"type\":\"thinking\"},\"index\":0,\"type\":\"content_block_start\"}\n\n"
              "event: content_block_delta\ndata: {\"delta\":{\"thinking\":\"T\",\"type\":\"thinking_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n"
              "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
              "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":1,\"type\":\"content_block_start\"}\n\n"
              "event: content_block_delta\ndata: {\"delta\":{\"text\":\"A\",\"type\":\"text_delta\"},\"index\":1,\"type\":\"content_block_delta\"}\n\n"
              "event: content_block_stop\ndata: {\"index\":1,\"type\":\"content_block_stop\"}\n\n"
              "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":2,\"type\":\"content_block_start\"}\n\n"
              "event: content_block_delta\ndata: {\"delta\":{\"text\":\"B\\n\",\"type\":\"text_delta\"},\"index\":2,\"type\":\"content_block_delta\"}\n\n"
              "event: content_block_stop\ndata: {\"index\":2,\"type\":\"content_block_stop\"}\n\n"
              "event: content_block_start\ndata: {\"content_block\":{\"id\":\"toolu_1\",\"input\":{},\"name\":\"Read\",\"type\":\"tool_use\"},"
              "\"index\":3,\"type\":\"content_block_start\"}\n\n"
              "event: content_block_delta\ndata: {\"delta\":{\"partial_json\":\"{\\\"a\\\":\\\"x\\\",\\\"b\\\":2}\",\"type\":\"input_json_delta\"},"
              "\"index\":3,\"type\":\"content_block_delta\"}\n\n"
              "event: content_block_stop\ndata: {\"index\":3,\"type\":\"content_block_stop\"}\n\n"
              "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},\"type\":\"message_delta\","
              "\"usage\":{\"cache_read_input_tokens\":2,\"input_tokens\":9,\"output_tokens\":7}}\n\n"
              "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

// Runs a whole upstream body through the translator in pieces of `piece` bytes.
struct Translated {
    // The three parts are kept apart so that a test can tell what was sent while the upstream was
    // still running from what had to wait for its end.
    std::string opening, events, closing;  // closing only after "[DONE]"
    // More is the start value and also the loop condition in translate. If it is left at the end,
    // the upstream ran out without "[DONE]" and without an error object.
    ChatStreamTranslator::Feed ending = ChatStreamTranslator::Feed::More;
    std::string upstream_error;
    std::string all() const { return opening + events + closing; }
};
// Takes the opening before the first piece, then feeds pieces until the translator reports
// something other than More. The events of all feeds pile up in one string, so the result can be
// compared without knowing where the cuts fell. The default of 7 bytes cuts through lines, keys
// and "data:" prefixes. A piece of 0 would never advance the loop, so it must be at least 1.
Translated translate(std::string_view upstream, std::size_t piece = 7, bool thinking = false) {
    ChatStreamTranslator t("msg_1", "claude-x", thinking);
    Translated out;
    out.opening = t.opening();
    // substr shortens the last piece to what is left. Once the translator has ended, the remaining
    // pieces are not fed.
    for (std::size_t at = 0; at < upstream.size() && out.ending == ChatStreamTranslator::Feed::More; at += piece)
        out.ending = t.feed(upstream.substr(at, piece), out.events);
    // The closing events are asked for after Done alone. After an error or a cut stream the field
    // stays empty, which keeps a normal ending from being mistaken for a failed one.
    if (out.ending == ChatStreamTranslator::Feed::Done) out.closing = t.closing();
    out.upstream_error = t.upstream_error();
    return out;
}

// The event of one text delta, as the JSON writer would write it.
std::string text_event(const std::string& text, int index = 0) {
    return "event: content_block_delta\ndata: " +
           core::dump_json(json{{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}}) + "\n\n";
}

// The start and the stop of a text (or thinking) block.
std::string block_start(int index, const char* type = "text") {
    // Any type other than "text" gets the members of a thinking block, so this helper doesn't fit
    // tool_use. The string_view makes the comparison go by characters, where == on two const char*
    // would compare addresses.
    const json block = std::string_view(type) == "text" ? json{{"type", "text"}, {"text", ""}} : json{{"type", type}, {"thinking", ""}, {"signature", ""}};
    return "event: content_block_start\ndata: " + core::dump_json(json{{"type", "content_block_start"}, {"index", index}, {"content_block", block}}) + "\n\n";
}
// Written by hand with the keys in sorted order, since it must match the dumped events byte for
// byte.
std::string block_stop(int index) { return "event: content_block_stop\ndata: {\"index\":" + std::to_string(index) + ",\"type\":\"content_block_stop\"}\n\n"; }

// Wraps one payload as a server-sent event. The payload must be a single line, because a line
// break inside it would end the data line early.
std::string data(const std::string& json_text) { return "data: " + json_text + "\n\n"; }
// The text goes into the JSON string as it is, so a caller has to escape it for JSON first; the
// quote and backslash row in the table below does so.
std::string content(const std::string& text) { return data(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})"); }

// The closing events' message_delta line for a stop reason and the counts.
std::string message_delta(const std::string& reason, int tokens, int input = 0, int cached = 0) {
    // `input` is the count without the cached tokens, just as the event reports it. The keys are
    // in sorted order for the byte comparison.
    return "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"" + reason +
           "\",\"stop_sequence\":null},\"type\":\"message_delta\",\"usage\":{\"cache_read_input_tokens\":" + std::to_string(cached) +
           ",\"input_tokens\":" + std::to_string(input) + ",\"output_tokens\":" + std::to_string(tokens) + "}}\n\n";
}

// A stream without any content must still give a message with one block, so an empty text block is
// opened and closed. The comparison uses all() and therefore doesn't fix which of the three parts
// carries the block.
TEST(ChatStream, OnlyDoneGivesAnEmptyTextBlock) {
    const auto t = translate("data: [DONE]\n\n");
    EXPECT_EQ(t.ending, ChatStreamTranslator::Feed::Done);
    EXPECT_EQ(t.all(), message_start_events("msg_1", "claude-x") + block_start(0) + block_stop(0) + message_delta("end_turn", 0) +
                           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

TEST(ChatStream, OneChunkPerTextLineAndTheOutputCount) {
    struct Case {
        std::string upstream;
        std::vector<std::string> texts;
        std::string reason;
        // Without usage from upstream, each chunk with text counts as one token. A usage object
        // replaces the count so far, and later text adds to it: "a", then usage 120, then "d"
        // gives 121. A chunk with empty content adds nothing, which is why the "length" row stays
        // at 1.
        int tokens;
        int input = 0;
    };
    // A usage report with an empty choices list, so the translator must read the usage even when
    // there is no choice to look at.
    const std::string usage120 = data(R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":120}})");
    const std::vector<Case> cases = {
        {content("a") + content("b") + content("c") + "data: [DONE]\n", {"a", "b", "c"}, "end_turn", 3},
        {content("a") + content("b") + content("c") + usage120 + "data:[DONE]\n", {"a", "b", "c"}, "end_turn", 120, 50},
        {content("a") + usage120 + content("d") + "data: [DONE]\n", {"a", "d"}, "end_turn", 121, 50},
        // Event names, comments, blank lines, CRLF and unparsable payloads are skipped.
        {"event: chunk\r\n: keep-alive\r\n\r\ndata: {broken\r\n" + content("x") +
             data(R"({"choices":[{"delta":{"role":"assistant","reasoning_content":"hidden","content":""},"finish_reason":"length"}]})") +
             "data: [DONE]\n",
         {"x"}, "max_tokens", 1},
        // A character split between two network pieces arrives whole.
        {content("\xE4\xBD\xA0\xE5\xA5\xBD") + "data: [DONE]\n", {"\xE4\xBD\xA0\xE5\xA5\xBD"}, "end_turn", 1},
        {content("q\\\"uote\\\\\\n") + "data: [DONE]\n", {"q\"uote\\\n"}, "end_turn", 1},
    };
    // One byte at a time splits each multi-byte character and each CRLF pair, 3 bytes puts cuts at
    // shifting places, and 4096 hands over each of these upstreams in a single feed. The outcome
    // must be the same for all three.
    for (std::size_t piece : {1u, 3u, 4096u}) {
        for (const auto& c : cases) {
            const auto t = translate(c.upstream, piece);
            SCOPED_TRACE(c.upstream + " in pieces of " + std::to_string(piece));
            // ASSERT rather than EXPECT: without Done the closing part is empty, and the checks
            // after it would only add noise.
            ASSERT_EQ(t.ending, ChatStreamTranslator::Feed::Done);
            // The block is opened once, by the first text, and each later text is a further delta
            // of the same block 0.
            std::string expected = block_start(0);
            for (const auto& text : c.texts) expected += text_event(text);
            EXPECT_EQ(t.events, expected);
            // Searches for the message_delta instead of comparing the whole closing part, which
            // also holds the block stop and message_stop. Other tests here compare that part in
            // full.
            EXPECT_NE(t.closing.find(message_delta(c.reason, c.tokens, c.input)), std::string::npos) << t.closing;
        }
    }
}

TEST(ChatStream, InterleavedToolCallsAreWrittenAtTheEndInIndexOrder) {
    // Index 5 starts first, then 2, and one chunk carries a fragment of each. For index 2 the
    // fragments `{"file` and `_path":"/a"}` join to `{"file_path":"/a"}`, though neither is JSON
    // alone. Index 9 comes after the finish reason and has an empty id, an empty name and blank
    // arguments, so a call must be accepted up to "[DONE]".
    const std::string upstream =
        content("Let me look.") +
        data(R"({"choices":[{"delta":{"tool_calls":[{"index":5,"id":"call_b","function":{"name":"Grep","arguments":""}}]}}]})") +
        data(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"Read","arguments":"{\"file"}}]}}]})") +
        data(R"({"choices":[{"delta":{"tool_calls":[{"index":5,"function":{"arguments":"{\"pattern\":"}},{"index":2,"function":{"arguments":"_path\":\"/a\"}"}}]}}]})") +
        data(R"({"choices":[{"delta":{"tool_calls":[{"index":5,"function":{"arguments":"\"x\"}"}}]},"finish_reason":"stop"}]})") +
        data(R"({"choices":[{"delta":{"tool_calls":[{"index":9,"id":"","function":{"name":"","arguments":"   "}}]}}]})") +
        "data: [DONE]\n\n";
    const auto t = translate(upstream, 5);
    ASSERT_EQ(t.ending, ChatStreamTranslator::Feed::Done);
    EXPECT_EQ(t.events, block_start(0) + text_event("Let me look."));  // tool calls wait for the end
    // Expects three events per call with all its arguments in one delta. partial_json is a string
    // holding JSON, so the arguments pass through dump_json to have their quotes escaped once
    // more.
    auto tool = [](int index, const std::string& id, const std::string& name, const std::string& args) {
        return "event: content_block_start\ndata: " +
               core::dump_json(json{{"type", "content_block_start"}, {"index", index},
                                    {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}}) +
               "\n\nevent: content_block_delta\ndata: " +
               core::dump_json(json{{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", args}}}}) +
               "\n\nevent: content_block_stop\ndata: " + core::dump_json(json{{"type", "content_block_stop"}, {"index", index}}) + "\n\n";
    };
    // The text block is still open when "[DONE]" arrives and has to be closed before the first
    // call. Upstream indexes 2, 5 and 9 become blocks 1, 2 and 3, so they give the order but not
    // the numbers. A missing or empty id is made from the block number, as in toolu_1 and toolu_3,
    // and blank arguments become "{}". The calls turn "stop" into tool_use, and only the one text
    // chunk is counted as a token.
    EXPECT_EQ(t.closing, "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n" +
                               tool(1, "toolu_1", "Read", R"({"file_path":"/a"})") + tool(2, "call_b", "Grep", R"({"pattern":"x"})") +
                               tool(3, "toolu_3", "", "{}") + message_delta("tool_use", 1) +
                               "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");

    // Calls without an index all merge into one.
    const auto merged = translate(data(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"A","arguments":"{"}}]}}]})") +
                                  data(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"}"}}]}}]})") + "data: [DONE]\n");
    // With no text before it the call is block 0 and gets the id toolu_0, so no empty text block
    // is put in front. The arguments "{" and "}" join to "{}".
    EXPECT_NE(merged.all().find(tool(0, "toolu_0", "A", "{}")), std::string::npos);
    // A second block would mean that the two fragments had been taken for two calls.
    EXPECT_EQ(merged.all().find("\"index\":1"), std::string::npos);
}

TEST(ChatStream, ReasoningFirstIsAThinkingBlockWhenAskedFor) {
    // Reasoning and text take turns with null in the other member, so null must count as absent in
    // both directions. The usage comes in the same chunk as the finish reason here, not in a chunk
    // of its own.
    const std::string upstream = data(R"({"choices":[{"delta":{"role":"assistant","content":null,"reasoning_content":"Hm"}}]})") +
                                 data(R"({"choices":[{"delta":{"reasoning_content":", so"}}]})") +
                                 data(R"({"choices":[{"delta":{"content":"Yes","reasoning_content":null}}]})") +
                                 data(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":9,"prompt_tokens_details":{"cached_tokens":20}}})") +
                                 "data: [DONE]\n\n";
    const auto thinking_event = [](const std::string& text) {
        return "event: content_block_delta\ndata: " +
               core::dump_json(json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", text}}}}) + "\n\n";
    };
    for (std::size_t piece : {1u, 4096u}) {
        const auto t = translate(upstream, piece, true);
        // Blocks may not overlap: the first real text closes the thinking block 0 before it opens
        // block 1, and the text deltas then carry index 1.
        EXPECT_EQ(t.events, block_start(0, "thinking") + thinking_event("Hm") + thinking_event(", so") + block_stop(0) + block_start(1) + text_event("Yes", 1));
        // Of 30 prompt tokens 20 were cached, which leaves 10 as input. The 9 output tokens are
        // the upstream's own count, which replaces the running one.
        EXPECT_EQ(t.closing, block_stop(1) + message_delta("end_turn", 9, 10, 20) + "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
        // Not asked for: the text is block 0 and nothing else is said.
        EXPECT_EQ(translate(upstream, piece).events, block_start(0) + text_event("Yes"));
    }
}

TEST(ChatStream, AnErrorObjectEndsTheStreamWithItsMessage) {
    // "partial" checks that text sent before the error is kept, and "never" that a chunk behind
    // the error is not translated.
    const auto t = translate(content("partial") + data(R"({"error":{"message":"rate limited","type":"rate_limit"}})") + content("never"));
    EXPECT_EQ(t.ending, ChatStreamTranslator::Feed::UpstreamError);
    EXPECT_EQ(t.upstream_error, "rate limited");
    EXPECT_EQ(t.events, block_start(0) + text_event("partial"));
    EXPECT_EQ(ChatStreamTranslator::error_event("上游返回错误: rate limited"),
              "event: error\ndata: {\"error\":{\"message\":\"上游返回错误: rate limited\",\"type\":\"api_error\"},\"type\":\"error\"}\n\n");
    // A stream that simply stops has no "[DONE]": its last line without '\n' is not read.
    const auto cut = translate(content("a") + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}");
    // More after the last piece is the sign of an upstream that broke off. The translator can't
    // see that end by itself; whoever feeds it has to notice.
    EXPECT_EQ(cut.ending, ChatStreamTranslator::Feed::More);
    EXPECT_EQ(cut.events, block_start(0) + text_event("a"));
}

// The estimate is the byte count divided by 4, rounded down and never below 1. A string counts its
// raw bytes, so ten Chinese characters are 30 bytes and give 7. Block content counts as compact
// JSON: 29 bytes for the "hi" list plus 2 for the empty tools list make 31, again 7. A body that
// can't be parsed gives the minimum instead of an error.
TEST(ChatTokens, EstimateTable) {
    struct Case {
        std::string body;
        // The expected estimates for the two ways of joining system texts. Always puts a line
        // break between any two, while AfterText does so only when some text is already there.
        // With an empty first text that is 8 bytes against 7, hence 2 against 1.
        std::int64_t always, after_text;
    };
    const std::string chinese10 = "一二三四五六七八九十";  // 30 bytes
    const std::vector<Case> cases = {
        {"{}", 1, 1},
        {"not json", 1, 1},
        {R"({"system":"12345678"})", 2, 2},
        {R"({"system":")" + std::string(400, 'a') + R"("})", 100, 100},
        {R"({"system":[{"text":"abcd"},{"text":"efgh"}]})", 2, 2},  // 9 bytes
        {R"({"system":[{"text":""},{"text":"abcdefg"}]})", 2, 1},   // "\nabcdefg" against "abcdefg"
        {R"({"messages":[{"role":"user","content":")" + chinese10 + R"("}]})", 7, 7},
        {R"({"messages":[{"content":[{"type":"text","text":"hi"}]},{"role":"user"}],"tools":[]})", 7, 7},  // 29 + 2 bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(estimate_input_tokens(c.body, SystemJoin::Always), c.always) << c.body;
        EXPECT_EQ(estimate_input_tokens(c.body, SystemJoin::AfterText), c.after_text) << c.body;
    }
    // The answer's body holds the estimate alone, with the minimum of 1 for an empty request.
    EXPECT_EQ(count_tokens_response("{}", SystemJoin::Always).body, R"({"input_tokens":1})");
}

// The scan must read a chunk exactly as the parsed document is read, or leave it to the parser.
// What the parser makes of a payload: the facts, or none when the line is skipped.
std::optional<ChunkFacts> parsed_facts(std::string_view payload) {
    const json chunk = core::parse_json(payload);
    if (chunk.is_discarded() || !chunk.is_object()) return std::nullopt;
    return chunk_facts(chunk);
}

// Compares the scan with the parser for one payload. It says nothing about how often the scan
// gives up, so a scan that always asked for the parser would pass here; the table in
// ReadsWhatTheParserReads pins the verdicts themselves.
void expect_scan_agrees(std::string_view payload) {
    ChunkFacts facts;
    const ChunkScan scan = scan_chunk(payload, facts);
    // Handing the payload to the parser can't give a wrong reading, so there is nothing to
    // compare.
    if (scan == ChunkScan::NeedsFullParse) return;
    const auto parsed = parsed_facts(payload);
    // A payload the scan rejects must be one the parser path skips as well, or a chunk's text
    // would be lost without a sign.
    if (scan == ChunkScan::NotAChunk) {
        EXPECT_FALSE(parsed) << payload;
        return;
    }
    // Must stop here on failure, because the next line dereferences the optional. ASSERT leaves
    // only this helper, not the calling test, which is why the random test below looks at
    // HasFailure itself.
    ASSERT_TRUE(parsed) << payload;
    EXPECT_EQ(facts, *parsed) << payload;
    // Nothing the parser path reads apart may have been taken for a plain chunk.
    const json chunk = core::parse_json(payload);
    EXPECT_FALSE(chunk.contains("error")) << payload;
}

TEST(ChatChunkScan, ReadsWhatTheParserReads) {
    struct Case {
        std::string payload;
        ChunkScan scan;
    };
    // The second row is used again by position as cases[1] below, so new rows belong after it. The
    // number rows sit on the edges of number reading: 18446744073709551615 is the largest unsigned
    // 64-bit value, and the one after it no longer fits and is read as a float. A wrong type, such
    // as a number for content, is still a chunk with facts, while a duplicate key, tool_calls or
    // an error member, even null, goes to the parser.
    const std::vector<Case> cases = {
        {R"({"id":"c","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})", ChunkScan::Facts},
        {R"( {"choices":[{"delta":{"content":"a\"b\\c\/\n\t\u4f60\ud83d\ude00"}}]} )", ChunkScan::Facts},
        {R"({"choices":[{"delta":{"content":""}},{"delta":{"content":"second"}}],"usage":{"completion_tokens":7}})", ChunkScan::Facts},
        {R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":120}})", ChunkScan::Facts},
        {R"({"usage":{"completion_tokens":-3}})", ChunkScan::Facts},
        {R"({"usage":{"completion_tokens":-0}})", ChunkScan::Facts},
        {R"({"usage":{"completion_tokens":1.0}})", ChunkScan::Facts},
        {R"({"usage":{"completion_tokens":1e2}})", ChunkScan::Facts},
        {R"({"usage":{"completion_tokens":18446744073709551615}})", ChunkScan::Facts},
        {R"({"usage":{"completion_tokens":18446744073709551616}})", ChunkScan::Facts},
        {R"({"usage":null,"choices":{"0":{}}})", ChunkScan::Facts},
        {R"({"choices":[[{"delta":{"content":"x"}}]]})", ChunkScan::Facts},
        {R"({"choices":[{"delta":["content"],"finish_reason":"stop"}]})", ChunkScan::Facts},
        {R"({"choices":[{"delta":{"content":5},"finish_reason":7}]})", ChunkScan::Facts},
        {R"({"choices":[{"delta":{"tool_calls":[]}}]})", ChunkScan::NeedsFullParse},
        {R"({"error":null,"choices":[]})", ChunkScan::NeedsFullParse},
        {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", ChunkScan::NeedsFullParse},
        {R"({"c\u0068oices":[{"delta":{"content":"escaped key"}}]})", ChunkScan::Facts},
        // Texts written as the events write them go on as they came; any other form is rewritten.
        {R"({"choices":[{"delta":{"content":"q\"b\\n\n\t\b\f\r\u0001\u001f 你"}}]})", ChunkScan::Facts},
        {R"({"choices":[{"delta":{"content":"\u001F \u0008 \u000a \/ \u0041 \u00e9 \u007f"}}]})", ChunkScan::Facts},
        {R"({"choices":[{"delta":{"content":"\u001"}}]})", ChunkScan::NotAChunk},
        {"[1,2]", ChunkScan::NotAChunk},
        {"\"text\"", ChunkScan::NotAChunk},
        {"", ChunkScan::NotAChunk},
        {R"({"choices":[{"delta":{"content":"\ud800"}}]})", ChunkScan::NotAChunk},
        {R"({"choices":[{"delta":{"content":"\x"}}]})", ChunkScan::NotAChunk},
        {"{\"choices\":[{\"delta\":{\"content\":\"raw\ttab\"}}]}", ChunkScan::NotAChunk},
        {R"({"a":01})", ChunkScan::NotAChunk},
        {R"({"a":1,})", ChunkScan::NotAChunk},
        {R"({"a":tru})", ChunkScan::NotAChunk},
        {R"({"a":1} x)", ChunkScan::NotAChunk},
    };
    for (const auto& c : cases) {
        ChunkFacts facts;
        // The exact verdict comes first, then the comparison with the parser. Without this line a
        // row could slip to NeedsFullParse unnoticed, since the agreement check accepts that
        // verdict.
        EXPECT_EQ(scan_chunk(c.payload, facts), c.scan) << c.payload;
        expect_scan_agrees(c.payload);
    }
    const std::vector<std::pair<std::string, std::string>> texts = {
        {cases[1].payload, R"(a\"b\\c/\n\t)" "\xE4\xBD\xA0\xF0\x9F\x98\x80"},
        {R"({"choices":[{"delta":{"content":"q\"b\\n\n\t\b\f\r\u0001\u001f 你"}}]})", R"(q\"b\\n\n\t\b\f\r\u0001\u001f 你)"},
        {R"({"choices":[{"delta":{"content":"\u001F \u0008 \u000a \/ \u0041 \u00e9 \u007f"}}]})", R"(\u001f \b \n / A é )" "\x7F"},
    };
    for (const auto& [payload, text_json] : texts) {
        ChunkFacts facts;
        // The text is only compared for a payload the scan read itself, so any other verdict ends
        // the test here.
        ASSERT_EQ(scan_chunk(payload, facts), ChunkScan::Facts) << payload;
        EXPECT_EQ(facts.content_json, text_json) << payload;
    }
}

TEST(ChatChunkScan, AgreesWithTheParserOnMangledChunks) {
    // The seeds cover text with escapes, null members, usage, and a chunk with tool_calls and an
    // error. The last one goes to the parser while intact, but an edit inside one of those keys
    // can make it a plain chunk or broken JSON.
    const std::vector<std::string> seeds = {
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":"Hello \"you\"\n"},"logprobs":null,"finish_reason":null}]})",
        R"({"choices":[{"delta":{"content":"\u0001\u001f\b\\ \u00e9"}}],"usage":null})",
        R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":42,"total_tokens":52}})",
        R"({"choices":[{"delta":{"content":"\u4f60\u597d","tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}],"error":{"message":"x"}})",
    };
    // Made of JSON punctuation, digits, number signs, the letters of the literals and a raw tab,
    // so that an edit often gives text that is almost valid, where two readers are most likely to
    // differ.
    const std::string alphabet = "{}[]\":,\\ -01e.nulltruefalseuabc\t";
    // A fixed seed, with plain remainders of rng() instead of the library's distributions: the
    // engine's sequence is set by the standard while the distributions' results are not, so a
    // failing round comes back on any platform.
    std::mt19937 rng(52);
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[rng() % seeds.size()];
        // One to three edits per round. The check for empty text protects the remainder by
        // text.size() below, which would otherwise divide by zero.
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !text.empty(); --edits) {
            const std::size_t at = rng() % text.size();
            // Deletes, inserts or overwrites one byte. An insertion goes in front of an existing
            // byte, so nothing is ever added behind the last one. Seeds and alphabet are ASCII,
            // which keeps the text valid UTF-8.
            switch (rng() % 3) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
                default: text[at] = alphabet[rng() % alphabet.size()];
            }
        }
        expect_scan_agrees(text);
        // Stops at the first disagreement, so the report shows one payload instead of thousands.
        if (::testing::Test::HasFailure()) break;
    }
}

// A stream's reader reads every chunk as the scan reads it alone: chunks of the last plain
// chunk's shape with any text (a quote or an escape of another form among it), chunks of other
// shapes between them, and chunks mangled anywhere.
TEST(ChatChunkScan, AStreamsReaderReadsEachChunkAsTheScanReadsItAlone) {
    // The two halves of a plain chunk, with the content string left open between them. Most rounds
    // fill only that gap, so that consecutive chunks share all their other bytes.
    const std::string before = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")";
    const std::string after = R"("},"logprobs":null,"finish_reason":null}]})";
    // Chunks that break the run: an extra role, an empty delta with a finish reason, reasoning, a
    // usage report, and one that differs from the plain shape in its id alone. The reader must not
    // carry text or members from the shape before into these.
    const std::vector<std::string> others = {
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})",
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}]})",
        R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"content":"x","reasoning_content":"why"}}]})",
        R"({"id":"chatcmpl-1","choices":[],"usage":{"completion_tokens":9}})",
        R"({"id":"chatcmpl-2","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"other id"},"logprobs":null,"finish_reason":null}]})",
    };
    const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", "\\\"", "\\\\", "\\n", "\\t", "\\u0001", "\\u001f", "\\u00e9",
                                             "\\/", "\\u4f60", "\\ud83d\\ude00", "é", "你", "u", "0", "}", "]", ",", ":", "\\x", "\\u00"};
    std::mt19937 rng(113);
    // One reader for all rounds. What it keeps from earlier chunks is the thing under test, so a
    // new one in each round would only ever check a first chunk.
    ChunkReader reader;
    for (int round = 0; round < 20000; ++round) {
        std::string payload;
        // One round in eight takes another shape and the other seven the plain one, which gives
        // the reader runs of equal shape with interruptions between them.
        switch (rng() % 8) {
            case 0: payload = others[rng() % others.size()]; break;
            default: {
                std::string text;
                // Between 0 and 11 pieces, so the empty text occurs too.
                for (int n = static_cast<int>(rng() % 12); n > 0; --n) text += pieces[rng() % pieces.size()];
                payload = before + text + after;
                // Now and then a byte of the members around the text changes too.
                if (rng() % 6 == 0) {
                    // The position may fall anywhere, in the text as well. Only ASCII bytes are
                    // replaced, because changing one byte of "é" or "你" would break the UTF-8. The
                    // cast is needed where char is signed, as such bytes would be negative there
                    // and pass the test. The 12 must equal the number of characters in the
                    // literal.
                    const std::size_t at = rng() % payload.size();
                    if (static_cast<unsigned char>(payload[at]) < 0x80) payload[at] = "{}[]\":,\\ 0nx"[rng() % 12];
                }
            }
        }
        // Both start from the same default state and are compared after every verdict, not just
        // Facts. The reader must therefore leave the same values behind as the scan does, even for
        // a chunk that is rejected or handed to the parser.
        ChunkFacts alone, read;
        const ChunkScan scan = scan_chunk(payload, alone);
        EXPECT_EQ(reader.scan(payload, read), scan) << payload;
        EXPECT_EQ(read, alone) << payload;
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
}  // namespace tarnlex::proxies::anthropic_chat

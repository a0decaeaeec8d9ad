// The Claude proxy's translations: Messages requests to Responses requests, the final answer of a
// whole event stream as one Messages reply, and the live Responses stream as Messages events.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/json_utils.h"
#include "proxies/claude/stream.h"
#include "proxies/claude/translate.h"
#include "proxies/sse_events.h"

namespace tarnlex::proxies::claude {
namespace translation_cases {

using nlohmann::json;
using proxies::sse_test::events_of;

// Throws on malformed JSON, so a typo in a request or an expected body ends the test with the
// parser's error instead of being compared as some other value.
json as_json(std::string_view text) { return core::parse_json_or_throw(text); }

// Wraps each payload as one event named x. The name says nothing about the payload, so the code
// under test has to go by the "type" inside the data. Payloads are not checked, which lets rows
// pass "[DONE]" or "not json"; they must hold no line break, since a single data line is written.
std::string sse(const std::vector<std::string>& payloads) {
    std::string out;
    for (const auto& p : payloads) out += "event: x\ndata: " + p + "\n\n";
    return out;
}


// "name" or "name@index" per event, "delta@i:text" for deltas, "stop_reason" for message_delta.
std::vector<std::string> outline(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& [name, data] : events_of(text)) {
        std::string item = name;
        if (data.contains("index")) item += "@" + std::to_string(data["index"].get<int>());
        // The defaults nest, so text wins, then partial_json, then thinking: a delta of
        // {"partial_json":"2}"} at index 1 gives "content_block_delta@1:2}". A delta with none of
        // the three keeps the colon with nothing after it.
        if (name == "content_block_delta")
            item += ":" + data["delta"].value("text", data["delta"].value("partial_json", data["delta"].value("thinking", "")));
        if (name == "content_block_start") item += ":" + data["content_block"]["type"].get<std::string>();
        // Reading null as a string throws, so an outline can only be made of a message_delta whose
        // stop_reason is a string.
        if (name == "message_delta") item += ":" + data["delta"]["stop_reason"].get<std::string>();
        out.push_back(item);
    }
    return out;
}

// Each row goes through responses_request_body with "M" as the upstream's model and is compared
// with the whole expected body, so a key that should have been dropped, such as max_tokens, fails
// the row just as a missing one does.
TEST(ClaudeTranslate, MessagesBecomeResponsesRequests) {
    struct Case {
        const char* what;
        const char* request;
        const char* body;
    };
    // Rules the rows fix: system blocks and a system message in mid-conversation join with line
    // breaks into instructions; a tool result's text parts join with nothing between, "a" and "b"
    // giving "ab"; tool input and a result that is an object travel as JSON strings; a message
    // without a role counts as the user's; a tool_use without id or input gets "" and "{}"; a tool
    // without a name is dropped, and one without description or schema gains no empty keys.
    const Case cases[] = {
        {"a conversation with a tool call; system texts gathered; the requested model and limits dropped; thinking asks for the summary",
         R"({"model":"claude-x","max_tokens":99,"temperature":0.2,"thinking":{"type":"enabled"},
             "system":[{"type":"text","text":"A"},{"type":"text","text":"B"}],
             "messages":[{"role":"user","content":"hi"},
                         {"role":"system","content":"C"},
                         {"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"t1","name":"ls","input":{"p":"/"}}]},
                         {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]}]})",
         R"({"model":"M","stream":true,"store":false,"instructions":"A\nB\nC","input":[
             {"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]},
             {"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]},
             {"type":"function_call","call_id":"t1","name":"ls","arguments":"{\"p\":\"/\"}"},
             {"type":"function_call_output","call_id":"t1","output":"ab"}],"reasoning":{"summary":"auto"}})"},
        {"text, image, text in one message; a default media type; thinking blocks skipped; other outputs",
         R"({"messages":[{"content":[{"type":"text","text":"x"},{"type":"image","source":{"data":"QUJD"}},{"type":"thinking","thinking":"hm"},
                                     {"type":"image","source":{"media_type":"image/jpeg","data":"Rg=="}},{"type":"text","text":"y"},
                                     {"type":"tool_result","tool_use_id":"u","content":{"k":1}},{"type":"tool_use","name":"n"},{"type":"tool_result"}]}]})",
         R"({"model":"M","stream":true,"store":false,"input":[
             {"type":"message","role":"user","content":[{"type":"input_text","text":"x"},{"type":"input_image","image_url":"data:image/png;base64,QUJD"},
                                                         {"type":"input_image","image_url":"data:image/jpeg;base64,Rg=="},{"type":"input_text","text":"y"}]},
             {"type":"function_call_output","call_id":"u","output":"{\"k\":1}"},
             {"type":"function_call","call_id":"","name":"n","arguments":"{}"},
             {"type":"function_call_output","call_id":"","output":""}]})"},
        {"named tools only; any becomes required",
         R"({"messages":[],"tools":[{"name":"f","description":"d","input_schema":{"type":"object"}},{"description":"nameless"},{"name":"g"}],
             "tool_choice":{"type":"any"}})",
         R"({"model":"M","stream":true,"store":false,"input":[],
             "tools":[{"type":"function","name":"f","description":"d","parameters":{"type":"object"}},{"type":"function","name":"g"}],
             "tool_choice":"required"})"},
        {"a named tool choice", R"({"tool_choice":{"type":"tool","name":"x"}})",
         R"({"model":"M","stream":true,"store":false,"input":[],"tool_choice":{"type":"function","name":"x"}})"},
        {"none and a missing type fall back to auto", R"({"tool_choice":{"type":"none"}})",
         R"({"model":"M","stream":true,"store":false,"input":[],"tool_choice":"auto"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Converting to json sorts the object keys, so this compares content alone. Arrays still
        // compare by position, which holds the order of the input items.
        EXPECT_EQ(json(responses_request_body(as_json(c.request), "M")), as_json(c.body));
        // The key order is the upstream's: model first, input before tools.
        EXPECT_TRUE(core::dump_json(responses_request_body(as_json(c.request), "M"), -1).starts_with(R"({"model":"M","stream":true,"store":false)"));
    }
}

// Two steps per row: final_response picks one response object out of the stream, then
// response_to_message turns it into the reply. The checks after the loop cover what the first step
// gives when there is nothing to pick or the upstream reports failure.
TEST(ClaudeTranslate, WholeStreamsBecomeOneReply) {
    struct Case {
        const char* what;
        // A whole stream rather than a list of payloads, so that a row can end without the
        // newlines sse() adds.
        std::string stream;
        const char* reply_content;
        const char* stop_reason;
        // The input count leaves out cached tokens: an upstream input of 10 with 4 cached is
        // expected as 6 here and 4 in cached_tokens.
        int input_tokens, output_tokens;
        bool thinking = false;
        int cached_tokens = 0;
    };
    // In the first row a later completed event with an empty output would leave no content if it
    // won. In the second, max_tokens wins over the tool call as the stop reason, and the message
    // without content gives no block. The thinking row's two raw strings are adjacent literals
    // that form one payload. In the last row a completed event without a response object does not
    // count as terminal, and of the two snapshots the later one is used.
    const Case cases[] = {
        {"the first terminal event wins over later ones and over snapshots",
         sse({R"({"type":"response.in_progress","response":{"output":[]}})", "[DONE]", "not json",
              R"({"type":"response.completed","response":{"output":[{"type":"reasoning"},{"type":"message","content":[{"text":"He"},{"text":"llo"}]}],"usage":{"input_tokens":7,"output_tokens":2}}})",
              R"({"type":"response.completed","response":{"output":[]}})"}),
         R"([{"type":"text","text":"Hello"}])", "end_turn", 7, 2},
        {"a tool call; arguments that are not JSON give an empty input; the last line without its newline",
         "data: " + std::string(R"({"type":"response.incomplete","response":{"output":[{"type":"function_call","call_id":"c","name":"f","arguments":"{oops"},{"type":"message","content":[]}]}})"),
         R"([{"type":"tool_use","id":"c","name":"f","input":{}}])", "max_tokens", 0, 0},
        {"cut at the output limit, told by the status alone",
         sse({R"({"type":"response.completed","response":{"status":"incomplete","output":[{"type":"message","content":[{"text":"Hal"}]}]}})"}),
         R"([{"type":"text","text":"Hal"}])", "max_tokens", 0, 0},
        {"thinking enabled: the summary's parts as one thinking block, in the output's order; cached input apart",
         sse({R"({"type":"response.completed","response":{"output":[{"type":"reasoning","summary":[{"type":"summary_text","text":"Plan."},{"type":"summary_text","text":"Check."}]},)"
              R"({"type":"message","content":[{"text":"Done"}]}],"usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":4},"output_tokens":3}}})"}),
         R"([{"type":"thinking","thinking":"Plan.\n\nCheck.","signature":""},{"type":"text","text":"Done"}])", "end_turn", 6, 3, true, 4},
        {"no terminal event: the last snapshot stands in",
         sse({R"({"type":"response.completed"})", R"({"type":"response.created","response":{"output":[]}})",
              R"({"type":"response.in_progress","response":{"output":[{"type":"message","content":[{"text":"snap"}]}]}})"}),
         R"([{"type":"text","text":"snap"}])", "end_turn", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto response = final_response(c.stream);
        // A fatal check, since the following lines dereference the result; when it fails, the
        // remaining rows are skipped too.
        ASSERT_TRUE(response);
        EXPECT_FALSE(response->failure);
        const json reply = response_to_message(*response, "msg_1", "M", c.thinking);
        EXPECT_EQ(reply["content"], as_json(c.reply_content));
        EXPECT_EQ(reply["stop_reason"], c.stop_reason);
        // The whole usage object is compared, so cache_read_input_tokens has to be there with 0
        // even when the upstream sent no usage at all.
        EXPECT_EQ(reply["usage"], (json{{"input_tokens", c.input_tokens}, {"output_tokens", c.output_tokens}, {"cache_read_input_tokens", c.cached_tokens}}));
        EXPECT_EQ(reply["model"], "M");
        EXPECT_TRUE(reply["stop_sequence"].is_null());
    }
    // Deltas alone carry no response object, and final_response does not piece an answer together
    // from them: the result is empty.
    EXPECT_FALSE(final_response(sse({R"({"type":"response.output_text.delta","delta":"x"})"})));
    EXPECT_EQ(final_response(sse({R"({"type":"response.failed","response":{"error":{"message":"quota"}}})"}))->failure, "quota");
    // With no error object in the response a fixed message stands in, so failure is still set and
    // a caller can tell this from an answer.
    EXPECT_EQ(final_response(sse({R"({"type":"response.failed","response":{}})"}))->failure, "上游响应失败");
}

// Block numbers count the blocks opened and are not the upstream's output_index: after a skipped
// reasoning item at 0, the text item at 1 becomes block 0.
TEST(ClaudeStream, UpstreamEventsBecomeMessagesEvents) {
    const std::string created = R"({"type":"response.created","response":{"model":"up"}})";
    // The item carries call_id and name whatever its type, so one helper serves messages,
    // reasoning and function calls alike.
    const auto added = [](int index, const char* type) {
        return std::string(R"({"type":"response.output_item.added","output_index":)") + std::to_string(index) + R"(,"item":{"type":")" + type +
               R"(","call_id":"c1","name":"sh"}})";
    };
    // The delta is pasted between quotes as it is, so a caller must pass text already escaped for
    // JSON.
    const auto text = [](int index, const char* delta) {
        return std::string(R"({"type":"response.output_text.delta","output_index":)") + std::to_string(index) + R"(,"delta":")" + delta + "\"}";
    };
    const auto done = [](int index) { return R"({"type":"response.output_item.done","output_index":)" + std::to_string(index) + "}"; };
    // The response holds usage but no output, so the translator has to take everything else from
    // the earlier events.
    const std::string completed = R"({"type":"response.completed","response":{"usage":{"input_tokens":5,"output_tokens":9}}})";
    struct Case {
        const char* what;
        std::vector<std::string> upstream;
        std::vector<std::string> events;
        // Whether an ending was reached; a failed response counts as finished as well.
        bool finished;
        bool thinking = false;
    };
    // A step in the part number within one item must bring a "\n\n" delta between the parts, as
    // "Plan." followed by "Check." with part 1 shows.
    const auto summary = [](int index, const char* delta, int part = 0) {
        return std::string(R"({"type":"response.reasoning_summary_text.delta","output_index":)") + std::to_string(index) +
               R"(,"summary_index":)" + std::to_string(part) + R"(,"delta":")" + delta + "\"}";
    };
    // Two layers of escaping: {\\\"a\\\" in a row is {\"a\" in the payload and {"a" once the JSON
    // is read.
    const auto arguments = [](int index, const char* delta) {
        return std::string(R"({"type":"response.function_call_arguments.delta","output_index":)") + std::to_string(index) + R"(,"delta":")" +
               delta + "\"}";
    };
    // Also fixed by the rows: message_start comes first even when no created event arrived; a call
    // makes the stop reason tool_use; two blocks may be open at once, and an arguments delta goes
    // to the block of its own output_index; on failure the error event comes last, with the open
    // block not stopped and no message_stop.
    const Case cases[] = {
        {"text in one block", {created, added(0, "message"), text(0, "Hel"), text(0, "lo"), done(0), completed, "[DONE]"},
         {"message_start", "content_block_start@0:text", "content_block_delta@0:Hel", "content_block_delta@0:lo", "content_block_stop@0",
          "message_delta:end_turn", "message_stop"},
         true},
        {"a reasoning item first, thinking not asked for: no block for it, the text is block 0",
         {created, added(0, "reasoning"), summary(0, "hm"), done(0), added(1, "message"), text(1, "x"), done(1), completed},
         {"message_start", "content_block_start@0:text", "content_block_delta@0:x", "content_block_stop@0", "message_delta:end_turn", "message_stop"},
         true},
        {"thinking asked for: the summary as a thinking block 0, its parts apart, the text block 1",
         {created, added(0, "reasoning"), summary(0, "Plan."), summary(0, "Check.", 1), done(0), added(1, "message"), text(1, "x"), done(1), completed},
         {"message_start", "content_block_start@0:thinking", "content_block_delta@0:Plan.", "content_block_delta@0:\n\n",
          "content_block_delta@0:Check.", "content_block_stop@0", "content_block_start@1:text", "content_block_delta@1:x", "content_block_stop@1",
          "message_delta:end_turn", "message_stop"},
         true, true},
        {"a function call; its block still open at completion is stopped first",
         {added(1, "function_call"), arguments(1, "{\\\"a\\\""), completed},
         {"message_start", "content_block_start@0:tool_use", "content_block_delta@0:{\"a\"", "content_block_stop@0", "message_delta:tool_use",
          "message_stop"},
         true},
        {"two calls after reasoning, their arguments interleaved: each keeps its own",
         {created, added(0, "reasoning"), done(0), added(1, "function_call"), added(2, "function_call"), arguments(1, "{\\\"a\\\":"),
          arguments(2, "{\\\"b\\\":"), arguments(2, "2}"), arguments(1, "1}"), done(1), done(2), completed},
         {"message_start", "content_block_start@0:tool_use", "content_block_start@1:tool_use", "content_block_delta@0:{\"a\":",
          "content_block_delta@1:{\"b\":", "content_block_delta@1:2}", "content_block_delta@0:1}", "content_block_stop@0", "content_block_stop@1",
          "message_delta:tool_use", "message_stop"},
         true},
        {"text for an item never announced opens its own block; arguments for none go nowhere",
         {created, text(4, "t"), arguments(5, "{}"), completed},
         {"message_start", "content_block_start@0:text", "content_block_delta@0:t", "content_block_stop@0", "message_delta:end_turn", "message_stop"},
         true},
        {"incomplete gives max_tokens", {created, R"({"type":"response.incomplete","response":{}})"},
         {"message_start", "message_delta:max_tokens", "message_stop"}, true},
        {"failed gives an error event", {created, added(0, "message"), text(0, "pa"), R"({"type":"response.failed","response":{"error":{"message":"boom"}}})"},
         {"message_start", "content_block_start@0:text", "content_block_delta@0:pa", "error"}, true},
        {"a stream with no terminal event is not finished", {created, added(0, "message"), text(0, "pa")},
         {"message_start", "content_block_start@0:text", "content_block_delta@0:pa"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Three bytes at a time: every line is split across pieces.
        const std::string body = sse(c.upstream);
        ClaudeStreamTranslator translator("msg_1", "M", c.thinking);
        std::string events;
        // feed appends to events and holds an unfinished line until later pieces complete it, so
        // the outline must not depend on where the cuts fall.
        for (std::size_t at = 0; at < body.size(); at += 3) translator.feed(std::string_view(body).substr(at, 3), events);
        EXPECT_EQ(outline(events), c.events);
        EXPECT_EQ(translator.finished(), c.finished);
        // For a stream cut off early, abandon gives exactly one error event carrying the caller's
        // message.
        if (!c.finished) {
            const auto ending = events_of(translator.abandon("cut"));
            ASSERT_EQ(ending.size(), 1u);
            EXPECT_EQ(ending[0].second["error"]["message"], "cut");
        }
        // Nothing more comes after an ending, be it a terminal event or the first abandon, so a
        // client never gets two endings.
        EXPECT_EQ(translator.abandon("again"), "");
    }
}

// Pins how a single delta line is read: key order, spacing, escapes and repeated keys count for no
// more than a JSON parser makes of them, and a line the parser would reject gives no delta.
TEST(ClaudeStream, DeltaLinesReadAsTheParserReadsThem) {
    // A message announced at output index 5 is block 0, a call at 2 block 1; text for any other
    // index opens block 2.
    const std::string announced = sse({R"({"type":"response.output_item.added","output_index":5,"item":{"type":"message"}})",
                                       R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","call_id":"c","name":"f"}})"});
    // An output_index that is missing, negative or 1.0 matches neither announced item, so the text
    // lands in block 2. Arguments aimed at the message at 5 give nothing, as do a delta nested
    // inside item, a delta or type that is not a string, an array, a cut line and an invalid
    // escape.
    const struct {
        const char* line;
        const char* delta;  // the text of the one delta event, or null for none
        // The expected content block, not the upstream's output_index; not looked at when delta is
        // null.
        int index;
    } cases[] = {
        {R"({"type":"response.output_text.delta","output_index":5,"delta":"plain"})", "plain", 0},
        {R"({ "delta" : "esc\u00e9\ud83d\ude00\n\"" , "type" : "response.output_text.delta" })", "escé😀\n\"", 2},
        {R"({"type":"response.output_text.delta","output_index":5,"delta":"first","delta":"last"})", "last", 0},  // the parser keeps the last
        {R"({"type":"response.output_text.delta","output_index":-1,"delta":"neg"})", "neg", 2},
        {R"({"type":"response.output_text.delta","output_index":1.0,"delta":"float"})", "float", 2},
        {R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"{\"a\""})", "{\"a\"", 1},
        {R"({"type":"response.function_call_arguments.delta","output_index":5,"delta":"{}"})", nullptr, 0},
        {R"({"type":"response.output_text.delta","item":{"type":"x","delta":"inner"}})", nullptr, 0},
        {R"({"type":"response.output_text.delta","delta":7})", nullptr, 0},
        {R"({"type":7,"delta":"x"})", nullptr, 0},
        {R"(["type","response.output_text.delta"])", nullptr, 0},
        {R"({"type":"response.output_text.delta","delta":"cut")", nullptr, 0},
        {R"({"type":"response.output_text.delta","delta":"bad\q"})", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ClaudeStreamTranslator translator("msg_1", "M");
        std::string events;
        translator.feed(announced, events);
        // feed only appends, so clearing here leaves just what the line under test produces.
        events.clear();
        translator.feed(std::string("data: ") + c.line + "\n\n", events);
        // Only deltas are gathered, since a line that opens block 2 also brings a
        // content_block_start.
        std::vector<json> deltas;
        for (const auto& [name, data] : events_of(events))
            if (name == "content_block_delta") deltas.push_back(data);
        if (!c.delta) {
            EXPECT_TRUE(deltas.empty()) << events;
            continue;
        }
        ASSERT_EQ(deltas.size(), 1u) << events;
        const json& delta = deltas[0]["delta"];
        EXPECT_EQ(delta.contains("text") ? delta["text"] : delta["partial_json"], c.delta);
        EXPECT_EQ(deltas[0]["index"], c.index);
    }
}

// Compares the raw bytes, where the other stream tests compare parsed events: event names, key
// order, spacing and the blank lines between events all count.
TEST(ClaudeStream, ExactEventsOfAShortAnswer) {
    ClaudeStreamTranslator translator("msg_1", "M");
    std::string events;
    // The created event names no model and the completed one no input count: the constructor's "M"
    // and zeros fill the gaps, while the output count of 3 appears only in message_delta.
    translator.feed(sse({R"({"type":"response.created","response":{}})", R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})",
                         R"({"type":"response.output_text.delta","output_index":0,"delta":"é\"\n"})",
                         R"({"type":"response.completed","response":{"usage":{"output_tokens":3}}})"}),
                    events);
    // Keys in order, as every event is written; the delta written by hand reads the same.
    EXPECT_EQ(events,
              "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":\"msg_1\",\"model\":\"M\",\"role\":\"assistant\","
              "\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\",\"usage\":{\"input_tokens\":0,\"output_tokens\":0}},\"type\":\"message_start\"}\n\n"
              "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":0,\"type\":\"content_block_start\"}\n\n"
              "event: content_block_delta\ndata: " + core::dump_json(json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "é\"\n"}}}}, -1) + "\n\n"
              "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
              "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},\"type\":\"message_delta\","
              "\"usage\":{\"cache_read_input_tokens\":0,\"input_tokens\":0,\"output_tokens\":3}}\n\n"
              "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

}  // namespace translation_cases
}  // namespace tarnlex::proxies::claude

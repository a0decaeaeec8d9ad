// Transcripts held open for the viewer: pages, find, the prompt jump, /clear marks and the
// handles' lifetime.
#include <gtest/gtest.h>

#include <limits>

#include "transcripts/limits.h"
#include "transcripts/open_transcripts.h"

namespace tarnlex::transcripts {
namespace {

using Type = ChatHistoryBlock::Type;

// Opens conversations in an OpenTranscripts store and drives paging, search, the prompt jump and
// closing through the handle that open returns. The first test's expected numbers are positions in
// the five messages built here, so inserting or reordering a message shifts them. Each test makes
// its own store, because which handle gets dropped depends on everything opened and used in it
// before. Calls on a handle return fallible values, which are dereferenced where success is
// expected and asked for their error once the handle is gone.
std::vector<ChatHistoryMessage> conversation() {
    std::vector<ChatHistoryMessage> m;
    m.push_back(chat_message_of_text("user", "2026-01-01T10:00:00Z", "Fix the LOGIN bug"));
    // One message with two blocks at index 1: search has to look into the thinking text and into
    // the tool's input as well.
    m.push_back({"assistant", std::nullopt,
                 {{.type = Type::Thinking, .text = "ÄRGER mit dem Login"},
                  {.type = Type::ToolUse, .id = "t1", .name = "Read", .input = {{"file_path", "/src/login.cpp"}}}},
                 std::nullopt});
    m.push_back({"user", std::nullopt, {{.type = Type::ToolResult, .text = "40 lines", .tool_use_id = "t1"}}, std::nullopt});
    m.push_back(chat_message_of_text("system", std::nullopt, std::string(kClearedMarker)));
    // The spaces and the line break around the text are there for the prompt jump, which must
    // ignore them.
    m.push_back(chat_message_of_text("human", std::nullopt, "  Fix the login bug again\n"));
    return m;
}

std::vector<std::string> roles(const nlohmann::ordered_json& page) {
    std::vector<std::string> out;
    for (const auto& m : page) out.push_back(m["role"]);
    return out;
}

TEST(OpenTranscripts, PagesFindPromptsAndClears) {
    OpenTranscripts open;
    const auto messages = conversation();
    const auto outline = open.open(messages);
    EXPECT_EQ(outline.total, 5u);
    EXPECT_EQ(outline.clears, std::vector<std::size_t>{3});
    EXPECT_EQ(to_json(outline)["handle"], outline.handle);

    struct PageCase {
        std::size_t offset, limit;
        std::vector<std::string> roles;
    };
    // Adding far to itself wraps round to far - 1, so an end computed as offset plus limit would
    // come out wrong. The expected answer is an empty page.
    const std::size_t far = std::numeric_limits<std::size_t>::max();
    for (const auto& c : std::vector<PageCase>{{0, 2, {"user", "assistant"}},
                                               {3, 10, {"system", "human"}},
                                               {5, 1, {}},
                                               {far, far, {}},
                                               {1, 0, {}}})
        EXPECT_EQ(roles(to_json(*open.page(outline.handle, c.offset, c.limit))), c.roles) << c.offset << "+" << c.limit;
    EXPECT_EQ(to_json(*open.page(outline.handle, 1, 1)), nlohmann::ordered_json::array({to_json(messages[1])}));

    struct FindCase {
        std::string query;
        std::vector<std::size_t> hits;
    };
    // Case is ignored and the query is trimmed: "login" meets LOGIN at 0, Login at 1 and login at
    // 4, and " ärger " meets ÄRGER. A blank query finds nothing instead of everything.
    for (const auto& c : std::vector<FindCase>{{"login", {0, 1, 4}},
                                               {" ärger ", {1}},
                                               {"/src/login.cpp", {1}},
                                               {"40 LINES", {2}},
                                               {"  ", {}},
                                               {"absent", {}}})
        EXPECT_EQ(*open.find(outline.handle, c.query), c.hits) << c.query;

    EXPECT_EQ(*open.prompt_index(outline.handle, "Fix the LOGIN bug"), 0u);
    // The query has one leading space and the message two, so the match needs both sides trimmed.
    EXPECT_EQ(*open.prompt_index(outline.handle, " Fix the login bug again"), 4u);
    EXPECT_EQ(*open.prompt_index(outline.handle, "ÄRGER"), std::nullopt) << "only a user's message starts a prompt";
}

TEST(OpenTranscripts, PagesAreCapped) {
    OpenTranscripts open;
    // One message more than a page may hold, so asking for the total must come back one short.
    const auto outline = open.open(std::vector<ChatHistoryMessage>(limits::kTranscriptPageMessages + 1, chat_message_of_text("user", std::nullopt, "x")));
    EXPECT_EQ(open.page(outline.handle, 0, outline.total)->size(), limits::kTranscriptPageMessages);
}

TEST(OpenTranscripts, ClosedAndLongestUnusedHandlesAreRefused) {
    OpenTranscripts open;
    std::vector<std::uint64_t> handles;
    // Fills the store exactly to its limit, so the next open has to drop one handle.
    for (std::size_t i = 0; i < limits::kOpenTranscripts; ++i) handles.push_back(open.open(conversation()).handle);
    ASSERT_TRUE(open.find(handles[0], "login"));  // the first is now used more recently than the second
    const auto newest = open.open(conversation()).handle;
    // The search refreshed the first handle, which leaves the second as the longest unused. A
    // dropped handle gives the same error text as a closed one.
    EXPECT_EQ(open.page(handles[1], 0, 1).error(), "会话记录已关闭，请重新打开");
    EXPECT_TRUE(open.page(handles[0], 0, 1));
    EXPECT_TRUE(open.page(newest, 0, 1));
    open.close(handles[0]);
    EXPECT_EQ(open.prompt_index(handles[0], "Fix").error(), "会话记录已关闭，请重新打开");
}

}  // namespace
}  // namespace tarnlex::transcripts

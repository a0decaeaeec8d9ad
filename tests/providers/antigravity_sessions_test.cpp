// The Antigravity provider over step transcripts and conversation databases made by the test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_utils.h"
#include "database/sqlite.h"
#include "providers/antigravity/antigravity_provider.h"
#include "providers/antigravity/conversation_store.h"
#include "support/temp_dir.h"

using namespace tarnlex;
using namespace tarnlex::providers;
using namespace tarnlex::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Turns bytes into the digits of an SQL X'..' literal, two per byte. The loop variable must be
// unsigned: a signed char from 0x80 up, as in the UTF-8 of a Chinese title, would be formatted as
// a negative number.
std::string agy_hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
    return out;
}

// A length-delimited field of a Protocol Buffers message (field numbers below 16 and 30 used here).
std::string agy_field(std::uint32_t number, const std::string& bytes) {
    std::string out;
    // The key holds the field number above three bits of wire type, and type 2 means
    // length-delimited. Field 7 gives 58, which fits one byte.
    std::uint32_t key = (number << 3) | 2;
    // Larger keys are split into groups of seven bits, lowest first, with the high bit set on all
    // but the last. Field 30 gives 242 and is written as 0xF2 0x01.
    while (key >= 0x80) {
        out += static_cast<char>((key & 0x7F) | 0x80);
        key >>= 7;
    }
    out += static_cast<char>(key);
    // The length is written as a single byte, so the contents must stay below 128 bytes; a longer
    // text would need a length of several bytes.
    out += static_cast<char>(bytes.size());
    return out + bytes;
}

// HOME points into the temporary folder for the length of a test, and it is set before the
// provider is built because members are initialised in the order of their declaration. The base
// folder repeats the layout that the provider reads below HOME.
class AgyStore : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    fs::path base = home / ".gemini" / "antigravity-cli";
    antigravity::AntigravityProvider provider;

    // Writes one conversation: the transcript, and a database beside it that holds the workspace
    // address and the stored title.
    void conversation(const std::string& id, std::initializer_list<json> steps, const std::string& url,
                      const std::string& title) {
        std::string text;
        for (const auto& s : steps) text += core::dump_json(s) + "\n";
        // Each transcript ends with a line whose step_index is a text and which has no type. It
        // has to be tolerated: the expected counts and messages leave it out.
        write_file(base / "brain" / id / ".system_generated" / "logs" / "transcript.jsonl", text + "{\"step_index\":\"x\"}\n");
        // An empty address means no database at all, which is how "nodb" gets a transcript without
        // a workspace.
        if (url.empty()) return;
        fs::create_directories(base / "conversations");
        auto conn = database::sql::Connection::open(base / "conversations" / (id + ".db"), database::sql::OpenMode::ReadWriteCreate);
        ASSERT_TRUE(conn);
        // The leading bytes are field 1 as a varint of 150, spread over two bytes. The reader must
        // step over it by the right length or it will miss field 7.
        const std::string meta = std::string("\x08\x96\x01", 3) + agy_field(7, url);  // a varint field first
        const std::string payload = agy_field(30, agy_field(4, title));
        // Both steps have type 23, but the title in use is the one at idx 5 and not "older" at idx
        // 1. The title itself sits two levels deep, as field 4 inside field 30.
        ASSERT_TRUE(conn->exec(fmt::format(
            "CREATE TABLE trajectory_metadata_blob (data BLOB); CREATE TABLE steps (step_payload BLOB, step_type INTEGER, idx INTEGER);"
            "INSERT INTO trajectory_metadata_blob VALUES (X'{}');"
            "INSERT INTO steps VALUES (X'{}', 23, 5), (X'{}', 23, 1);",
            agy_hex(meta), agy_hex(payload), agy_hex(agy_field(30, agy_field(4, "older"))))));
    }

    void SetUp() override {
        // The steps of c1 are written in the order 3, 1, 2, 2, so the listing has to sort them.
        // Two of them are traps: the tool call is no message, and the second request is blank once
        // its tags are gone.
        conversation("c1",
                     {json{{"step_index", 3}, {"type", "PLANNER_RESPONSE"}, {"content", "Done with the Needle"}, {"created_at", "t3"}},
                      json{{"step_index", 1}, {"type", "USER_INPUT"},
                           {"content", "<USER_REQUEST>  修复构建\nmore </USER_REQUEST><ADDITIONAL_METADATA>x"}, {"created_at", "t1"}},
                      json{{"step_index", 2}, {"type", "TOOL_CALL"}, {"content", "ls"}},
                      json{{"step_index", 2}, {"type", "USER_INPUT"}, {"content", "<USER_REQUEST>   </USER_REQUEST>"}}},
                     "file:///C:/Work/App", "Latin title");
        conversation("c2", {json{{"step_index", 0}, {"type", "USER_INPUT"}, {"content", "Plain ask<ADDITIONAL_METADATA>m"}}},
                     "file://localhost/home/u/my%20proj", "中文标题");
        conversation("nodb", {json{{"type", "USER_INPUT"}, {"content", "No database"}}}, "", "");
        // A folder without a transcript: it must not pass for a session although its name is
        // there.
        fs::create_directories(base / "brain" / "empty-folder");
    }
};

}  // namespace

TEST(AgyPieces, ProtobufFieldsFileUrlsAndUserText) {
    // Before field 7 stand a varint of two bytes and a fixed field of nine, one for the key 0x11
    // and eight for the value. The search has to skip each by the rule of its wire type.
    const std::string msg = std::string("\x08\x01\x11", 3) + std::string(8, '\0') + agy_field(7, "url");
    EXPECT_EQ(antigravity::proto_field(msg, 7), "url");
    EXPECT_EQ(antigravity::proto_field(msg, 8), std::nullopt);
    EXPECT_EQ(antigravity::proto_field(std::string("\x3A\x09short", 7), 7), std::nullopt);  // length past the end
    // The scheme is recognised in any case, and %20 is decoded to a blank.
    EXPECT_EQ(antigravity::file_url_to_path("FILE:///home/a%20b"), "/home/a b");
    // A drive path loses the slash in front of its letter, while a path without a drive keeps it.
    EXPECT_EQ(antigravity::file_url_to_path("file:///C:/Work/App"), "C:/Work/App");
    EXPECT_EQ(antigravity::file_url_to_path("https://x/y"), std::nullopt);
    // With the request tags present, only the text between them counts, and what follows the
    // closing tag is dropped. Without them, as in the next line, the text up to the metadata tag
    // is taken. Both results are trimmed.
    EXPECT_EQ(antigravity::strip_user_input("<USER_REQUEST> a </USER_REQUEST> b"), "a");
    EXPECT_EQ(antigravity::strip_user_input(" a <ADDITIONAL_METADATA> b"), "a");
}

TEST_F(AgyStore, ListsByWorkspaceWithTitlesAndCounts) {
    // The workspace was stored as C:/Work/App. It is found here despite the lower case, the
    // backslashes and the separator at the end.
    auto rows = *provider.list_sessions("c:\\work\\app\\");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "c1");
    EXPECT_EQ(rows[0].title, "修复构建");  // a Latin stored title gives way to a Chinese request
    EXPECT_EQ(rows[0].created_at, "t1");   // steps sorted by index
    EXPECT_EQ(rows[0].updated_at, "t3");
    EXPECT_EQ(rows[0].message_count, 3u);  // the blank request counts
    EXPECT_EQ(*provider.latest_session("C:/Work/App"), "c1");

    auto all = *provider.list_all_sessions();
    ASSERT_EQ(all.size(), 2u);  // nodb has no metadata
    for (const auto& row : all)
        if (row.id == "c2") {
            // The host "localhost" is dropped from the address and the escaped blank decoded.
            EXPECT_EQ(row.project_path, "/home/u/my proj");
            EXPECT_EQ(row.title, "中文标题");  // a Chinese stored title always wins
        }
    // Existence rests on the transcript alone: a conversation that the full listing leaves out for
    // want of metadata can still be opened by its id.
    EXPECT_TRUE(*provider.session_exists("nodb", ""));
    EXPECT_FALSE(*provider.session_exists("empty-folder", ""));
    EXPECT_FALSE(*provider.session_exists("../c1", ""));
}

TEST_F(AgyStore, MessagesExportAndSearch) {
    auto messages = *provider.read_messages("c1", "");
    // Two messages are read where three are counted: the blank request is part of the count but
    // has no text to show.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, "user");
    // The tags and the blanks around the request go, but the line break inside it stays. Only the
    // title stops at the first line.
    EXPECT_EQ(messages[0].content, "修复构建\nmore");
    EXPECT_EQ(*provider.count_messages("c1", ""), 3u);
    // With no database to supply a title, the first request serves as one.
    EXPECT_EQ(*provider.session_title("nodb", ""), "No database");

    EXPECT_EQ(*provider.export_markdown("c2", ""), "# 中文标题\n\n## 用户\n\nPlain ask\n\n");
    EXPECT_EQ(provider.export_markdown("empty-folder", "").error().display(), "Antigravity 会话 empty-folder 没有可导出的消息");

    auto hits = *provider.search_sessions("nEEDLE", 10);
    ASSERT_EQ(hits.size(), 1u);
    // The match is found without regard to case, yet the hit shows the transcript's own spelling
    // and not that of the query.
    EXPECT_EQ(hits[0].matched_text, "Needle");
    EXPECT_EQ(hits[0].context, "Done with the Needle");
    EXPECT_EQ(hits[0].project_path, "C:/Work/App");
    EXPECT_EQ(hits[0].timestamp, "t3");
    // A blank query and a limit of zero are both answered with an empty list, not with an error.
    EXPECT_TRUE(provider.search_sessions("  ", 10)->empty());
    EXPECT_TRUE(provider.search_sessions("needle", 0)->empty());
}

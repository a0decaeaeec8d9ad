// A session's conversation for the phone from JSONL written as Claude Code writes it: both
// renderings from the last clear on, the active branch only, what each rendering leaves out,
// tool results cut by characters, the notes instead of a transcript, ids that would lead out of
// the projects folder, and the same text read from a real SSH host giving the same answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json_utils.h"
#include "phone/fixture.h"
#include "ssh/pool.h"
#include "ssh/ssh_test_support.h"
#include "support/sshd_fixture.h"
#include "support/tool_home.h"

using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kMarker = "── 对话已清空 /clear ──";
// Follows the first 2000 characters of a longer tool result. The cut counts characters: 2000 times
// "中" is 6000 bytes and still fits.
const std::string kTruncated = "\n\n…[已截断，超过 2000 字符]";

// One JSONL record. The object's keys come out in alphabetical order, which the cut at the first
// compact_boundary in WithoutAClearTheWholeActiveBranch depends on.
std::string line(const json& value) { return core::dump_json(value) + "\n"; }
// Content may be a plain string or an array of blocks. There is no timestamp, so a message made
// from such a line is expected to carry null unless stamped() adds one.
json user(json content) { return {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(content)}}}}; }
json assistant(json content) { return {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", std::move(content)}}}}; }
json stamped(json value, const std::string& at) {
    value["timestamp"] = at;
    return value;
}
json image(const std::string& media_type, const std::string& data) {
    return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", media_type}, {"data", data}}}};
}
// Appends whole pieces, so a character of several bytes is never split and n is the number of
// characters when the piece is one character.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// A branch left for a retry, two compactions, and after the second one every kind of line.
std::string conversation() {
    std::string text;
    text += line(stamped({{"type", "user"}, {"uuid", "u1"}, {"message", {{"content", "first question"}}}}, "T01"));
    // a1 and a2 share the parent u1, which makes a fork. The later child, a2, is the active
    // branch, so "abandoned" must not show even when there is no clear.
    text += line(stamped({{"type", "assistant"}, {"uuid", "a1"}, {"parentUuid", "u1"}, {"message", {{"content", "abandoned"}}}}, "T02"));
    text += line(stamped({{"type", "assistant"}, {"uuid", "a2"}, {"parentUuid", "u1"}, {"message", {{"content", "retried"}}}}, "T03"));
    text += line(stamped({{"type", "system"}, {"subtype", "compact_boundary"}}, "T04"));
    // Lies before the last boundary, so neither rendering may show it. It would appear if reading
    // started at the first clear.
    text += line(user("between the clears"));
    // The last clear. Output starts here, with a system message that holds the marker and this
    // line's time, T06.
    text += line(stamped({{"type", "system"}, {"subtype", "compact_boundary"}}, "T06"));
    // The renderings differ on blank text. The flat one joins both blocks with a line break into "
    // padded  \n   ", while the block one drops the blank block. Neither trims the padding.
    text += line(stamped(user(json::array({{{"type", "text"}, {"text", "  padded  "}}, {{"type", "text"}, {"text", "   "}}})), "T07"));
    // Thinking is left out of both renderings. The second tool_use has neither name nor input, and
    // is expected as the name "tool" with a null input.
    text += line(stamped(assistant(json::array({{{"type", "thinking"}, {"thinking", "hmm"}},
                                                {{"type", "text"}, {"text", "answer"}},
                                                {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}},
                                                {{"type", "tool_use"}}})),
                         "T08"));
    // Three edges of a tool result: exactly 2000 characters stay whole, 2001 are cut to 2000 plus
    // the suffix, and absent content becomes empty text. Only a boolean true counts as an error,
    // so "yes" gives false. The message holds nothing but results, so the flat rendering has no
    // entry for it.
    text += line(user(json::array({{{"type", "tool_result"}, {"content", repeat("é", 2000)}, {"is_error", "yes"}},
                                   {{"type", "tool_result"}, {"content", json::array({{{"type", "text"}, {"text", repeat("中", 2001)}}})}, {"is_error", true}},
                                   {{"type", "tool_result"}}})));
    // A broken line and the blank one after it are passed over, and the lines that follow are
    // still read.
    text += "{this line is not JSON\n";
    text += "   \n";
    text += line({{"type", "user"}, {"isMeta", true}, {"message", {{"content", "meta text"}}}});
    // The user's interruption notice is dropped from both renderings, even with spaces around it.
    // The next line is dropped for its interruptedMessageId, whatever its text says.
    text += line(user(json::array({{{"type", "text"}, {"text", " [Request interrupted by user] "}}})));
    text += line({{"type", "user"}, {"interruptedMessageId", "m1"}, {"message", {{"content", "cut off"}}}});
    // The same kind of notice from the assistant stays in the flat rendering as ordinary text, but
    // is absent from the block one.
    text += line(assistant("[Request interrupted by user for tool use]"));
    // With its thinking removed nothing is left, so no empty message may appear in either
    // rendering.
    text += line(assistant(json::array({{{"type", "thinking"}, {"thinking", "only thinking"}}})));
    // An image with no text becomes "[Image #1]" in the flat rendering. The block rendering has no
    // image blocks, so this message is missing there.
    text += line(stamped(user(json::array({image("image/png", "iVBORw0KGgo=")})), "T16"));
    // With text beside the images the flat content is just "look", without placeholders, and the
    // images are found in parts.
    text += line(stamped(user(json::array({{{"type", "text"}, {"text", "look"}}, image("image/png", "iVBORw0KGgoA"), image("image/gif", "R0lGODlh")})), "T17"));
    text += line({{"type", "system"}, {"subtype", "informational"}, {"content", "not shown"}});
    text += line({{"type", "summary"}, {"summary", "not shown"}});
    return text;
}

json text_block(const std::string& text) { return {{"text", text}, {"type", "text"}}; }
// The timestamp is a json value so that a caller can pass nullptr for a line that had none.
json message(const std::string& role, json timestamp, json blocks) {
    return {{"blocks", std::move(blocks)}, {"role", role}, {"timestamp", std::move(timestamp)}};
}

// What the phone gets for conversation(), without the image paths (checked on their own).
json expected_blocks() {
    // Five messages against six in the flat rendering. The tool results appear only here, while
    // the assistant's interruption notice and the message with only an image appear only in the
    // flat one.
    return json::array({
        message("system", "T06", json::array({text_block(std::string(kMarker))})),
        message("human", "T07", json::array({text_block("  padded  ")})),
        message("assistant", "T08",
                json::array({text_block("answer"),
                             {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}},
                             {{"type", "tool_use"}, {"name", "tool"}, {"input", nullptr}}})),
        message("human", nullptr,
                json::array({{{"type", "tool_result"}, {"text", repeat("é", 2000)}, {"is_error", false}},
                             {{"type", "tool_result"}, {"text", repeat("中", 2000) + kTruncated}, {"is_error", true}},
                             {{"type", "tool_result"}, {"text", ""}, {"is_error", false}}})),
        message("human", "T17", json::array({text_block("look")})),
    });
}

json flat(const std::string& role, const std::string& content, json timestamp) {
    return {{"content", content}, {"role", role}, {"timestamp", std::move(timestamp)}};
}

// Shared by the local and the remote test, so both sources are held to the same expectations for
// conversation().
void expect_conversation(const json& body) {
    // A failed ASSERT leaves this helper at once, so the fixed indexes 4 and 5 below are reached
    // only when six messages exist. The count is that of the flat rendering, not of
    // blocks_messages.
    ASSERT_EQ(body["count"], 6) << body.dump(1);
    auto messages = body["messages"];
    ASSERT_EQ(messages.size(), 6u);
    // Image parts name files the session store saved; their places are checked, then set aside.
    auto parts_of_16 = messages[4]["parts"], parts_of_17 = messages[5]["parts"];
    // Erased from a copy. The body itself keeps its parts, and the loop below looks there to see
    // that the other four messages have none.
    messages[4].erase("parts");
    messages[5].erase("parts");
    // In the assistant's flat text each tool call is one line with its name after the answer. The
    // input is not shown.
    EXPECT_EQ(messages, json::array({flat("system", std::string(kMarker), "T06"), flat("human", "  padded  \n   ", "T07"),
                                     flat("assistant", "answer\n[使用工具: Bash]\n[使用工具: tool]", "T08"),
                                     flat("assistant", "[Request interrupted by user for tool use]", nullptr),
                                     flat("human", "[Image #1]", "T16"), flat("human", "look", "T17")}));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(body["messages"][i].contains("parts")) << i;
    ASSERT_EQ(parts_of_16.size(), 1u);
    EXPECT_EQ(parts_of_16[0]["kind"], "image");
    EXPECT_EQ(parts_of_16[0]["media_type"], "image/png");
    // The part carries a path in place of the image data, and the file has to be on disk by the
    // time the answer arrives.
    EXPECT_TRUE(fs::exists(parts_of_16[0]["path"].get<std::string>()));
    // Parts follow the order of the content blocks, with the text included: one text and two
    // images make three.
    ASSERT_EQ(parts_of_17.size(), 3u);
    EXPECT_EQ(parts_of_17[0], (json{{"kind", "text"}, {"text", "look"}}));
    EXPECT_EQ(parts_of_17[1]["media_type"], "image/png");
    EXPECT_EQ(parts_of_17[2]["media_type"], "image/gif");
    EXPECT_TRUE(fs::exists(parts_of_17[2]["path"].get<std::string>()));
    EXPECT_EQ(body["blocks_messages"], expected_blocks());
}

// A gateway whose transcripts come from a temporary folder. Without a pool no remote host counts
// as connected. The pool is put into the services before start().
struct TranscriptGateway : Gateway {
    explicit TranscriptGateway(std::shared_ptr<ssh::SshConnectionPool> pool = nullptr) {
        state.services.pool = std::move(pool);
        start(std::nullopt, std::string("legacy"));
    }
    // A default member initialiser runs before the constructor's body, so the tool home is in
    // place when start() is called. It may use dir because the base class is built first.
    tarnlex::testing::ScopedToolHome claude{"CLAUDE_CONFIG_DIR", (dir / "claude").c_str()};
    fs::path projects() { return dir / "claude" / "projects"; }
    // A session row as the phone creates one; its id.
    std::string session(const json& fields) {
        // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. On a
        // refusal the body is printed.
        auto r = phone("POST", "/sessions", fields.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["id"];
    }
    // Returns the whole reply, so that a caller can check the status as well as the JSON.
    Reply messages(const std::string& id) { return phone("GET", "/sessions/" + id + "/messages"); }
};

// The complete answer when there is no transcript to show. It is compared whole, so a count or a
// blocks_messages key beside the note would fail the test.
json note(const std::string& id, const std::string& text) {
    return {{"messages", json::array()}, {"note", text}, {"session_id", id}};
}

TEST(PhoneTranscript, BothRenderingsFromTheLastClear) {
    TranscriptGateway g;
    // The folder is named after the project path with each slash turned into a dash: "/w/app"
    // gives "-w-app". The file is named after the claude_session_id.
    tarnlex::testing::write_file(g.projects() / "-w-app" / "c-1.jsonl", conversation());
    const std::string id = g.session({{"project_path", "/w/app"}, {"claude_session_id", "c-1"}});
    // Taken after the session is created, so whatever that request wrote to the log is already in
    // the number compared below.
    const auto audit_rows = g.scalar("SELECT COUNT(*) FROM remote_audit_log");
    auto r = g.messages(id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "application/json");
    const auto body = r.json();
    EXPECT_EQ(body["session_id"], id);
    EXPECT_EQ(body["claude_session_id"], "c-1");
    EXPECT_EQ(body["project_path"], "/w/app");
    expect_conversation(body);
    // Reading is not audited.
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log"), audit_rows);
}

TEST(PhoneTranscript, WithoutAClearTheWholeActiveBranch) {
    TranscriptGateway g;
    // In another project's folder: the look-up falls back to the first folder holding the file.
    std::string text = conversation();
    // Cuts just before the first boundary line, leaving u1, a1 and a2. The search text works
    // because "subtype" sorts before "timestamp" and "type" and so opens that line.
    text = text.substr(0, text.find("{\"subtype\":\"compact_boundary\""));
    tarnlex::testing::write_file(g.projects() / "-elsewhere" / "c-2.jsonl", text);
    const std::string id = g.session({{"project_path", "/w/app"}, {"claude_session_id", "c-2"}});
    auto body = g.messages(id).json();
    EXPECT_EQ(body["count"], 2);
    // No marker is expected, because no clear was found. Only the fork is resolved: u1 and a2 stay
    // and a1 is gone.
    EXPECT_EQ(body["messages"], json::array({flat("human", "first question", "T01"), flat("assistant", "retried", "T03")}));
    EXPECT_EQ(body["blocks_messages"], json::array({message("human", "T01", json::array({text_block("first question")})),
                                                    message("assistant", "T03", json::array({text_block("retried")}))}));
}

// A session that exists but has no readable conversation still answers 200, with a note that gives
// the reason. Only an unknown session or a failed read is an HTTP error.
TEST(PhoneTranscript, NotesAndRefusals) {
    TranscriptGateway g;
    tarnlex::testing::write_file(g.projects() / "-w-app" / "real.jsonl", conversation());
    // This file and the next exist under the very names that the ids "a..b" and ".." lead to (".."
    // plus ".jsonl" is "...jsonl"). The note therefore shows that the id was refused, not that the
    // file was absent.
    tarnlex::testing::write_file(g.projects() / "-w-app" / "a..b.jsonl", conversation());
    tarnlex::testing::write_file(g.projects() / "-w-app" / "...jsonl", conversation());
    // A transcript outside the projects folder, and a link to it from inside.
    tarnlex::testing::write_file(g.dir / "outside" / "secret.jsonl", line(user("secret")));
    tarnlex::testing::write_file(g.dir / "outside" / "x" / "up.jsonl", line(user("secret")));
    // The link's own name is harmless and it lies in the right folder, so a check of the id alone
    // would let it pass. Its target decides.
    fs::create_symlink(g.dir / "outside" / "secret.jsonl", g.projects() / "-w-app" / "link.jsonl");
    struct Case {
        json fields;
        std::string note;
    };
    // An absent claude_session_id and an empty one differ: the empty one goes as far as the
    // look-up and is "not found". For project_path, absent and empty give the same note. The last
    // case has a good local file, which must not be used in place of the remote host's.
    for (const Case& c : std::vector<Case>{
             {json::object(), "session has no claude_session_id"},
             {{{"claude_session_id", "real"}}, "session has no project_path"},
             {{{"claude_session_id", "real"}, {"project_path", ""}}, "session has no project_path"},
             {{{"claude_session_id", "missing"}, {"project_path", "/w/app"}}, "jsonl file not found"},
             {{{"claude_session_id", ""}, {"project_path", "/w/app"}}, "jsonl file not found"},
             {{{"claude_session_id", "../../outside/secret"}, {"project_path", "/w/app"}}, "jsonl file not found"},
             {{{"claude_session_id", ".."}, {"project_path", "/w/app"}}, "jsonl file not found"},
             {{{"claude_session_id", "a..b"}, {"project_path", "/w/app"}}, "jsonl file not found"},
             {{{"claude_session_id", "link"}, {"project_path", "/w/app"}}, "jsonl file not found"},
             {{{"claude_session_id", "real"}, {"project_path", "/w/app"}, {"workspace_id", "remote:h1"}}, "remote host not connected"},
         }) {
        const std::string id = g.session(c.fields);
        auto r = g.messages(id);
        EXPECT_EQ(r.status, 200) << c.fields.dump();
        EXPECT_EQ(r.json(), note(id, c.note)) << c.fields.dump();
    }
    // Any workspace that is not "remote:..." is this computer.
    for (const char* workspace : {"local", "elsewhere", "remote"}) {
        const std::string id = g.session({{"claude_session_id", "real"}, {"project_path", "/w/app"}, {"workspace_id", workspace}});
        EXPECT_EQ(g.messages(id).json()["count"], 6) << workspace;
    }
    auto unknown = g.messages("no-such-session");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.json(), (json{{"error", "session not found"}}));
    // A transcript that cannot be read is the store's failure, not a note.
    tarnlex::testing::write_file(g.projects() / "-w-app" / "bad.jsonl", "{\"type\":\"user\",\"message\":\"\xff\"}\n");
    // The byte 0xFF cannot occur in UTF-8. The file is found, so the failure comes from reading it
    // and is reported as 500 with the reader's message.
    auto bad = g.messages(g.session({{"claude_session_id", "bad"}, {"project_path", "/w/app"}}));
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.json(), (json{{"error", "stream did not contain valid UTF-8"}}));
}

// Each test gets its own SSH server, a pool connected to it and a gateway using that pool. Members
// are destroyed in reverse order, so the gateway and the pool are gone before the server stops.
class PhoneRemoteTranscript : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is then not run, so g_ is not used while
        // it is still null.
        if (!sshd_.skip_reason().empty()) GTEST_SKIP() << sshd_.skip_reason();
        // The host is registered as "h", the name that the workspace id "remote:h" refers to. It
        // must be connected before the gateway is asked for a transcript.
        ASSERT_TRUE(pool_->connect_with_cancel(ssh::test::request_for(sshd_, "h")));
        g_ = std::make_unique<TranscriptGateway>(pool_);
    }
    tarnlex::testing::SshdFixture sshd_;
    std::shared_ptr<ssh::SshConnectionPool> pool_ = std::make_shared<ssh::SshConnectionPool>();
    std::unique_ptr<TranscriptGateway> g_;
};

TEST_F(PhoneRemoteTranscript, SameTextSameAnswerAndNotes) {
    // On the host the transcripts lie under the home folder's .claude, whereas the local gateway
    // reads from its own temporary tool home.
    const fs::path remote_projects = sshd_.home() / ".claude" / "projects";
    tarnlex::testing::write_file(remote_projects / "-w-app" / "c-1.jsonl", conversation());
    tarnlex::testing::write_file(g_->projects() / "-w-app" / "c-1.jsonl", conversation());
    const std::string remote = g_->session({{"project_path", "/w/app"}, {"claude_session_id", "c-1"}, {"workspace_id", "remote:h"}});
    const std::string local = g_->session({{"project_path", "/w/app"}, {"claude_session_id", "c-1"}});
    auto r = g_->messages(remote);
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = r.json();
    expect_conversation(body);
    auto here = g_->messages(local).json();
    // The session id is the one field allowed to differ. Everything else must be equal, including
    // the paths of the saved images inside parts.
    here["session_id"] = remote;
    EXPECT_EQ(body, here);

    // Names that could leave the folder are refused before anything runs on the host.
    tarnlex::testing::write_file(sshd_.home() / ".claude" / "escaped.jsonl", line(user("outside")));
    // This file exists on the host, so the note for "a..b" below comes from refusing the name.
    tarnlex::testing::write_file(remote_projects / "-w-app" / "a..b.jsonl", conversation());
    for (const char* claude_id : {"missing", "../escaped", "a..b", "x/../../escaped", "$(touch m)"}) {
        const std::string id = g_->session({{"project_path", "/w/app"}, {"claude_session_id", claude_id}, {"workspace_id", "remote:h"}});
        EXPECT_EQ(g_->messages(id).json(), note(id, "remote jsonl not found")) << claude_id;
    }
    // A shell on the host that expanded the id "$(touch m)" would have created this file in the
    // home folder.
    EXPECT_FALSE(fs::exists(sshd_.home() / "m"));
    // A pool that is connected to another host does not help: the name after "remote:" has to
    // match, and "h2" has no connection.
    const std::string other = g_->session({{"project_path", "/w/app"}, {"claude_session_id", "c-1"}, {"workspace_id", "remote:h2"}});
    EXPECT_EQ(g_->messages(other).json(), note(other, "remote host not connected"));
}

}  // namespace

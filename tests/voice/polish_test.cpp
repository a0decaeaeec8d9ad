// Polish, voice chat and the assistant: the prompts byte for byte, the settings and their checks,
// the chat routine's request and failure texts, and the reasoning strip.
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "support/http_stub.h"
#include "voice/fixture.h"
#include "voice/polish.h"
#include "support/paths.h"

namespace tarnlex::voice {
namespace {

using testing::VoiceDb;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;

// Checks the polishing code in two ways: plain functions are compared with fixture files and
// literal texts, and whole calls run through stored settings to a loopback stub. For the calls,
// configure stores a record that points at the stub, the function under test sends its chat
// request, and last_body reads back what arrived. Queued replies are used up in order; after that
// the stub gives a fixed answer that contains a reasoning block. A fixture file that cannot be
// read fails the test and counts as empty text.
std::string golden(const std::string& name) {
    auto text = core::read_file(::tarnlex::testing::fixtures_dir() / "voice" / name);
    EXPECT_TRUE(text) << name;
    return text ? *text : "";
}

TEST(PolishPrompts, SkillsAndAssistantMatchTheirGoldenBytes) {
    auto skills = builtin_skills();
    // The loop below indexes four entries, so a different count has to stop the test here.
    ASSERT_EQ(skills.size(), 4u);
    const std::pair<std::string, std::string> want[] = {
        {"default", "润色"}, {"formal", "正式书写"}, {"translate-en", "翻译为英文"}, {"reply", "帮我回复"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(skills[i].id, want[i].first);
        EXPECT_EQ(skills[i].name, want[i].second);
        // The file name comes from the id, for example skill-formal.txt, so renaming a skill means
        // renaming its file too.
        EXPECT_EQ(skills[i].system_prompt, golden("skill-" + skills[i].id + ".txt")) << skills[i].id;
    }
    // The head's last line, a quote and a space, carries the terms block's first line.
    EXPECT_NE(skills[1].system_prompt.find("\n\" 📌 保留以下技术术语"), std::string::npos);
    EXPECT_TRUE(skills[0].system_prompt.ends_with("不要说明"));
    EXPECT_TRUE(core::dump_json(to_json(skills[2])).starts_with(R"({"id":"translate-en","name":"翻译为英文","description":)"));
    EXPECT_EQ(assistant_prompt(), golden("assistant.txt"));
}

TEST(PolishPrompts, MemorySuffixAndAssistantMessage) {
    // A blank memory leaves the prompt untouched, without even the heading; otherwise the memory
    // is trimmed before it is appended.
    EXPECT_EQ(append_user_memory("P", "   "), "P");
    EXPECT_EQ(append_user_memory("P", "  喜欢简洁 \n"), "P\n\n用户偏好/记忆（请在结果中遵守）：\n喜欢简洁");
    EXPECT_EQ(assistant_user_message("  翻译 ", "\n hello \n"), "【指令】\n翻译\n\n【上下文】\nhello");
}

TEST(PolishPrompts, ReasoningStripTable) {
    struct Case {
        std::string content, answer;
    };
    // The answer is what follows the last closing tag, in either spelling and any letter case,
    // even without an opening tag: "a</think>b</thinking> c" gives "c". If nothing follows, the
    // whole text is kept and trimmed. An opening tag that is never closed is removed on its own.
    const Case cases[] = {
        {"<think>想一想</think>\n\n你好。", "你好。"},
        {"<thinking>a\nb</thinking>你好。", "你好。"},
        {"<THINK>x</Think> 你好。 ", "你好。"},
        {"reasoning</think>answer", "answer"},
        {"a</think>b</thinking> c", "c"},
        {"  <think>only</think>  ", "<think>only</think>"},
        {"<think>never closed 你好", "never closed 你好"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_reasoning(c.content), c.answer) << c.content;
}

class Polish : public VoiceDb {
protected:
    // This has to be declared before stub. Members are destroyed in reverse order, so the vector
    // outlives the stub whose handler reads it.
    std::vector<StubResponse> replies;
    HttpStub stub{[this](const StubRequest&) {
        // The default answer carries a reasoning block, so a plain success also shows that the
        // block is stripped.
        if (replies.empty()) return StubResponse{200, testing::chat_answer("<think>r</think>整理好了")};
        auto r = replies.front();
        replies.erase(replies.begin());
        return r;
    }};
    // The odd values leave visible traces: the two slashes vanish from the request path, the key's
    // leading space is sent as it is, and the memory arrives trimmed.
    void configure(bool enabled = true, const std::string& skill = "default", const std::string& key = " key") {
        ASSERT_TRUE(save_polish_config(*db, {enabled, stub.base_url() + "//", key, "m-1", skill, " 记住我 "}));
    }
    // At least one request must have been made, as back() needs a list that is not empty.
    nlohmann::json last_body() { return core::parse_json(stub.requests().back().body); }
};

TEST_F(Polish, SettingsDefaultsAndRules) {
    auto fresh = load_polish_config(*db);
    EXPECT_EQ(core::dump_json(to_json(*fresh)),
              R"({"enabled":false,"baseUrl":"https://api.deepseek.com","apiKey":"","model":"deepseek-chat","skillId":"default","userMemory":""})");
    // Neither "True" nor "1" switches polishing on; the stored text has to be "true".
    for (auto text : {"True", "1"}) {
        set("voicePolish.enabled", text);
        EXPECT_FALSE(load_polish_config(*db)->enabled);
    }
    set("voicePolish.model", "");
    EXPECT_EQ(load_polish_config(*db)->model, "deepseek-chat");
    set("voicePolish.enabled", "true");
    // Polishing is now on but no key was ever stored, so the refusal names the key.
    EXPECT_EQ(polish_text(*db, "x").error().display(), "参数无效: AI 润色 API Key 未配置");
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Polish, PolishSendsSkillPromptWithMemory) {
    configure(true, "formal");
    auto out = polish_text(*db, " 嗯 那个 ");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "整理好了");
    const auto sent = stub.requests().back();
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer  key");
    auto body = last_body();
    EXPECT_EQ(body["model"], "m-1");
    EXPECT_EQ(body["temperature"], 0.3);
    EXPECT_EQ(body["stream"], false);
    // Index 1 is the "formal" skill that configure selected, followed by the memory block.
    EXPECT_EQ(body["messages"][0]["content"], builtin_skills()[1].system_prompt + "\n\n用户偏好/记忆（请在结果中遵守）：\n记住我");
    // The spoken text is sent with its outer spaces.
    EXPECT_EQ(body["messages"][1]["content"], " 嗯 那个 ");
}

TEST_F(Polish, CheckOrderAndUnknownSkill) {
    configure(false);
    // The message list is empty in both calls, so the two texts show the order: the switch is
    // checked first, the messages after it.
    EXPECT_EQ(voice_chat(*db, {}).error().display(), "参数无效: AI 润色未启用");
    configure(true);
    EXPECT_EQ(voice_chat(*db, {}).error().display(), "参数无效: messages 不能为空");
    configure(true, "Default");
    // Skill ids are matched exactly: "Default" is not "default".
    EXPECT_EQ(polish_text(*db, "x").error().display(), "未找到内置技能");
    EXPECT_TRUE(stub.requests().empty());
    // The test call works switched off and with the form's values.
    EXPECT_TRUE(test_polish_connection({false, stub.base_url(), "k", "m", "nothing", ""}));
    // The test call has a system prompt of its own, which is why the unknown skill "nothing" does
    // not stop it.
    EXPECT_EQ(last_body()["messages"][0]["content"], "你是一个测试助手。");
    EXPECT_EQ(last_body()["messages"][1]["content"], "ok");
    EXPECT_EQ(test_polish_connection({true, stub.base_url(), " ", "m", "default", ""}).error().display(),
              "参数无效: API Key 不能为空");
}

TEST_F(Polish, AssistantTrimsOnlyWithContext) {
    configure();
    // With a blank context the instruction goes out as typed, spaces included; only when there is
    // a context are both trimmed and put under their headings.
    ASSERT_TRUE(assistant_run(*db, " 翻译 ", "   "));
    EXPECT_EQ(last_body()["messages"][1]["content"], " 翻译 ");
    ASSERT_TRUE(assistant_run(*db, " 翻译 ", " hello "));
    EXPECT_EQ(last_body()["messages"][1]["content"], "【指令】\n翻译\n\n【上下文】\nhello");
    // Only the start is compared, because the stored memory is appended after the assistant's
    // prompt.
    EXPECT_TRUE(last_body()["messages"][0]["content"].get<std::string>().starts_with(assistant_prompt()));
}

TEST_F(Polish, ChatRoutineUrlsAndFailures) {
    EXPECT_EQ(chat_completions_url("https://h"), "https://h/v1/chat/completions");
    EXPECT_EQ(chat_completions_url("https://h/"), "https://h/v1/chat/completions");
    // All trailing slashes are cut before the path is added. A base that already ends in /v1 keeps
    // it, as the next line shows.
    EXPECT_EQ(chat_completions_url("https://h//"), "https://h/v1/chat/completions");
    EXPECT_EQ(chat_completions_url("https://h/v1"), "https://h/v1/v1/chat/completions");
    configure();
    const std::string html = "<html><p class=\"x\">oops</p></html>";
    struct Case {
        StubResponse reply;
        std::string error;
    };
    // The detail is error.message if the body has one, otherwise the raw body. 599 has no standard
    // reason phrase and gets a placeholder. A content that is not a string, such as 7, counts as
    // missing.
    const Case cases[] = {
        {{401, R"({"error":{"message":"bad key"}})"}, "润色失败 [401 Unauthorized]: bad key"},
        {{500, html}, "润色失败 [500 Internal Server Error]: " + html},
        {{599, "x"}, "润色失败 [599 <unknown status code>]: x"},
        {{200, R"({"choices":[]})"}, R"(响应缺少 content 字段: {"choices":[]})"},
        {{200, R"({"choices":[{"message":{"content":7}}]})"}, R"(响应缺少 content 字段: {"choices":[{"message":{"content":7}}]})"},
    };
    for (const auto& c : cases) {
        // Exactly one reply is queued for each call. A second request would get the default
        // success, so a silent retry would show up as "ok".
        replies = {c.reply};
        auto out = polish_text(*db, "x");
        EXPECT_EQ(out ? "ok" : out.error().display(), c.error);
    }
    replies = {{200, "not json"}};
    auto out = polish_text(*db, "x");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().display().starts_with("响应非 JSON: ")) << out.error().display();
    // Only the two ends are fixed; the parser's own message stands between them.
    EXPECT_TRUE(out.error().display().ends_with(" (raw: not json)"));
}

}  // namespace
}  // namespace tarnlex::voice

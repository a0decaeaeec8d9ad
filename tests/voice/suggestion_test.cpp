// Prompt suggestions: redaction rule by rule, the context cut, the count clamp and the reading
// of the model's answer, against a loopback chat stub.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/json_utils.h"
#include "core/text.h"
#include "support/http_stub.h"
#include "voice/fixture.h"
#include "voice/pattern.h"
#include "voice/suggestion.h"

namespace tarnlex::voice {
namespace {

using testing::VoiceDb;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(Redaction, EachRuleMasksItsShape) {
    struct Case {
        std::string text, masked;
    };
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_-x";
    const Case cases[] = {
        {"k:\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nend", "k:\n[已脱敏:私钥]\nend"},
        {"key sk-abcdefghijklmnop123 ok", "key [已脱敏:密钥] ok"},
        {"sk-short", "sk-short"},
        {"t=ghp_abcdefghijklmnopqrstuvwxyz", "t=[已脱敏:密钥]"},
        {"gho_ABCDEFGHIJKLMNOPQRST1", "[已脱敏:密钥]"},
        {"glpat-abcdefghij_klmnop", "[已脱敏:密钥]"},
        {"AKIAABCDEFGHIJKLMNOP!", "[已脱敏:密钥]!"},
        {"AIza" + repeat("a", 35) + "Z", "[已脱敏:密钥]Z"},
        {"xoxb-1234567890-abc", "[已脱敏:密钥]"},
        {"jwt " + jwt, "jwt [已脱敏:JWT]"},
        {"Authorization: Bearer abc.def-123", "Authorization: Bearer [已脱敏:凭据]"},
        {"authorization:basic dXNlcjpwYXNz", "authorization:basic [已脱敏:凭据]"},
        {"password: hunter2 next", "password: [已脱敏] next"},
        {"API_KEY=\"abc123\"", "API_KEY=[已脱敏]\""},
        {"client-secret = 'zzz'", "client-secret = [已脱敏]'"},
        {"postgres://admin:pa55@db.local/x", "postgres://admin:[已脱敏]@db.local/x"},
        {"mail me at a.b+c@example.com now", "mail me at [已脱敏:邮箱] now"},
        {"手机13812345678号", "手机[已脱敏:手机]号"},
        {"id 11010519491231002X.", "id [已脱敏:身份证]."},
        {"12345678901234567890123", "12345678901234567890123"},
        {"13812345678,13912345678", "[已脱敏:手机],13912345678"},
        {"host 192.168.1.20:80", "host [已脱敏:IP]:80"},
        {"\xFF password: x 13812345678", "\uFFFD password: [已脱敏] [已脱敏:手机]"},  // a stray byte masks no less
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.text), c.masked) << c.text;
}

// The number rules against their first-written form `(^|\D)N(\D|$)` over generated texts of
// digits (ASCII and other scripts'), dots, X and CJK: the same masks on either kind of text.
TEST(Redaction, NumberRulesMaskAsTheirPlainForm) {
    const Pattern plain[] = {
        Pattern("(^|\\D)(\\d{17}[\\dXx])(\\D|$)"),
        Pattern("(^|\\D)(1[3-9]\\d{9})(\\D|$)"),
        Pattern("(^|\\D)(\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3})(\\D|$)"),
    };
    const std::string_view masks[] = {"${1}[已脱敏:身份证]${3}", "${1}[已脱敏:手机]${3}", "${1}[已脱敏:IP]${3}"};
    // Texts are runs of pieces: number shapes, digit runs of any length and single characters
    // between them, so numbers meet end to end, one character apart, and inside longer runs.
    const std::string_view singles[] = {".", ".", "X", "x", " ", "中", "\n", "\uFF11", "\u0663"};  // fullwidth 1, Arabic-Indic 3
    std::mt19937 random(78);
    auto number = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
    auto digits = [&](int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += static_cast<char>('0' + number(0, 9));
        return out;
    };
    std::map<std::string_view, int> masked;
    for (int i = 0; i < 4000; ++i) {
        const bool other_scripts = i % 2 == 1;
        std::string text;
        for (int pieces = number(1, 6); pieces > 0; --pieces) {
            switch (number(0, 5)) {
                case 0: text += "1" + std::to_string(number(3, 9)) + digits(9); break;
                case 1: text += digits(17) + (number(0, 1) ? "X" : digits(1)); break;
                case 2: text += digits(number(1, 3)) + "." + digits(number(1, 4)) + "." + digits(number(1, 3)) + "." + digits(number(1, 4)); break;
                case 3: text += digits(number(1, 20)); break;
                default: break;
            }
            if (number(0, 3) > 0) text += singles[number(0, other_scripts ? 8 : 6)];
        }
        std::string expected = text;
        for (std::size_t r = 0; r < std::size(plain); ++r) expected = plain[r].replace_all(expected, masks[r]);
        ASSERT_EQ(redact(text), expected) << text;
        for (auto mask : {"身份证", "手机", "IP"}) masked[mask] += expected.find(mask) != std::string::npos;
    }
    for (const auto& [mask, texts] : masked) EXPECT_GT(texts, 20) << mask;  // every rule had work to do
}

TEST(SuggestionText, ContextCutCountAndPrompt) {
    const std::string exact = repeat("字", 8000);
    EXPECT_EQ(cut_context(exact), exact);
    EXPECT_EQ(cut_context("头" + exact), exact);
    EXPECT_EQ(core::utf8_length(cut_context(repeat("ab字", 5000))), 8000u);
    EXPECT_EQ(clamp_suggestion_count(0), 1u);
    EXPECT_EQ(clamp_suggestion_count(4), 4u);
    EXPECT_EQ(clamp_suggestion_count(10), 6u);
    auto prompt = suggestion_prompt(4, "  简短 ");
    EXPECT_NE(prompt.find("请站在用户的角度，推荐 4 条「用户下一步最可能想发给 AI 的提示词」。"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("多余文字\n\n用户额外偏好（请遵守）：\n简短"));
    EXPECT_TRUE(suggestion_prompt(1, " ").ends_with("多余文字"));
}

TEST(SuggestionText, ReadingTheAnswer) {
    struct Case {
        std::string answer;
        unsigned count;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"```json\n[\"跑一下测试\",\"提交代码\"]\n```", 6, {"跑一下测试", "提交代码"}},
        {"建议如下：[\"跑一下测试\", \"x\", \"看日志\"] 完毕", 6, {"跑一下测试", "看日志"}},
        {"1. 跑一下测试\n2) 提交代码\r\n• 检查副作用", 6, {"跑一下测试", "提交代码", "检查副作用"}},
        {"[1, \"跑测试\", null, \"提交\"]", 6, {"跑测试", "提交"}},
        {"[\"a\", \"b\"]", 6, {"[\"a\", \"b\"]"}},
        {"[\"同一条\",\"同一条\",\"同一条\",\"同一条\",\"同一条\"]", 6, {"同一条", "同一条", "同一条", "同一条", "同一条"}},
        {"[\"一一\",\"二二\",\"三三\"]", 1, {"一一"}},
        {"“带引号的建议”,", 6, {"带引号的建议"}},
        {"", 3, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_suggestions(c.answer, c.count), c.want) << c.answer;
}

class Suggestions : public VoiceDb {
protected:
    std::string answer = R"(["跑一下测试","提交代码","检查副作用","补文档","看日志","加用例","再来一条"])";
    HttpStub stub{[this](const StubRequest&) { return StubResponse{200, testing::chat_answer("  " + answer + "\n")}; }};
    void configure(std::uint8_t count = 3, bool enabled = true, const std::string& key = "k") {
        ASSERT_TRUE(save_suggestion_config(*db, {enabled, stub.base_url() + "/", key, "m-2", count, ""}));
    }
    nlohmann::json last_body() { return core::parse_json(stub.requests().back().body); }
};

TEST_F(Suggestions, SettingsClampOnSaveAndParseOnLoad) {
    EXPECT_EQ(core::dump_json(to_json(*load_suggestion_config(*db))),
              R"({"enabled":false,"baseUrl":"https://api.deepseek.com","apiKey":"","model":"deepseek-chat","count":3,"extraInstructions":""})");
    const std::pair<std::uint8_t, std::string> saved[] = {{0, "1"}, {9, "6"}, {3, "3"}};
    for (const auto& [count, text] : saved) {
        configure(count);
        EXPECT_EQ(*database::get_setting(*db, db->main(), "suggestion.count"), text);
    }
    for (auto [text, count] : std::initializer_list<std::pair<const char*, int>>{{"+5", 5}, {" 5", 3}, {"256", 3}, {"200", 200}}) {
        set("suggestion.count", text);
        EXPECT_EQ(load_suggestion_config(*db)->count, count) << text;
    }
    EXPECT_FALSE(suggestion_config_from_json(nlohmann::json::parse(
        R"({"enabled":true,"baseUrl":"b","apiKey":"k","model":"m","count":300,"extraInstructions":""})")));
}

TEST_F(Suggestions, RefusalsAndBlankContext) {
    EXPECT_EQ(generate_suggestions(*db, "").error().display(), "参数无效: 下一步建议未启用");
    configure(3, true, "  ");
    EXPECT_EQ(generate_suggestions(*db, "x").error().display(), "参数无效: 下一步建议 API Key 未配置");
    configure();
    auto none = generate_suggestions(*db, " \n\t ");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Suggestions, RequestCarriesTheRedactedCutContext) {
    configure();
    set("suggestion.count", "10");
    const std::string context = "头" + repeat("字", 7990) + " token=abc123 ";
    auto got = generate_suggestions(*db, context);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->size(), 6u);
    auto body = last_body();
    EXPECT_EQ(body["temperature"], 0.7);
    EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("推荐 6 条"), std::string::npos);
    const std::string user = body["messages"][1]["content"];
    EXPECT_FALSE(user.starts_with("头"));
    EXPECT_TRUE(user.ends_with(" token=[已脱敏] ")) << user.substr(user.size() - 40);
    set("suggestion.count", "0");
    got = generate_suggestions(*db, "ctx");
    EXPECT_EQ(*got, std::vector<std::string>{"跑一下测试"});
    EXPECT_NE(last_body()["messages"][0]["content"].get<std::string>().find("推荐 1 条"), std::string::npos);
}

TEST_F(Suggestions, FailedStatusUsesItsOwnLabel) {
    HttpStub failing([](const StubRequest&) { return StubResponse{429, R"({"error":{"message":"slow down"}})"}; });
    ASSERT_TRUE(save_suggestion_config(*db, {true, failing.base_url(), "k", "m", 3, ""}));
    EXPECT_EQ(generate_suggestions(*db, "ctx").error().display(), "生成建议失败 [429 Too Many Requests]: slow down");
    EXPECT_EQ(test_suggestion_connection({false, failing.base_url(), "k", "m", 0, ""}).error().display(),
              "生成建议失败 [429 Too Many Requests]: slow down");
}

}  // namespace
}  // namespace tarnlex::voice

// Speech recognition: the stored settings, the request the recogniser sends, and the texts of its
// failures, against a loopback stub.
#include <gtest/gtest.h>

#include <future>

#include "core/json_utils.h"
#include "core/child_process.h"
#include "core/strict_base64.h"
#include "core/files.h"
#include "support/http_stub.h"
#include "voice/asr.h"
#include "voice/fixture.h"

namespace tarnlex::voice {
namespace {

using testing::VoiceDb;
using tarnlex::testing::HttpStub;
using tarnlex::testing::StubRequest;
using tarnlex::testing::StubResponse;

// Exercises speech recognition end to end: settings go into a migrated database, transcribe and
// test_connection read them, and a loopback HTTP stub answers in place of the service while
// recording the requests. The fixture's two helpers store the base URLs and the key, so a test
// that expects an answer calls both before transcribing. The two base URLs carry different path
// prefixes, which lets a recorded target reveal the region that was used. Failures are compared by
// their display texts, and the last test sends synthesised speech along the same path.
class Asr : public VoiceDb {
protected:
    // One URL ends in a slash and the other does not, yet the expected targets hold a single slash
    // at the join: "/cn" and "/intl/" give "/cn/compatible-mode/..." and
    // "/intl/compatible-mode/...".
    void point_at(const HttpStub& stub) {
        set("asr.mainlandBaseUrl", stub.base_url() + "/cn");
        set("asr.internationalBaseUrl", stub.base_url() + "/intl/");
    }
    // A failed store is reported by the ASSERT inside set, but that only leaves set itself; the
    // calling test carries on.
    void keyed(const std::string& key = "k-1") {
        set("asr.apiKey", key);
    }
};

TEST_F(Asr, SettingsReadWithTheirRules) {
    auto fresh = load_config(*db);
    ASSERT_TRUE(fresh);
    // Comparing the dumped text pins the order of the members as well as the default values.
    EXPECT_EQ(core::dump_json(to_json(*fresh)),
              R"({"enabled":true,"provider":"dashscope","apiKey":"","model":"qwen3-asr-flash","region":"beijing","micDeviceId":""})");
    struct Case {
        std::string key, value;
        std::string want;  // the record after storing it
    };
    // The rows build on each other, so their order matters: "TRUE" reads as false in the first row
    // and stays false in the later records, and the region "Singapore" is still there in the
    // microphone row. An empty model reads back as the default one.
    const Case cases[] = {
        {"asr.enabled", "TRUE", R"({"enabled":false,"provider":"dashscope","apiKey":"","model":"qwen3-asr-flash","region":"beijing","micDeviceId":""})"},
        {"asr.model", "", R"({"enabled":false,"provider":"dashscope","apiKey":"","model":"qwen3-asr-flash","region":"beijing","micDeviceId":""})"},
        {"asr.apiKey", "", R"({"enabled":false,"provider":"dashscope","apiKey":"","model":"qwen3-asr-flash","region":"beijing","micDeviceId":""})"},
        {"asr.region", "Singapore", R"({"enabled":false,"provider":"dashscope","apiKey":"","model":"qwen3-asr-flash","region":"Singapore","micDeviceId":""})"},
        {"asr.micDeviceId", "mic-7", R"({"enabled":false,"provider":"dashscope","apiKey":"","model":"qwen3-asr-flash","region":"Singapore","micDeviceId":"mic-7"})"},
    };
    for (const auto& c : cases) {
        set(c.key, c.value);
        auto got = load_config(*db);
        ASSERT_TRUE(got);
        EXPECT_EQ(core::dump_json(to_json(*got)), c.want) << c.key << "=" << c.value;
    }
    // The saved key is sealed at rest and read back plain.
    AsrConfig saved{false, "dashscope", "sk-secret-1", "m", "singapore", ""};
    ASSERT_TRUE(save_config(*db, saved));
    auto raw = database::get_setting_raw(db->main(), "asr.apiKey");
    // Two layers are tested: the read itself succeeded, and the setting exists.
    ASSERT_TRUE(raw && *raw);
    EXPECT_TRUE((*raw)->starts_with("enc:v1:"));
    EXPECT_EQ(load_config(*db)->api_key, "sk-secret-1");
}

// Only micDeviceId may be missing, and it then becomes empty; an unknown key such as x is ignored.
// Leaving out region alone is enough to refuse the record.
TEST_F(Asr, RecordDecodingNeedsFiveKeys) {
    auto ok = asr_config_from_json(nlohmann::json::parse(R"({"enabled":true,"provider":"p","apiKey":"k","model":"m","region":"r","x":1})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->mic_device_id, "");
    EXPECT_FALSE(asr_config_from_json(nlohmann::json::parse(R"({"enabled":true,"provider":"p","apiKey":"k","model":"m"})")));
}

TEST_F(Asr, RequestBodyRegionAndLanguage) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, testing::chat_answer(" 你好 ")}; });
    point_at(stub);
    keyed(" key with spaces");
    struct Case {
        std::optional<std::string> language;
        std::string region;
        std::string options;
        std::string path;
    };
    // An absent language, "auto" and "" all leave the language out of the options, and "zh" is
    // passed on. The region is matched exactly: "singapore" goes to the international URL, while
    // "Singapore" ends up at the mainland one.
    const Case cases[] = {
        {std::nullopt, "beijing", R"({"enable_itn":false})", "/cn/compatible-mode/v1/chat/completions"},
        {"auto", "singapore", R"({"enable_itn":false})", "/intl/compatible-mode/v1/chat/completions"},
        {"", "Singapore", R"({"enable_itn":false})", "/cn/compatible-mode/v1/chat/completions"},
        {"zh", "beijing", R"({"enable_itn":false,"language":"zh"})", "/cn/compatible-mode/v1/chat/completions"},
    };
    for (const auto& c : cases) {
        set("asr.region", c.region);
        auto text = transcribe(*db, "QUJD", "audio/webm", c.language);
        ASSERT_TRUE(text) << text.error().display();
        EXPECT_EQ(*text, " 你好 ");  // returned untrimmed
        // One stub serves all the rows and its list keeps growing, so the request of this row is
        // the last one.
        const auto sent = stub.requests().back();
        EXPECT_EQ(sent.target, c.path);
        EXPECT_EQ(sent.headers.at("authorization"), "Bearer  key with spaces");  // the key as stored, its leading space kept
        // The parsed body is not const, so a missing member reads as null and fails its
        // comparison; on a const json the same access would be undefined.
        auto body = core::parse_json(sent.body);
        EXPECT_EQ(core::dump_json(body["extra_body"]["asr_options"]), c.options);
        // The options must sit inside extra_body and must not be repeated at the top level.
        EXPECT_FALSE(body.contains("asr_options"));
        EXPECT_EQ(body["messages"][0]["content"][0]["input_audio"]["data"], "data:audio/webm;base64,QUJD");
        EXPECT_EQ(body["stream"], false);
    }
}

// The whole body as DashScope receives it: nested members, and the language only when one is chosen.
TEST(AsrBody, BytesAsSent) {
    // The body is built without a database or a stub. A text comparison also fixes the member
    // order, which the lookups by key in the previous test cannot see.
    EXPECT_EQ(core::dump_json(transcription_body("qwen3-asr-flash", "QUJD", "audio/webm", "zh")),
              R"({"model":"qwen3-asr-flash","messages":[{"role":"user","content":[{"type":"input_audio",)"
              R"("input_audio":{"data":"data:audio/webm;base64,QUJD"}}]}],"stream":false,)"
              R"("extra_body":{"asr_options":{"enable_itn":false,"language":"zh"}}})");
}

TEST_F(Asr, RefusalsBeforeAnyRequest) {
    HttpStub stub([](const StubRequest&) { return StubResponse{200, testing::chat_answer("x")}; });
    point_at(stub);
    keyed("   ");
    EXPECT_EQ(transcribe(*db, "QQ==", "audio/wav", std::nullopt).error().display(), "参数无效: ASR API Key 未配置");
    // The blank key is in the record handed to the call, and the refusal is worded differently
    // from the one for a stored blank key.
    AsrConfig edited{true, "dashscope", "   ", "m", "beijing", ""};
    EXPECT_EQ(test_connection(*db, edited).error().display(), "参数无效: API Key 不能为空");
    // With a usable key stored, the next refusal can only come from the provider.
    keyed("k");
    set("asr.provider", "whisper");
    EXPECT_EQ(transcribe(*db, "QQ==", "audio/wav", std::nullopt).error().display(), "参数无效: 不支持的 ASR 服务商: whisper");
    set("asr.enabled", "false");
    // The provider is still "whisper" here, so getting this text shows that the switch is checked
    // before the provider.
    EXPECT_EQ(transcribe(*db, "QQ==", "audio/wav", std::nullopt).error().display(), "参数无效: ASR 未启用");
    // The same stub stood behind all four calls, so an empty list proves that none of them sent it
    // anything.
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Asr, FailureTexts) {
    struct Case {
        int status;
        std::string body;
        // When empty, the transcription must succeed with "a", the content of the first choice.
        std::string transcribe_error;
        std::string test_error;  // empty: the test succeeds
    };
    const std::string bad_key = R"({"error":{"message":"bad key","code":"InvalidApiKey"}})";
    // The quoted detail is error.message when the body has one, otherwise the body itself, as with
    // "denied" and "{}". The two calls differ in two places: an empty 500 body is quoted as
    // nothing by transcribe but as "HTTP 500" by the connection test, and an empty choices list
    // fails only the transcription.
    const Case cases[] = {
        {400, bad_key, "参数无效: 请求参数错误（HTTP 400）: bad key", "参数无效: 请求参数错误（HTTP 400）: bad key"},
        {401, bad_key, "参数无效: API Key 无效或权限不足（HTTP 401）: bad key", "参数无效: API Key 无效或权限不足（HTTP 401）: bad key"},
        {401, "denied", "参数无效: API Key 无效或权限不足（HTTP 401）: denied", "参数无效: API Key 无效或权限不足（HTTP 401）: denied"},
        {403, "{}", "参数无效: API Key 无效或权限不足（HTTP 403）: {}", "参数无效: API Key 无效或权限不足（HTTP 403）: {}"},
        {429, bad_key, "请求过于频繁（HTTP 429）: bad key", "请求过于频繁（HTTP 429）: bad key"},
        {500, "", "DashScope 错误（HTTP 500）: ", "DashScope 错误（HTTP 500）: HTTP 500"},
        {200, R"({"choices":[]})", "DashScope 未返回任何 choice", ""},
        {200, R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", "", ""},
    };
    for (const auto& c : cases) {
        // The handler refers to the current row and the stub lives for one iteration, so the new
        // address has to be stored each time round.
        HttpStub stub([&](const StubRequest&) { return StubResponse{c.status, c.body}; });
        point_at(stub);
        keyed();
        auto text = transcribe(*db, "QQ==", "audio/wav", std::nullopt);
        // The "?" stands in for a failure, so an unexpected error shows up as a mismatch and no
        // missing value is read.
        if (c.transcribe_error.empty()) EXPECT_EQ(text.value_or("?"), "a");
        else EXPECT_EQ(text ? "ok" : text.error().display(), c.transcribe_error) << c.status << " " << c.body;
        // This call must follow the transcription, because the checks below take the last recorded
        // request to be its GET. The record is switched off, and the call goes out all the same.
        auto tested = test_connection(*db, AsrConfig{false, "dashscope", "k", "m", "beijing", ""});
        EXPECT_EQ(tested ? "" : tested.error().display(), c.test_error) << c.status << " " << c.body;
        EXPECT_EQ(stub.requests().back().method, "GET");
        EXPECT_EQ(stub.requests().back().target, "/cn/compatible-mode/v1/models");
    }
    // A null content quotes the whole body.
    const std::string null_content = R"({"choices":[{"message":{"content":null}}]})";
    HttpStub stub([&](const StubRequest&) { return StubResponse{200, null_content}; });
    point_at(stub);
    // The key stored during the loop is still in the database; only the stub's address had to be
    // replaced.
    auto text = transcribe(*db, "QQ==", "audio/wav", std::nullopt);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().display().starts_with("解析 DashScope 响应失败: ")) << text.error().display();
    EXPECT_TRUE(text.error().display().ends_with(" | 原始: " + null_content));
}

TEST_F(Asr, TimeOutsAreNetworkErrors) {
    // A stub that never answers within the injected time-out.
    std::promise<void> release;
    // A shared_future can be copied, so the handler keeps its own copy; a plain future can only be
    // moved.
    std::shared_future<void> released = release.get_future().share();
    HttpStub stub([released](const StubRequest&) {
        released.wait();
        return StubResponse{200, testing::chat_answer("late")};
    });
    point_at(stub);
    keyed();
    auto text = transcribe(*db, "QQ==", "audio/wav", std::nullopt, {.transcribe = std::chrono::milliseconds(200)});
    // The handler must be released before any ASSERT can leave the test. Locals are destroyed in
    // reverse order, so the stub goes before the promise, and a handler still waiting would have
    // nothing to wake it.
    release.set_value();
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().display().starts_with("网络请求错误: ")) << text.error().display();
}

// Real speech: espeak-ng speaks, sox makes it 16 kHz mono WAV, and the stub receives exactly its data URL.
TEST_F(Asr, SpokenWavReachesTheServiceAsItsDataUrl) {
    // getenv returns null when PATH is not set, hence the fallback to an empty string in the two
    // lookups.
    const char* path = std::getenv("PATH");
    if (!core::find_in_path("espeak-ng", path ? path : "") || !core::find_in_path("sox", path ? path : ""))
        GTEST_SKIP() << "espeak-ng or sox is not installed";
    auto raw = dir / "raw.wav";
    auto wav = dir / "speech.wav";
    core::Command speak = core::hidden_command("espeak-ng");
    speak.args = {"-w", raw.string(), "hello tarnlex"};
    auto spoken = core::run_hidden(speak, std::chrono::seconds(60));
    ASSERT_TRUE(spoken && spoken->success());
    core::Command convert = core::hidden_command("sox");
    convert.args = {raw.string(), "-r", "16000", "-c", "1", wav.string()};
    auto converted = core::run_hidden(convert, std::chrono::seconds(60));
    ASSERT_TRUE(converted && converted->success());
    auto bytes = core::read_file(wav);
    ASSERT_TRUE(bytes);
    // A plain WAV header takes 44 bytes, so this size rules out a file with a header and no sound.
    ASSERT_GT(bytes->size(), 1000u);
    // The encoder takes unsigned bytes. The span only borrows the data, so bytes has to stay alive
    // during the call.
    const std::string b64 = core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));

    HttpStub stub([](const StubRequest&) { return StubResponse{200, testing::chat_answer("hello tarnlex")}; });
    point_at(stub);
    keyed();
    auto text = transcribe(*db, b64, "audio/wav", "en");
    ASSERT_TRUE(text) << text.error().display();
    // The stub's answer is fixed, so this shows that the reply is handed back, not that the speech
    // was understood. The data URL below is the proof that the sound arrived.
    EXPECT_EQ(*text, "hello tarnlex");
    auto body = core::parse_json(stub.requests().back().body);
    EXPECT_EQ(body["messages"][0]["content"][0]["input_audio"]["data"], "data:audio/wav;base64," + b64);
}

}  // namespace
}  // namespace tarnlex::voice

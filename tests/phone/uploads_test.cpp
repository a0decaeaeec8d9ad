// Phone uploads: the 12 MiB limit through the real gateway, strict base64, safe names inside the
// day folder, distinct names within one second, the event, and the clean-up by modification time.
// Speech: a clip handed to the desktop's recogniser (a loopback stand-in for the service).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "core/files.h"
#include "core/strict_base64.h"
#include "phone/fixture.h"
#include "phone/limits.h"
#include "phone/uploads.h"
#include "database/settings.h"
#include "secrets/local_crypto.h"
#include "secrets/startup_sealing.h"
#include "support/db_probe.h"
#include "support/http_stub.h"

using namespace tarnlex;
using namespace tarnlex::phone;
using namespace tarnlex::phone_test;
namespace fs = std::filesystem;

namespace {

// A gateway with its data folder inside the test's temporary directory, so that stored_files() can
// count whatever an upload leaves behind. The folder is set before start().
struct UploadGateway : Gateway {
    UploadGateway() {
        state.services.data_dir = dir / "data";
        start(std::nullopt, std::string("legacy"));
    }
    // Sends all three fields each time. Tests that need a field absent or of another type write
    // the body themselves.
    Reply upload(const std::string& name, const std::string& content_base64, const std::string& mime = "image/jpeg") {
        return phone("POST", "/upload", nlohmann::json{{"filename", name}, {"mime", mime}, {"content_base64", content_base64}}.dump());
    }
    std::size_t stored_files() {
        std::size_t n = 0;
        std::error_code ec;
        // Given an error_code, the iterator becomes the end iterator when the folder does not
        // exist, so the count is 0 before the first upload instead of an exception. The whole data
        // folder is walked, so a file stored in the wrong place is counted too.
        for (auto it = fs::recursive_directory_iterator(dir / "data", ec); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) ++n;
        return n;
    }
};

// Encodes n equal bytes, for content where only the size matters. b64(3) is "eHh4".
std::string b64(std::size_t n, char fill = 'x') {
    const std::string bytes(n, fill);
    return core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(PhoneUploads, SafeNames) {
    struct Case {
        std::string in, out;
    };
    const std::string long_stem(300, 'a');
    // Replacement goes by character, not byte: two Chinese characters and a space give three
    // underscores. Outer spaces are trimmed first, and a name with nothing but underscores left
    // becomes "file". Dots may stay because the slashes are gone, which leaves a single path
    // component. A long name is cut in its stem so that the extension survives: 234 + 5 = 239
    // bytes.
    for (const Case& c : std::vector<Case>{{"照片 1.jpg", "___1.jpg"},
                                           {"   ", "file"},
                                           {"___", "file"},
                                           {"_a_", "_a_"},
                                           {"../../notes.txt", ".._.._notes.txt"},
                                           {"a\\b/c", "a_b_c"},
                                           {" 😀.png ", "_.png"},
                                           {long_stem + ".jpeg", std::string(239 - 5, 'a') + ".jpeg"},
                                           {long_stem, std::string(239, 'a')}})
        EXPECT_EQ(safe_upload_name(c.in), c.out) << c.in;
}

TEST(PhoneUploads, StoresTheFileAndTellsTheDesktop) {
    UploadGateway g;
    // Exactly the limit, 12 × 1024 × 1024 = 12582912 bytes, must pass. One byte more is refused in
    // RefusalsStoreNothing.
    auto r = g.upload("照片 1.jpg", b64(limits::kUploadMaxBytes));
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    auto body = nlohmann::ordered_json::parse(r.body);
    const std::string stored = body["filename"];
    // The stored name is six digits, eight hex digits and then the safe name. That prefix with its
    // two dashes takes 16 bytes.
    EXPECT_TRUE(std::regex_match(stored, std::regex("[0-9]{6}-[0-9a-f]{8}-___1\\.jpg"))) << stored;
    const fs::path path = body["path"].get<std::string>();
    EXPECT_EQ(path.filename(), stored);
    // Two levels up, because each upload lies in a day folder of eight digits below
    // mobile-uploads.
    EXPECT_EQ(path.parent_path().parent_path(), g.dir / "data" / "mobile-uploads");
    EXPECT_TRUE(std::regex_match(path.parent_path().filename().string(), std::regex("[0-9]{8}")));
    EXPECT_EQ(body["size"], limits::kUploadMaxBytes);
    EXPECT_EQ(fs::file_size(path), limits::kUploadMaxBytes);
    EXPECT_EQ(g.last_audit(), "upload|ok|" + stored + "|12582912 bytes · image/jpeg");
    auto events = g.events("mobile-attachment-received");
    ASSERT_EQ(events.size(), 1u);
    // The event carries the name as the phone sent it next to the stored one, so the desktop can
    // show the original.
    EXPECT_EQ(events[0].payload["original"], "照片 1.jpg");
    EXPECT_EQ(events[0].payload["filename"], stored);
    EXPECT_EQ(events[0].payload["size"], limits::kUploadMaxBytes);
    // Date and time with a numeric offset. The fraction may be absent or have 3, 6 or 9 digits, so
    // the pattern allows all four forms.
    EXPECT_TRUE(std::regex_match(events[0].payload["timestamp"].get<std::string>(),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?[+-]\\d\\d:\\d\\d")));

    // The same name twice at once: two files.
    auto a = g.upload("same.txt", b64(3), ""), b = g.upload("same.txt", b64(3), "");
    ASSERT_EQ(a.status, 200);
    ASSERT_EQ(b.status, 200);
    // The time digits can be the same for both, so the hex digits have to tell them apart.
    // Otherwise the second file would take the place of the first.
    EXPECT_NE(a.json()["filename"], b.json()["filename"]);
    EXPECT_EQ(g.stored_files(), 3u);
    // With an empty mime the detail ends right after the separator. The tail is 11 bytes long
    // because "·" takes two bytes in UTF-8.
    EXPECT_EQ(g.last_audit().substr(g.last_audit().size() - 11), "3 bytes · ");

    // A name far past the file system's limit is cut to fit, with its stored prefix.
    auto long_name = g.upload(std::string(600, 'n') + ".png", b64(3));
    ASSERT_EQ(long_name.status, 200) << long_name.body;
    // The 16-byte prefix and the 239 bytes that safe_upload_name() keeps make 255 together. A
    // change to the prefix's length has to change that cut as well.
    EXPECT_EQ(long_name.json()["filename"].get<std::string>().size(), limits::kNameMaxBytes);
    EXPECT_EQ(g.stored_files(), 4u);
}

TEST(PhoneUploads, RefusalsStoreNothing) {
    UploadGateway g;
    struct Case {
        nlohmann::json body;
        int status;
        std::string error;
    };
    // The first case is one byte over the file limit. "eHh4eA" lacks its "==" padding and the next
    // has a space inside, both of which strict decoding rejects. In the last case name and content
    // are both bad, and the complaint about the name shows that it is checked before decoding.
    for (const Case& c : std::vector<Case>{
             {{{"filename", "a"}, {"mime", ""}, {"content_base64", b64(limits::kUploadMaxBytes + 1)}}, 413, "文件超过 12 MB 上限"},
             {{{"filename", "a"}, {"mime", ""}, {"content_base64", "eHh4eA"}}, 400, "base64 解码失败: "},
             {{{"filename", "a"}, {"mime", ""}, {"content_base64", "eH h4eA=="}}, 400, "base64 解码失败: "},
             {{{"filename", "a"}, {"mime", ""}, {"content_base64", ""}}, 400, "content_base64 不能为空"},
             {{{"filename", ""}, {"mime", ""}, {"content_base64", "!!"}}, 400, "filename 不能为空"},
         }) {
        auto r = g.phone("POST", "/upload", c.body.dump());
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
        // Only the start is compared, because the decoder's own message follows the colon.
        EXPECT_TRUE(r.json()["error"].get<std::string>().starts_with(c.error)) << r.body.substr(0, 200);
    }
    // A missing field is refused while the body is being read, with 422 and plain text in place of
    // the JSON error object. An empty mime, by contrast, is accepted.
    auto missing = g.phone("POST", "/upload", R"({"filename":"a","content_base64":"eHh4"})");
    EXPECT_EQ(missing.status, 422);
    EXPECT_EQ(missing.body, "Failed to deserialize the JSON body into the target type: missing field `mime`");
    // Past the route's limit the body is refused before the handler.
    auto huge = g.phone("POST", "/upload", std::string(limits::kUploadBodyBytes + 1, ' '));
    // The body is only spaces, so its size alone leads to 413 and not a complaint about the JSON.
    EXPECT_EQ(huge.status, 413);
    // Checked once, after all the refusals: none of them left a file, an audit row or an event.
    EXPECT_EQ(g.stored_files(), 0u);
    EXPECT_EQ(g.scalar("SELECT COUNT(*) FROM remote_audit_log"), "0");
    EXPECT_TRUE(g.events("mobile-attachment-received").empty());
}

TEST(PhoneUploads, BodySpellings) {
    UploadGateway g;
    // 0xFF 0xFF 0xFE 0x00 is "///+AA==": every "/" may be written "\/" in JSON.
    const std::string bytes("\xFF\xFF\xFE\x00", 4);
    struct Case {
        std::string body;
        int status;
        std::string answer;  // the stored name's end, or the refusal's text
    };
    // Accepted are fields in any order, escaped characters, unknown fields of any type and spaces
    // around the object. A repeated field is refused even when it is unknown, like "x". Wrong
    // types give 422, while text that is not valid JSON gives 400: trailing characters, the byte
    // 0xFF, or 1e999, which is too large for a double even in a field nobody reads.
    const std::vector<Case> cases{
        {R"({"content_base64":"///+AA==","mime":"m","filename":"a.bin"})", 200, "-a.bin"},
        {R"({"filename":"b.bin","mime":"m","content_base64":"\/\/\/+AA=="})", 200, "-b.bin"},
        {R"({"filename":"\u7167.bin","mime":"m","content_base64":"///+AA=="})", 200, "-_.bin"},
        {R"({"x":1.5,"y":[1,{"a":2}],"z":null,"w":{"k":"v"},"filename":"c.bin","mime":"m","content_base64":"///+AA=="})", 200,
         "-c.bin"},
        {R"( {"filename":"d.bin", "mime":"m", "content_base64":"///+AA==", "x":"y"} )", 200, "-d.bin"},
        {R"({"x":1,"x":2,"filename":"a","mime":"m","content_base64":"///+AA=="})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `x`"},
        {R"({"filename":"a","filename":"b","mime":"m","content_base64":"///+AA=="})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `filename`"},
        {R"({"filename":5,"mime":"m","content_base64":"///+AA=="})", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: number, expected a string for `filename`"},
        {R"({"filename":"a","mime":"m","content_base64":null})", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: null, expected a string for `content_base64`"},
        {R"({"filename":"a","mime":["m"],"content_base64":"///+AA=="})", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: array, expected a string for `mime`"},
        {R"(["a"])", 422, "Failed to deserialize the JSON body into the target type: invalid type: expected a map"},
        {R"({"filename":"a","mime":"m","content_base64":"///+AA=="} x)", 400, "Failed to parse the request body as JSON: "},
        {"{\"filename\":\"a\",\"mime\":\"\xFF\",\"content_base64\":\"///+AA==\"}", 400, "Failed to parse the request body as JSON: "},
        {R"({"filename":"a","mime":"m","content_base64":"///+AA==","n":1e999})", 400, "Failed to parse the request body as JSON: "},
    };
    // Counts the accepted cases, so that the number of files on disk can show that the refused
    // ones stored nothing.
    std::size_t stored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = g.phone("POST", "/upload", c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) {
            // A parser's message follows the texts that end in ": ".
            EXPECT_EQ(c.answer.ends_with(": ") ? r.body.substr(0, c.answer.size()) : r.body, c.answer);
            continue;
        }
        ++stored;
        const std::string name = r.json()["filename"];
        EXPECT_TRUE(name.ends_with(c.answer)) << name;
        EXPECT_EQ(r.json()["size"], 4);
        // Reads the file back from the path in the answer. The expected string was built with an
        // explicit length of 4 because it ends in a zero byte.
        EXPECT_EQ(*core::read_file(r.json()["path"].get<std::string>()), bytes);
    }
    EXPECT_EQ(g.stored_files(), stored);
    // Uses call() with only the bearer header, so the body has no content type. Valid JSON is
    // still refused with 415.
    auto untyped = g.call("POST", "/api/v1/upload", bearer("legacy"), R"({"filename":"a","mime":"m","content_base64":"///+AA=="})");
    EXPECT_EQ(untyped.status, 415);
    EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(g.stored_files(), stored);
}

TEST(PhoneUploads, CleanupByModificationTime) {
    tarnlex::testing::TempDir dir;
    const fs::path root = dir / "mobile-uploads";
    // The clean-up takes the current time as an argument. A fixed value makes the ages exact to
    // the second.
    const std::time_t now = 1'800'000'000;
    // Gives a file an age in seconds. The time is set after the write, since writing would move
    // the modification time back to the real present.
    auto stamp = [&](const fs::path& p, std::time_t age) {
        tarnlex::testing::write_file(p, "x");
        const timespec times[2] = {{now - age, 0}, {now - age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    const std::time_t week = 7 * 24 * 3600;
    // The day in a folder's name plays no part: "old" and "new" share 20260108, and only the one
    // older than a week goes.
    stamp(root / "20260101" / "a", week + 1);
    stamp(root / "20260101" / "b", week + 60);
    stamp(root / "20260108" / "old", week + 1);
    stamp(root / "20260108" / "new", week - 1);
    stamp(root / "loose", week + 100);  // directly in the folder: left alone
    // The subfolder means that 20260109 is not empty, so it stays. The next folder is empty and is
    // removed although nothing in it was deleted.
    fs::create_directories(root / "20260109" / "sub");
    fs::create_directories(root / "20260110");
    auto count = cleanup_old_uploads(dir.path(), now);
    // The files a, b and old. The loose one is older than a week too but is not counted.
    EXPECT_EQ(count.files, 3u);
    EXPECT_EQ(count.folders, 2u);  // 20260101 and the empty 20260110
    EXPECT_FALSE(fs::exists(root / "20260101"));
    EXPECT_TRUE(fs::exists(root / "20260108" / "new"));
    EXPECT_FALSE(fs::exists(root / "20260108" / "old"));
    EXPECT_TRUE(fs::exists(root / "loose"));
    EXPECT_TRUE(fs::exists(root / "20260109" / "sub"));
    // A data folder without uploads is no error, and the count is simply zero.
    EXPECT_EQ(cleanup_old_uploads(dir / "nothing-here", now).files, 0u);
}

// The desktop's speech settings pointed at a loopback stand-in, the key sealed as the store keeps it.
struct SpeechGateway : Gateway {
    tarnlex::testing::HttpStub service;
    // The handler decides what the recogniser answers, so each test chooses success or failure.
    explicit SpeechGateway(tarnlex::testing::HttpStub::Handler answer) : service(std::move(answer)) {
        // The order matters: the master key comes first, then the sealer that uses it, and only
        // then the settings, so that the API key is written through the sealer.
        EXPECT_TRUE(secrets::init_master_key(dir / "keys"));
        db->set_sealer(secrets::key_slot_sealer());
        set("asr.mainlandBaseUrl", service.base_url());
        set("asr.apiKey", "sk-phone");
        start(std::nullopt, std::string("legacy"));
    }
    // A void function, as ASSERT requires. It also works after start(), and RefusalsAndFailures
    // uses it to switch recognition off while the gateway runs.
    void set(const std::string& key, const std::string& value) { ASSERT_TRUE(database::set_setting(*db, db->main(), key, value)); }
    Reply transcribe(const nlohmann::json& body) { return phone("POST", "/asr/transcribe", body.dump()); }
};

tarnlex::testing::StubResponse recognised(const std::string& text) {
    // The smallest answer the recogniser accepts. The text sits in choices[0].message.content, and
    // the extra braces make choices an array with one object.
    return {200, nlohmann::json{{"choices", {{{"message", {{"content", text}}}}}}}.dump()};
}

TEST(PhoneSpeech, LanguageHintsReachTheRecogniserAsGiven) {
    SpeechGateway gw([](const tarnlex::testing::StubRequest&) { return recognised(" 你好 ok"); });
    struct Case {
        const char* name;
        nlohmann::json body;
        std::string options;  // the recogniser's options as the service received them
    };
    // An absent, a null and an empty language all mean no hint, and the language key is then left
    // out instead of being sent empty.
    const Case cases[] = {
        {"absent", {{"audio_base64", "QUJD"}, {"mime", "audio/webm"}}, R"({"enable_itn":false})"},
        {"null", {{"audio_base64", "QUJD"}, {"mime", "audio/webm"}, {"language", nullptr}}, R"({"enable_itn":false})"},
        {"empty", {{"audio_base64", "QUJD"}, {"mime", "audio/webm"}, {"language", ""}}, R"({"enable_itn":false})"},
        {"zh", {{"audio_base64", "QUJD"}, {"mime", "audio/webm"}, {"language", "zh"}}, R"({"enable_itn":false,"language":"zh"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = gw.transcribe(c.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body, R"({"text":" 你好 ok"})");  // exactly as recognised, untrimmed
        // The cases share one service, so the last request recorded is the one that belongs to
        // this case.
        const auto sent = gw.service.requests().back();
        EXPECT_EQ(sent.headers.at("authorization"), "Bearer sk-phone");
        const auto json = nlohmann::json::parse(sent.body);
        EXPECT_EQ(json["extra_body"]["asr_options"].dump(), c.options);
        // The audio travels as a data URL made of the phone's mime and its base64 text, unchanged.
        EXPECT_EQ(json["messages"][0]["content"][0]["input_audio"]["data"], "data:audio/webm;base64,QUJD");
        // Characters are counted, not bytes: two spaces, "你", "好", "o" and "k" make 6. The spaces
        // count because the text is not trimmed.
        EXPECT_EQ(gw.last_audit(), "asr_transcribe|ok|-|识别 6 字符");
    }
}

TEST(PhoneSpeech, RefusalsAndFailures) {
    SpeechGateway gw([](const tarnlex::testing::StubRequest&) { return tarnlex::testing::StubResponse{401, R"({"error":{"message":"bad key"}})"}; });
    struct Case {
        const char* name;
        nlohmann::json body;
        int status;
        std::string answer;  // empty: not checked (the extractor's plain text)
    };
    // In the first case audio and mime are both empty, and the answer names the audio, which fixes
    // the order of the checks. An empty language is fine, but a number in its place is refused
    // with 422.
    const Case refusals[] = {
        {"empty audio first", {{"audio_base64", ""}, {"mime", ""}}, 400, R"({"error":"audio_base64 不能为空"})"},
        {"empty mime", {{"audio_base64", "QUJD"}, {"mime", ""}}, 400, R"({"error":"mime 不能为空"})"},
        {"missing mime", {{"audio_base64", "QUJD"}}, 422, ""},
        {"language of another type", {{"audio_base64", "QUJD"}, {"mime", "audio/webm"}, {"language", 7}}, 422, ""},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto reply = gw.transcribe(c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(reply.body, c.answer);
        }
    }
    // Bad input is turned away before the recogniser is asked and leaves no audit row. The
    // failures further down do leave one.
    EXPECT_EQ(gw.scalar("SELECT COUNT(*) FROM remote_audit_log"), "0");
    EXPECT_TRUE(gw.service.requests().empty());

    // The service refuses the key: the phone hears the recogniser's text, and a row says so.
    auto failed = gw.transcribe({{"audio_base64", "QUJD"}, {"mime", "audio/webm"}});
    // The service's 401 is not passed on as such, since it concerns the desktop's key and not the
    // phone's token. The phone gets 500.
    EXPECT_EQ(failed.status, 500);
    const std::string why = failed.json().value("error", "");
    EXPECT_NE(why.find("bad key"), std::string::npos) << why;
    EXPECT_EQ(gw.last_audit(), "asr_transcribe|error|-|" + why);

    // Recognition switched off: refused before any request.
    const auto asked = gw.service.requests().size();
    gw.set("asr.enabled", "false");
    auto off = gw.transcribe({{"audio_base64", "QUJD"}, {"mime", "audio/webm"}});
    EXPECT_EQ(off.status, 500);
    // The new setting takes effect without a restart. The phone and the audit row get the same
    // text.
    EXPECT_EQ(off.body, R"({"error":"参数无效: ASR 未启用"})");
    EXPECT_EQ(gw.last_audit(), "asr_transcribe|error|-|参数无效: ASR 未启用");
    EXPECT_EQ(gw.service.requests().size(), asked);
}

}  // namespace

// Pi's auth.json and models.json: one provider's edit leaves every other member as it was, a file
// that cannot be read or parsed is never replaced, and the models table of overrides.
#include <functional>

#include "core/json_utils.h"
#include "tool_config/pi/auth_file.h"
#include "tool_config/pi/models_file.h"
#include "tool_config/pi_fixture.h"

namespace tarnlex::tool_config::pi::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnlex::testing::mode_of;
using tarnlex::testing::read_file;
using tarnlex::testing::write_file;

using PiFiles = PiTest;

TEST_F(PiFiles, OneProviderEditLeavesTheOthersAlone) {
    // Nested members and non-ASCII text let the whole-member comparisons below notice a loss at
    // any depth.
    const json login = {{"type", "oauth"}, {"refresh", "r"}, {"nested", {{"z", 1}, {"a", "中文"}}}};
    write_auth(json{{"anthropic", login}, {"openai", {{"type", "api_key"}, {"key", "old"}}}});
    // Both arguments carry blanks. The provider has to be trimmed before the lookup, or " openai "
    // would become a second entry beside the old one.
    ASSERT_TRUE(set_auth_api_key(" openai ", "  sk-new  "));
    const auto text = read_file(auth());
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_NE(text.find("\n  \"anthropic\": {"), std::string::npos) << "two-space pretty form";
    EXPECT_NE(text.find("中文"), std::string::npos) << "non-ASCII unescaped";
    EXPECT_EQ(auth_doc()["anthropic"], login);
    EXPECT_EQ(auth_doc()["openai"], (json{{"type", "api_key"}, {"key", "sk-new"}}));
    EXPECT_EQ(mode_of(auth()) & 0777, 0600u) << "auth.json holds keys";

    // The provider is new to the file, so the entry is added and the count goes from two to three.
    ASSERT_TRUE(restore_credential_locally("deepseek", R"({"type":"oauth","refresh":"d"})"));
    EXPECT_EQ(auth_doc().size(), 3u);
    EXPECT_EQ(auth_doc()["anthropic"], login);
    // `rfind(prefix, 0)` being 0 means "starts with"; the parser's own words after the prefix are
    // left unchecked.
    EXPECT_EQ(restore_credential_locally("x", "{nope").error().rfind("凭据 JSON 解析失败: ", 0), 0u);
    // The in-memory edit on its own: a blank provider is refused first, and only then does a valid
    // one turn the array into an object.
    json doc = json::array();
    EXPECT_EQ(set_api_key_entry(doc, "  ", "k").error(), "provider 不能为空");
    ASSERT_TRUE(set_api_key_entry(doc, "openai", "k"));
    EXPECT_TRUE(doc.is_object()) << "a document that is not an object starts over";
}

// The two cases fail at different stages: cut-off JSON is read but does not parse, while a byte
// that is not UTF-8 already fails the read. Each stage has its own message prefix.
TEST_F(PiFiles, AFileThatCannotBeReadOrParsedIsNeverReplaced) {
    struct Case {
        std::string bytes;
        std::string prefix;
    };
    for (const auto& c : std::vector<Case>{{"{\"openai\": {\"type\": \"api_key\",", "解析 auth.json 失败: "},
                                           {std::string("{\"a\":\"\xff\"}"), "读取 auth.json 失败: "}}) {
        write_file(auth(), c.bytes);
        auto refused = set_auth_api_key("anthropic", "sk");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().rfind(c.prefix, 0), 0u) << refused.error();
        EXPECT_EQ(read_file(auth()), c.bytes) << "every other provider's login stays";
        // Over the same bad file the status is no error: it lists no credentials and still names
        // the path.
        const auto status = to_json(auth_status());
        EXPECT_TRUE(status["credentials"].empty());
        EXPECT_EQ(status["authPath"], auth().string());
    }
    write_file(auth(), "  \n");
    EXPECT_TRUE(set_auth_api_key("anthropic", "sk")) << "a blank file holds nothing to lose";
}

TEST_F(PiFiles, AuthStatusListsEveryProviderByName) {
    // No auth.json exists yet, and that gives an empty list rather than a failure.
    EXPECT_EQ(to_json(auth_status()), nlohmann::ordered_json({{"credentials", json::array()}, {"authPath", auth().string()}}));
    // An entry that is not an object (5) and an object without a type are both listed as "unknown"
    // instead of being dropped. The input is not in name order, the expected list is.
    write_auth(json{{"openai", {{"type", "oauth"}}}, {"anthropic", {{"type", "api_key"}}}, {"num", 5}, {"typeless", json::object()}});
    const auto status = to_json(auth_status());
    const auto expected = core::parse_ordered_json_or_throw(R"([{"provider":"anthropic","authType":"api_key"},{"provider":"num","authType":"unknown"},)"
        R"({"provider":"openai","authType":"oauth"},{"provider":"typeless","authType":"unknown"}])");
    EXPECT_EQ(status["credentials"], expected);
}

// The models.json edits, each on a starting text.
struct ModelsCase {
    // Shown by the trace when a case fails.
    const char* what;
    std::string before;  // "" for no file
    // Run only once the loop has put the starting file in place, so a case holds the call and not
    // its result.
    std::function<Fallible<void>()> edit;
    std::string after;  // the expected document, or the error when error is set
    bool error = false;
};

// Every case starts from an empty agent folder, gets its text, runs its edit, and is then checked
// in one of four ways: refused, no file, same bytes, or an equal document.
TEST_F(PiFiles, ModelsFileEdits) {
    // The closure copies its arguments, since they are gone by the time the loop calls it.
    const auto base = [](std::string provider, std::string url) {
        return [=] { return set_provider_base_url(provider, url); };
    };
    // URL, provider and API stay the same in these cases; only the model list varies.
    const auto custom = [](std::vector<std::string> models) {
        return [=] { return upsert_custom_provider("openai-compat", "https://h/v1/", "openai-completions", models); };
    };
    const std::vector<ModelsCase> cases = {
        {"blank URL removes only baseUrl", R"({"providers":{"openai":{"baseUrl":"u","headers":{"x":"1"}}}})",
         base("openai", "  "), R"({"providers":{"openai":{"headers":{"x":"1"}}}})"},
        {"the last member takes the entry and providers with it", R"({"providers":{"openai":{"baseUrl":"u"}},"keep":1})",
         base("openai", ""), R"({"keep":1})"},
        {"trailing slashes go; other members stay", R"({"keep":[1,2]})", base(" deepseek ", " https://d.example/v1/// "),
         R"({"keep":[1,2],"providers":{"deepseek":{"baseUrl":"https://d.example/v1"}}})"},
        {"no file and nothing to remove writes nothing", "", base("openai", ""), ""},
        {"custom endpoint keeps trimmed models in order",
         R"({"providers":{"openai-compat":{"models":[{"id":"old"}],"note":"mine"}}})", custom({" m1 ", "", "m2 "}),
         R"({"providers":{"openai-compat":{"api":"openai-completions","baseUrl":"https://h/v1","models":[{"id":"m1"},{"id":"m2"}],"note":"mine"}}})"},
        {"custom endpoint without models", "{}", custom({" ", ""}),
         "自定义端点必须至少指定一个模型，否则 Pi 侧不会出现任何可用模型", true},
        {"top level not an object", "[1]", base("openai", "https://x"), "Pi 的 models.json 顶层不是对象，已中止写入", true},
        {"top level not an object, removal", "[1]", base("openai", ""), "[1]"},
        {"providers not an object", R"({"providers":[]})", base("openai", "https://x"),
         "Pi 的 models.json 里 providers 不是对象，已中止写入", true},
        {"entry not an object", R"({"providers":{"openai":"x"}})", base("openai", "https://x"),
         "models.json 里 providers.openai 不是对象，已中止写入", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a file from the case before would still be there for one that expects none.
        fs::remove_all(agent());
        if (!c.before.empty()) write_file(models(), c.before);
        auto done = c.edit();
        if (c.error) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.after);
            // A missing file reads as "" here, the same as a case's `before` without a file.
            EXPECT_EQ(fs::exists(models()) ? read_file(models()) : "", c.before) << "nothing written";
            continue;
        }
        ASSERT_TRUE(done) << done.error();
        // Tested before the comparison with `before`: the case without a file has both texts empty
        // and would otherwise try to read a file that does not exist.
        if (c.after.empty()) {
            EXPECT_FALSE(fs::exists(models()));
        } else if (c.after == c.before) {
            // Bytes are compared here, so even a rewrite that only changed the layout would fail.
            // The branch below compares parsed documents, where spacing and member order do not
            // count.
            EXPECT_EQ(read_file(models()), c.before) << "no change, no write";
        } else {
            EXPECT_EQ(core::parse_json_or_throw(read_file(models())), core::parse_json_or_throw(c.after));
            EXPECT_TRUE(read_file(models()).ends_with("\n"));
        }
    }
}

// The text has a comment and is cut off, as a hand-edited file may be. Both ways of writing an
// override have to refuse it, and the message names the file so that the user can mend it.
TEST_F(PiFiles, AModelsFileThatDoesNotParseKeepsItsBytes) {
    write_file(models(), "{ \"providers\": { // my notes\n");
    auto refused = set_provider_base_url("openai", "https://x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Pi 的 models.json 格式有误，为避免覆盖你手写的配置已中止写入：", 0), 0u);
    EXPECT_TRUE(refused.error().ends_with("（文件：" + models().string() + "）")) << refused.error();
    EXPECT_FALSE(upsert_custom_provider("openai-compat", "https://x", "openai-completions", {"m"}));
    EXPECT_EQ(read_file(models()), "{ \"providers\": { // my notes\n");
    // Removing from a document that is not an object reports no change, and a blank text parses as
    // an empty object.
    json doc = json::array();
    EXPECT_FALSE(remove_provider_override(doc, "openai", true));
    EXPECT_EQ(*parse_models_json(" \n", "f"), json::object());
}

}  // namespace
}  // namespace tarnlex::tool_config::pi::test

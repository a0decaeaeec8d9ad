// OpenCode's auth.json and opencode.json: the switch state table, gateway slugs and model
// references, the launch environment per provider, the Claude-login copy merged into auth.json,
// and files that cannot be read being left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api_config/fixture.h"
#include "core/json_utils.h"
#include "ssh/pool.h"
#include "support/temp_dir.h"
#include "tool_config/opencode/auth_file.h"
#include "tool_config/opencode/config_file.h"
#include "tool_config/opencode/fields.h"
#include "tool_config/opencode/gateway.h"
#include "tool_config/opencode/launch.h"
#include "tool_config/opencode/paths.h"
#include "tool_config/opencode/settings_form.h"
#include "tool_config/opencode/switching.h"

namespace tarnlex::tool_config::opencode {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnlex::testing::read_file;
using tarnlex::testing::ScopedEnv;
using tarnlex::testing::write_file;

// Gives each test a database and a home of its own. With both XDG variables unset, OpenCode's
// paths fall back to folders under the HOME that claude_ sets, so the code under test and the
// helpers below meet in the same temporary files. Those helpers read the files back from disk, not
// from what the calls returned.
class OpenCodeConfig : public ::testing::Test {
protected:
    api_config::testing::ProfileDb profiles_;
    api_config::testing::ClaudeHome claude_;  // HOME and CLAUDE_CONFIG_DIR
    ScopedEnv data_env_{"XDG_DATA_HOME", nullptr};
    ScopedEnv config_env_{"XDG_CONFIG_HOME", nullptr};
    // auth_status also looks for keys in the environment. A key set on the machine that runs the
    // tests would change its answer, so these are cleared.
    ScopedEnv keys_[4] = {{"ANTHROPIC_API_KEY", nullptr}, {"OPENAI_API_KEY", nullptr}, {"GOOGLE_API_KEY", nullptr},
                          {"DEEPSEEK_API_KEY", nullptr}};

    database::Database& db() { return *profiles_.db; }
    // Spelled out instead of taken from auth_json_path(), so a wrong path in the code under test
    // shows up as a missing file.
    fs::path auth() const { return claude_.home.path() / ".local/share/opencode/auth.json"; }
    fs::path config() const { return claude_.home.path() / ".config/opencode/opencode.json"; }
    json auth_doc() const { return core::parse_json_or_throw(read_file(auth())); }
    // The name is derived from the provider, so "custom" becomes "custom profile". The tests find
    // that name again in opencode.json and in the status.
    std::string add(const std::string& provider, const std::string& key = "", const std::string& base = "",
                    const std::string& model = "", const std::string& workspace = "local") {
        return profiles_.add(provider + " profile", workspace, "opencode", provider, key, base, model);
    }
    // The provider keys of opencode.json, in order.
    std::string provider_keys() const {
        // Each key is followed by a space, so one key gives "mine ". nlohmann keeps object keys
        // sorted, which puts "mine" before the "tarnlex-" slugs whatever the order in the file.
        // The file must exist and have a provider member, since [] on a const document does not
        // add a missing one.
        std::string keys;
        const json doc = core::parse_json_or_throw(read_file(config()));
        for (const auto& [key, value] : doc["provider"].items()) keys += key + " ";
        return keys;
    }
    std::string active_ids() {
        // Looks across all workspaces. Two active profiles would give two ids joined by a comma,
        // so equality with one id also shows that no other profile is active.
        return profiles_.scalar("SELECT COALESCE(GROUP_CONCAT(id), '') FROM api_profiles WHERE tool_id='opencode' AND is_active=1");
    }
};

TEST(OpenCodeGateway, SlugModelReferenceAndBaseUrl) {
    // The slug drops the dashes and keeps the first eight characters: "9f3c-21ab-77de-0000"
    // becomes "9f3c21ab". A shorter id is used whole, and upper and lower case stay as they are.
    EXPECT_EQ(slugify("9f3c-21ab-77de-0000"), "tarnlex-9f3c21ab");
    EXPECT_EQ(slugify("AbC-d"), "tarnlex-AbCd");
    struct Ref {
        std::string provider, id, model;
        std::optional<std::string> expected;
    };
    // A custom model is trimmed and put behind the slug of its profile, because that slug is its
    // provider key in opencode.json. A named provider's model is only trimmed. A blank model gives
    // no reference, except for _claude_reuse, which has a default.
    for (const auto& c : std::vector<Ref>{
             {"custom", "9f3c-21ab-77de", "qwen3", "tarnlex-9f3c21ab/qwen3"},
             {"custom", "9f3c-21ab-77de", "  qwen3 ", "tarnlex-9f3c21ab/qwen3"},
             {"anthropic", "9f3c-21ab", " claude-x ", "claude-x"},
             {"_claude_reuse", "x", "  ", "anthropic/claude-opus-4-6"},
             {"_claude_reuse", "x", "anthropic/claude-y", "anthropic/claude-y"},
             {"custom", "x", "", std::nullopt},
             {"openai", "x", "", std::nullopt},
         })
        EXPECT_EQ(model_reference(c.provider, c.id, c.model), c.expected) << c.provider << " " << c.model;
    for (const auto& [given, normalized] : std::vector<std::pair<std::string, std::string>>{
             {"https://gw.example", "https://gw.example/v1"},
             {" https://gw.example:8443/// ", "https://gw.example:8443/v1"},
             {"https://gw.example/api/", "https://gw.example/api"},
             {"https://gw.example/v1", "https://gw.example/v1"},
             {"gw.example/", "gw.example"},
             {"  ", ""},
         })
        EXPECT_EQ(normalize_base_url(given), normalized) << given;
}

// One long chain of switches, where each step starts from the files the step before left behind.
// That is the point of the test: every kind of profile has to clear away what the previous kind
// wrote, and keep what belongs to the user.
TEST_F(OpenCodeConfig, SwitchStateTable) {
    // "tarnlex-stale000" belongs to no profile in the database. It has to go by its prefix on the
    // first switch, while "mine", the theme and the user's own $schema stay.
    write_file(config(), R"({"$schema":"mine","provider":{"mine":{"npm":"x"},"tarnlex-stale000":{}},"theme":"t"})");
    write_file(auth(), R"({"github-copilot":{"type":"oauth","refresh":"r"}})");
    const auto custom_a = add("custom", "ka", "https://a.example/", " model-a ");
    const auto custom_b = add("custom", "kb", "https://b.example/api", "model-b");
    const auto named = add("anthropic", "sk-ant", "https://proxy.example");
    const auto reuse = add("_claude_reuse");

    ASSERT_TRUE(switch_profile(db(), custom_a, "local"));
    EXPECT_EQ(provider_keys(), "mine " + slugify(custom_a) + " ");
    const json doc = core::parse_json_or_throw(read_file(config()));
    EXPECT_EQ(doc["$schema"], "mine");
    EXPECT_EQ(doc["theme"], "t");
    // The key itself must not appear in this file: apiKey is a reference to OPENAI_API_KEY, which
    // the launch environment fills with "ka". The dump has sorted keys, so the comparison does not
    // depend on the order of writing.
    EXPECT_EQ(core::dump_json(doc["provider"][slugify(custom_a)]),
              R"j({"models":{"model-a":{"name":"model-a"}},"name":"custom profile (Tarnlex)","npm":"@ai-sdk/openai-compatible","options":{"apiKey":"{env:OPENAI_API_KEY}","baseURL":"https://a.example/v1"}})j");
    EXPECT_EQ(active_ids(), custom_a);

    ASSERT_TRUE(switch_profile(db(), custom_b, "local"));
    EXPECT_EQ(provider_keys(), "mine " + slugify(custom_b) + " ");
    EXPECT_FALSE(auth_doc().contains("token")) << "a gateway's key travels in the environment";

    ASSERT_TRUE(switch_profile(db(), named, "local"));
    // A named provider needs no gateway entry, so the one of custom_b is removed and none takes
    // its place. Its key goes into auth.json as provider and token.
    EXPECT_EQ(provider_keys(), "mine ");
    EXPECT_EQ(auth_doc()["provider"], "anthropic");
    EXPECT_EQ(auth_doc()["token"], "sk-ant");

    // Back to a gateway first, so that the switch to the Claude login has an entry to remove;
    // after the named profile there was none. The switch to no profile below is prepared in the
    // same way.
    ASSERT_TRUE(switch_profile(db(), custom_a, "local"));
    ASSERT_TRUE(switch_profile(db(), reuse, "local"));
    EXPECT_EQ(provider_keys(), "mine ");

    ASSERT_TRUE(switch_profile(db(), custom_a, "local"));
    ASSERT_TRUE(switch_profile(db(), std::nullopt, "local"));
    EXPECT_EQ(provider_keys(), "mine ");
    // The provider and token written for the named profile are gone, and the login that was in the
    // file from the start is still there.
    EXPECT_EQ(core::dump_json(auth_doc()), R"({"github-copilot":{"refresh":"r","type":"oauth"}})");
    EXPECT_EQ(active_ids(), "");

    // A remote switch only moves the activation.
    const auto remote = add("custom", "kr", "https://r.example", "m", "remote:h1");
    ASSERT_TRUE(switch_profile(db(), remote, "remote:h1"));
    EXPECT_EQ(provider_keys(), "mine ");
    // The local workspace was switched to no profile before, so the remote id stands alone.
    EXPECT_EQ(active_ids(), remote);
}

TEST_F(OpenCodeConfig, ApiConfigAndProfileEdits) {
    write_file(auth(), R"({"provider":"openai","other":1})");
    // An empty provider means keep the one in the file, so "openai" stays while the token is
    // added. The address and the model have no place in auth.json and are not written.
    ASSERT_TRUE(write_auth_entry({"", "sk-new", "ignored", "ignored"}));
    EXPECT_EQ(core::dump_json(auth_doc()), R"({"other":1,"provider":"openai","token":"sk-new"})");
    // The file holds a key, so only its owner may read and write it. The mask limits the
    // comparison to the permission bits.
    EXPECT_EQ(fs::status(auth()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto read = read_api_config();
    ASSERT_TRUE(read);
    EXPECT_EQ(core::dump_json(to_json(*read)), R"({"provider":"openai","api_key":"sk-new","base_url":"","model":""})");

    // The raw text is written as given, owner-only too.
    ssh::SshConnectionPool pool;
    fs::remove(auth());
    // A missing file reads as empty text and not as an error, so there is something to edit before
    // the first save.
    EXPECT_EQ(*read_auth_text(pool, "local"), "");
    // Raw text is not parsed on the way in, so even text that is not JSON has to come back
    // unchanged.
    ASSERT_TRUE(write_auth_text(pool, "local", "not json"));
    EXPECT_EQ(*read_auth_text(pool, "local"), "not json");
    EXPECT_EQ(fs::status(auth()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Editing the active custom profile rewrites its gateway; a gateway needs an address and a model.
    const auto id = add("custom", "k", "https://a.example", "m1");
    ASSERT_TRUE(switch_profile(db(), id, "local"));
    ASSERT_TRUE(update_profile(db(), id, {"Gw", "custom", "k", "https://a.example", "m2"}));
    EXPECT_TRUE(core::parse_json_or_throw(read_file(config()))["provider"][slugify(id)]["models"].contains("m2"));
    EXPECT_EQ(update_profile(db(), id, {"Gw", "custom", "k", "https://a.example", " "}).error(), "自定义网关必须填写模型 id");
    // The address and the model are empty as well, yet the error is about the id: the profile is
    // looked up before its fields are checked.
    EXPECT_EQ(update_profile(db(), "missing", {"x", "custom", "", "", ""}).error(), "OpenCode 配置 'missing' 不存在");
    EXPECT_EQ(delete_profile(db(), "missing").error(), "OpenCode 配置 'missing' 不存在");
    EXPECT_TRUE(remove_managed_providers(std::nullopt));
    fs::remove(config());
    // A missing opencode.json counts as already done and not as a failure.
    EXPECT_TRUE(remove_managed_providers(std::nullopt));
    EXPECT_FALSE(fs::exists(config())) << "nothing to remove creates nothing";
}

TEST_F(OpenCodeConfig, ClaudeReuseMergesTheLoginIntoAuth) {
    const auto id = add("_claude_reuse");
    ASSERT_TRUE(switch_profile(db(), id, "local"));
    // An unrelated login that the merge must keep. The mode is widened right after, so the check
    // further down shows that the rewrite narrows it again.
    write_file(auth(), R"({"openai":{"type":"api","key":"o"}})");
    ::chmod(auth().c_str(), 0644);

    write_file(claude_ / "settings.json", R"({"env":{"ANTHROPIC_API_KEY":"sk-claude"}})");
    // Building the environment also does the copying: for a _claude_reuse profile, active_env
    // first brings the Claude login into auth.json.
    auto env = active_env(db());
    ASSERT_TRUE(env);
    // No key is in the environment, since OpenCode finds it in auth.json. Only the model marker is
    // set, with the default because the profile names no model.
    EXPECT_EQ(*env, (std::map<std::string, std::string>{{"__OPENCODE_PROFILE_MODEL__", "anthropic/claude-opus-4-6"}}));
    EXPECT_EQ(core::dump_json(auth_doc()), R"({"anthropic":{"key":"sk-claude","type":"api"},"openai":{"key":"o","type":"api"}})");
    EXPECT_EQ(fs::status(auth()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // With the key gone from settings.json, the OAuth login in .credentials.json is the one left
    // to find.
    write_file(claude_ / "settings.json", R"({"env":{}})");
    write_file(claude_ / ".credentials.json",
               R"({"claudeAiOauth":{"accessToken":"at","refreshToken":"rt","expiresAt":1700000000000}})");
    ASSERT_TRUE(active_env(db()));
    // accessToken, refreshToken and expiresAt become access, refresh and expires, with the time
    // unchanged. The earlier "key" member is gone: the anthropic entry is replaced as a whole, and
    // only the other entries are merged.
    EXPECT_EQ(core::dump_json(auth_doc()["anthropic"]), R"({"access":"at","expires":1700000000000,"refresh":"rt","type":"oauth"})");
    EXPECT_TRUE(auth_doc().contains("openai"));

    // No usable login and an auth.json that does not parse: the launch goes on, the file stays.
    write_file(claude_ / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"","refreshToken":"rt","expiresAt":1}})");
    // The refresh token alone is not enough; an empty access token makes the login unusable.
    EXPECT_EQ(sync_claude_login().error(), "未找到 Claude 认证信息（settings.json 或 .credentials.json / Keychain）");
    // A usable key again, so that what goes wrong next is due to auth.json alone.
    write_file(claude_ / "settings.json", R"({"env":{"ANTHROPIC_API_KEY":"sk-claude"}})");
    write_file(auth(), "{ broken");
    env = active_env(db());
    ASSERT_TRUE(env);
    EXPECT_EQ(env->at("__OPENCODE_PROFILE_MODEL__"), "anthropic/claude-opus-4-6");
    EXPECT_EQ(read_file(auth()), "{ broken");
}

TEST_F(OpenCodeConfig, LaunchEnvironmentPerProvider) {
    struct Case {
        std::string provider, key, base, model;
        std::map<std::string, std::string> env;
    };
    // Each row checks one rule for the variables. "Anthropic" shows that the provider is matched
    // without regard to case. An empty key or model sets no variable, as for ollama. Mistral has a
    // key variable of its own but passes its address in OPENAI_BASE_URL. The custom address goes
    // out as entered, without the "/v1" that the gateway entry gets.
    const std::vector<Case> cases = {
        {"Anthropic", "ka", "https://a", "claude-x",
         {{"ANTHROPIC_API_KEY", "ka"}, {"ANTHROPIC_BASE_URL", "https://a"}, {"__OPENCODE_PROFILE_MODEL__", "claude-x"}}},
        {"ollama", "", "http://127.0.0.1:11434", "", {{"OLLAMA_HOST", "http://127.0.0.1:11434"}}},
        {"azure", "kz", "https://z", "", {{"AZURE_OPENAI_API_KEY", "kz"}, {"AZURE_OPENAI_ENDPOINT", "https://z"}}},
        {"mistral", "km", "https://m", "", {{"MISTRAL_API_KEY", "km"}, {"OPENAI_BASE_URL", "https://m"}}},
        {"custom", "kc", "https://c", "q", {{"OPENAI_API_KEY", "kc"}, {"OPENAI_BASE_URL", "https://c"}}},
    };
    // No active profile is a normal state: an empty map and no model, not an error.
    EXPECT_TRUE(active_env(db())->empty());
    EXPECT_EQ(*active_model(db()), std::nullopt);
    for (const auto& c : cases) {
        const auto id = add(c.provider, c.key, c.base, c.model);
        // Moves only the activation and writes no file, so the environment is checked without a
        // full switch. Each pass takes over from the profile of the pass before, which must leave
        // no variables behind.
        ASSERT_TRUE(set_active_profile(db(), "local", kOpenCode, id));
        auto expected = c.env;
        // The reference contains the slug of an id that exists only after add, so it cannot stand
        // in the table.
        if (c.provider == "custom") expected["__OPENCODE_PROFILE_MODEL__"] = slugify(id) + "/q";
        EXPECT_EQ(*active_env(db()), expected) << c.provider;
        // active_model has to agree with the marker in the environment: the same reference, or
        // none where the marker is missing.
        const auto model = expected.contains("__OPENCODE_PROFILE_MODEL__")
                               ? std::optional<std::string>(expected["__OPENCODE_PROFILE_MODEL__"])
                               : std::nullopt;
        EXPECT_EQ(*active_model(db()), model) << c.provider;
    }
}

TEST_F(OpenCodeConfig, FilesThatDoNotReadAreNeverReplaced) {
    const auto named = add("openai", "sk-o");
    const auto custom = add("custom", "k", "https://c", "m");
    // The first text is not JSON at all; the second is valid JSON but an array. Both are reported
    // as parse failures, because there is no object to merge into.
    for (const std::string& bad : {std::string("{ broken"), std::string("[1]")}) {
        write_file(auth(), bad);
        EXPECT_TRUE(write_auth_entry({"openai", "k", "", ""}).error().starts_with("解析 auth.json 失败: "));
        EXPECT_FALSE(switch_profile(db(), named, "local"));
        // Switching to no profile has to clear the token in auth.json, so it needs a readable file
        // too and fails the same way.
        EXPECT_FALSE(switch_profile(db(), std::nullopt, "local"));
        EXPECT_EQ(read_file(auth()), bad);
        write_file(config(), bad);
        EXPECT_FALSE(switch_profile(db(), custom, "local"));
        EXPECT_EQ(read_file(config()), bad);
        EXPECT_EQ(active_ids(), "") << "no profile is activated over a file that was not written";
    }
    fs::remove(auth());
    // A folder in place of the file makes the read itself fail, which has a message of its own,
    // apart from the parse failure above. Unlike removed permissions, this also works when the
    // tests run as root.
    fs::create_directories(auth());
    EXPECT_TRUE(read_api_config().error().starts_with("读取 auth.json 失败: "));
    EXPECT_TRUE(write_auth_entry({"openai", "k", "", ""}).error().starts_with("读取 auth.json 失败: "));
}

TEST_F(OpenCodeConfig, DataFolderAndStatus) {
    const fs::path fallback = claude_.home.path() / ".local/share/opencode";
    // Neither an empty nor a relative value names a usable folder, so both count as unset. The
    // inner ScopedEnv covers the fixture's own and is undone after each pass.
    for (const char* value : {"", "relative/data"}) {
        ScopedEnv data("XDG_DATA_HOME", value);
        EXPECT_EQ(*data_dir(), fallback) << "'" << value << "'";
    }
    {
        ScopedEnv data("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(*auth_json_path(), fs::path("/srv/data/opencode/auth.json"));
        // Spaces alone count as unset too, so the path falls back to the one under HOME.
        ScopedEnv config_home("XDG_CONFIG_HOME", "  ");
        EXPECT_EQ(*config_json_path(), config());
    }

    ScopedEnv deepseek("DEEPSEEK_API_KEY", "ds");
    EXPECT_EQ(core::dump_json(to_json(*auth_status(db(), "local"))),
              R"({"mode":"env_api_key","hasApiKey":true,"hasEnvApiKey":true,"hasProfileApiKey":false,"activeProfileName":null,"activeProvider":null})");
    // DEEPSEEK_API_KEY is still set here, but the environment of this machine says nothing about
    // the host, so a remote workspace reports no key until a profile brings one.
    EXPECT_EQ(auth_status(db(), "remote:h1")->mode, "none");
    const auto id = add("openai", "sk-o", "", "", "remote:h1");
    ASSERT_TRUE(set_active_profile(db(), "remote:h1", kOpenCode, id));
    EXPECT_EQ(core::dump_json(to_json(*auth_status(db(), "remote:h1"))),
              R"({"mode":"api_key","hasApiKey":true,"hasEnvApiKey":false,"hasProfileApiKey":true,"activeProfileName":"openai profile","activeProvider":"openai"})");
}

TEST(OpenCodeFields, RefreshAndStringMembers) {
    // The token comes back with its spaces; trimming only decides whether it is blank. Wrong
    // types, a missing member and text that is not JSON give nullopt and do not throw.
    EXPECT_EQ(read_refresh_field(R"({"refresh":" r "})"), " r ");
    for (const char* text : {R"({"refresh":"  "})", R"({"refresh":1})", "[]", "not json", "{}"})
        EXPECT_EQ(read_refresh_field(text), std::nullopt) << text;
    const json object = {{"a", " x "}, {"b", " "}, {"c", 1}};
    // Unlike the refresh token, this value is returned trimmed.
    EXPECT_EQ(json_str_field(&object, "a"), "x");
    EXPECT_EQ(json_str_field(&object, "b"), std::nullopt);
    EXPECT_EQ(json_str_field(&object, "c"), std::nullopt);
    // A null pointer stands for a missing object, so callers need no check of their own.
    EXPECT_EQ(json_str_field(nullptr, "a"), std::nullopt);
}

}  // namespace
}  // namespace tarnlex::tool_config::opencode

namespace tarnlex::tool_config::opencode {
namespace {

// The form's model is opencode.json's default model: read from it, written into it keeping the
// person's other members and layout, and a file it cannot take stops the save before auth.json.
TEST_F(OpenCodeConfig, TheFormsModelIsTheDefaultModelOfOpencodeJson) {
    // The layout is chosen to expose a rewrite: parsing and dumping would lose the four spaces and
    // sort "model" before "theme". Only an edit in place keeps this text.
    const std::string mine = "{\n    \"$schema\": \"https://opencode.ai/config.json\",\n    \"theme\": \"dark\",\n    \"model\": \"anthropic/claude-sonnet-4-5\"\n}\n";
    write_file(config(), mine);
    auto read = read_settings();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->model, "anthropic/claude-sonnet-4-5");
    EXPECT_EQ(*read_config_text(), mine);

    // One save reaches two files: the model goes into opencode.json, the provider and key into
    // auth.json.
    ASSERT_TRUE(write_settings({"anthropic", "sk-form", "", "openai/gpt-5"}));
    std::string expected = mine;
    // 27 is the length of "anthropic/claude-sonnet-4-5", so only the text between the quotes
    // changes and every other byte must match.
    expected.replace(expected.find("anthropic/claude-sonnet-4-5"), 27, "openai/gpt-5");
    EXPECT_EQ(read_file(config()), expected);
    EXPECT_EQ(auth_doc()["token"], "sk-form");

    const struct {
        std::string before, model, after;
    } cases[] = {
        {"", "openai/gpt-5", R"({"model":"openai/gpt-5"})"},           // a new file holds the model alone
        {R"({"model":"x/y","a":1})", "", R"({"a":1})"},               // an empty model removes it
        {R"({"a":1})", "", R"({"a":1})"},                             // nothing to change: left as it was
    };
    for (const auto& c : cases) {
        fs::remove(config());
        // An empty "before" means that there is no file at all, not an empty one.
        if (!c.before.empty()) write_file(config(), c.before);
        ASSERT_TRUE(write_settings({"anthropic", "", "", c.model})) << c.before;
        // Compares content only, in sorted form; the layout was checked above.
        EXPECT_EQ(core::dump_json(core::parse_json_or_throw(read_file(config()))), c.after) << c.before;
    }

    // A document that is no object stops the save: neither file changes.
    write_file(config(), "[1]");
    // Kept to show the order of the save: if auth.json were written first, "sk-other" would be
    // stored although the model was refused.
    const std::string auth_before = read_file(auth());
    EXPECT_FALSE(write_settings({"openai", "sk-other", "", "m/n"}));
    EXPECT_EQ(read_file(config()), "[1]");
    EXPECT_EQ(read_file(auth()), auth_before);

    // The raw text goes as given, comments and all (OpenCode reads them).
    ASSERT_TRUE(write_config_text("// mine\n{}"));
    EXPECT_EQ(read_file(config()), "// mine\n{}");
}

}  // namespace
}  // namespace tarnlex::tool_config::opencode

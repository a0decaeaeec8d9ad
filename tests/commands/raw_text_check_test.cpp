// The raw configuration editors' check: what a tool could not read is refused, naming the place
// but never quoting the text.
#include <gtest/gtest.h>

#include "commands/raw_text_check.h"

namespace tarnlex::commands {
namespace {

TEST(RawTextCheck, RefusesWhatTheToolCouldNotRead) {
    struct Case {
        const char* text;
        bool json_ok;
        bool toml_ok;
    };
    const Case cases[] = {
        {"", true, true},
        {"  \n", true, true},
        {R"({"theme": "dark", "mcpServers": {}})", true, false},
        {"[1, 2]", false, false},  // an array is JSON, but no settings file
        {R"({"key": "sk-secret-value",})", false, false},
        {"model = \"o3\"\n[mcp_servers.files]\ncommand = \"npx\"\n", false, true},
        {"model = \"o3\nkey = \"sk-secret-value\"", false, false},
        {"[a]\nx = 1\n[a]\nx = 2\n", false, false},
    };
    for (const auto& c : cases) {
        const auto json = check_json_object_text(c.text, "settings.json");
        const auto toml = check_toml_text(c.text, "config.toml");
        EXPECT_EQ(json.has_value(), c.json_ok) << c.text;
        EXPECT_EQ(toml.has_value(), c.toml_ok) << c.text;
        if (!json) {
            EXPECT_TRUE(json.error().starts_with("settings.json 未保存："));
        }
        for (const auto* error : {json ? nullptr : &json.error(), toml ? nullptr : &toml.error()}) {
            if (error) {
                EXPECT_EQ(error->find("sk-secret"), std::string::npos) << *error;
            }
        }
    }
    EXPECT_EQ(check_toml_text("a = 1\nb = \n", "config.toml").error(), "config.toml 未保存：第 2 行第 5 列 TOML 语法错误");
}

}  // namespace
}  // namespace tarnlex::commands

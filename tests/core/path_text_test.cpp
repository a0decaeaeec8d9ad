// The text form of file paths: plain where a name is UTF-8, quoted per component where it is not,
// and every path back to its exact bytes.
#include <gtest/gtest.h>

#include "core/path_text.h"

namespace tarnlex::core {
namespace {

TEST(PathText, FormAndRoundTrip) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"src/main.cpp", "src/main.cpp"},
        {"文件 名/a b.txt", "文件 名/a b.txt"},
        {"tab\there/new\nline", "tab\there/new\nline"},  // UTF-8 control characters travel in JSON as they are
        {"back\\slash \"q\"", "back\\slash \"q\""},       // a quote inside, not at the start
        {"caf\xE9.txt", R"("caf\351.txt")"},
        {"dir/caf\xE9/x.txt", R"(dir/"caf\351"/x.txt)"},
        {"\"lead", R"("\"lead")"},                        // a leading quote is always a quoted form
        {"\"a\"", R"("\"a\"")"},
        {"\xFF\t\\\"\x01\x7F中\xE4\xB8", R"("\377\t\\\"\001\177中\344\270")"},
        {"", ""},
        {"/abs/", "/abs/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_to_text(c.bytes), c.text) << c.text;
        EXPECT_EQ(path_from_text(c.text), c.bytes) << c.text;
    }
}

TEST(PathText, TextThatIsNoQuotedFormStaysAsItIs) {
    for (std::string text : {"\"open", "a/\"open/b", "\"", "x\"y\""}) EXPECT_EQ(path_from_text(text), text) << text;
    EXPECT_EQ(path_from_text(R"("\q")"), "\\q");
}

}  // namespace
}  // namespace tarnlex::core

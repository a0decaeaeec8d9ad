// The Chinese text of a said text: holes filled in order, whatever the values hold.
#include <gtest/gtest.h>

#include "core/say.h"

namespace tarnlex::core {
namespace {

TEST(Say, FillsTheHolesInOrder) {
    struct Case {
        std::string_view zh;
        std::initializer_list<std::string_view> values;
        std::string want;
    };
    const Case cases[] = {
        {"名称不能为空", {}, "名称不能为空"},
        {"项目文件夹不存在: {path}", {"/tmp/a b"}, "项目文件夹不存在: /tmp/a b"},
        {"{tool} 安装失败: {reason}", {"kimi", "npm 退出码 1"}, "kimi 安装失败: npm 退出码 1"},
        // A value that looks like a hole is not filled again.
        {"{a} 和 {b}", {"{b}", "x"}, "{b} 和 x"},
        // A missing value leaves its hole visible; an unclosed brace is text.
        {"{a} 和 {b}", {"1"}, "1 和 {b}"},
        {"括号 { 未闭合", {"x"}, "括号 { 未闭合"},
    };
    for (const auto& c : cases) EXPECT_EQ(say("test.code", c.zh, c.values), c.want) << c.zh;
}

}  // namespace
}  // namespace tarnlex::core

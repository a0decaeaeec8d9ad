/*
 * Checks the JSON text in which commands report errors, and how errors travel there through Result
 * and TRY. An AppError is mapped to a code and a message, then serialized; the expected strings
 * are exact, so field order and escaping count too.
 */
#include <gtest/gtest.h>

#include "core/error.h"

using tarnlex::AppError;
using tarnlex::core::CommandError;

TEST(CommandError, ConvertsEveryVariantToItsCodeAndEscapedJson) {
    struct Case {
        AppError error;
        std::string json;
    };
    // JSON, request and custom errors share the code INTERNAL, and only the message tells them
    // apart. The number given to the database error does not appear in the output.
    const std::vector<Case> cases = {
        {AppError::io("disk full"), R"({"code":"IO_ERROR","message":"IO 错误: disk full"})"},
        {AppError::database("database is locked", 5), R"({"code":"DB_ERROR","message":"数据库错误: database is locked"})"},
        {AppError::json("EOF"), R"({"code":"INTERNAL","message":"JSON 解析错误: EOF"})"},
        {AppError::request("timeout"), R"({"code":"INTERNAL","message":"网络请求错误: timeout"})"},
        {AppError::not_found("x"), R"({"code":"NOT_FOUND","message":"未找到: x"})"},
        {AppError::invalid_input("id"), R"({"code":"INVALID_INPUT","message":"参数无效: id"})"},
        {AppError::custom("原样"), R"({"code":"INTERNAL","message":"原样"})"},
        {AppError::custom("say \"hi\"\nnext\\"), R"({"code":"INTERNAL","message":"say \"hi\"\nnext\\"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CommandError::serialize(CommandError::from_app_error(c.error)), c.json) << c.error.debug();
    }
}

TEST(CommandError, InvalidUtf8FallsBackToTheBareMessage) {
    // The byte FF never occurs in UTF-8, so no JSON string can hold this message and it comes back
    // without a code.
    std::string bad = "bad \xff byte";
    EXPECT_EQ(CommandError::serialize({"INTERNAL", bad}), bad);
}

namespace {
tarnlex::Result<int> half(int v) {
    if (v % 2) return std::unexpected(AppError::invalid_input("odd"));
    return v / 2;
}
// For 8 the halves are 4 and 2. For 6 the inner call gives 3, which the outer call refuses.
tarnlex::Result<int> quarter(int v) { return half(TRY(half(v))); }
}  // namespace

TEST(CommandError, TryUnwrapsOrReturnsAndResultsConvertForCommands) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().display(), "参数无效: odd");
    auto rejected = tarnlex::core::to_command_result(quarter(6));
    EXPECT_EQ(rejected.error(), R"({"code":"INVALID_INPUT","message":"参数无效: odd"})");
}

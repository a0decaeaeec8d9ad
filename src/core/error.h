#pragma once
// Errors and `Result`/`TRY`, logging, text, files, JSON and listed records, texts shown to a person
// (`say.h`), the child runner, clocks and private temp files: what every other area builds on.
// Its files in detail: docs/ARCHITECTURE.md, "Areas in detail".
//
// Owns the error shapes of services and commands: AppError, its wire form CommandError,
// the Result/Fallible shapes (the rule of which to answer: at `Result`) and the TRY/TRY_MSG unwraps.
// Never depends on any other area.
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarnlex::core {

class AppError {
public:
    // Order matters: it is the order of the variants users see in diagnostics.
    enum class Kind { Io, Database, Json, Request, NotFound, InvalidInput, Custom };

    static AppError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
    static AppError io_errno(int err);
    static AppError database(std::string detail, int sqlite_code = 1) {
        AppError e{Kind::Database, std::move(detail)};
        e.sqlite_code_ = sqlite_code;
        return e;
    }
    static AppError json(std::string detail) { return {Kind::Json, std::move(detail)}; }
    static AppError request(std::string detail) { return {Kind::Request, std::move(detail)}; }
    static AppError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
    static AppError invalid_input(std::string detail) { return {Kind::InvalidInput, std::move(detail)}; }
    static AppError custom(std::string detail) { return {Kind::Custom, std::move(detail)}; }

    Kind kind() const { return kind_; }
    // The payload's own text, without the variant's prefix.
    const std::string& detail() const { return detail_; }
    // The SQLite result code of a Database error (1, SQLITE_ERROR, when unknown).
    int sqlite_code() const { return sqlite_code_; }
    // The user-facing text, e.g. "未找到: x".
    std::string display() const;
    // The developer form: the variant name with its payload, e.g. NotFound("x").
    std::string debug() const;

private:
    AppError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
    int sqlite_code_ = 0;
};

// The wire record of machine-readable command failures.
struct CommandError {
    std::string code;
    std::string message;

    static CommandError from_app_error(AppError error);
    // Compact JSON text {"code":..,"message":..}; the bare message if serialising fails.
    static std::string serialize(CommandError error);
};

// The rule: a function answers Result<T> when a caller acts on the kind of its failure (a row not found,
// input refused, a store that failed); otherwise Fallible<T>, whose text is already what the person reads
// (a core::say text). A Result's error that goes up as such a text: TRY_MSG, or TRY_CONTEXT with a cause;
// a command body answers either shape as it comes, since the dispatcher shows an error's display text.
template <class T>
using Result = std::expected<T, AppError>;

template <class T>
using Fallible = std::expected<T, std::string>;

// The AppError of a result turned into the CommandError JSON text that commands reject with.
template <class T>
Fallible<T> to_command_result(Result<T> result) {
    if (result) return std::move(result).value();
    return std::unexpected(CommandError::serialize(CommandError::from_app_error(std::move(result).error())));
}

// A plain message turned into a service error: Custom shows the text unchanged.
template <class T>
Result<T> as_result(Fallible<T> fallible) {
    if (!fallible) return std::unexpected(AppError::custom(std::move(fallible).error()));
    if constexpr (std::is_void_v<T>) return {};
    else return *std::move(fallible);
}

// The other way, where a function that answers a plain message calls a service: the error's
// display text.
template <class T>
Fallible<T> as_message(Result<T> result) {
    if (!result) return std::unexpected(result.error().display());
    if constexpr (std::is_void_v<T>) return {};
    else return *std::move(result);
}

}  // namespace tarnlex::core

namespace tarnlex {
using core::AppError;
using core::Fallible;
using core::Result;
}  // namespace tarnlex

// Unwraps an expected or returns its error from the enclosing function.
#define TRY(expr)                                                     \
    ({                                                                \
        auto&& tarnlex_try_result_ = (expr);                          \
        if (!tarnlex_try_result_)                                     \
            return std::unexpected(std::move(tarnlex_try_result_).error()); \
        *std::move(tarnlex_try_result_);                              \
    })

// TRY for a Result inside a function that answers Fallible.
#define TRY_MSG(expr) TRY(::tarnlex::core::as_message(expr))

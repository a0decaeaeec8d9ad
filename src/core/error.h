#pragma once
// Area `src/core/` in full (docs/ARCHITECTURE.md has one line per area): `AppError`/`CommandError`
// and `Result`/`TRY` (`error.h`), the logging facade (`log.h`, spdlog kept out of headers),
// namespace `tarnlex::core` (logging in `tarnlex::core::log`): the file logs and log folder
// (`file_logs.h`, also `append_log_line` for the panic log), the crash hook (`crash_hook.h`), text
// helpers (`text.h`: `trim`, `replace_all`, ASCII and Unicode case mapping, `is_valid_utf8`,
// `first_invalid_utf8`, `lossy_utf8`, and `shell_quote`, the one quoting of a value as a POSIX
// shell word, which `ssh/quote.h` re-exports), whole-file reads and atomic writes (`files.h`:
// `read_file` of regular files only, never blocking on a FIFO, with a size cap;
// `write_file_atomic`, whose default mode is 0644 less the umask), bytes of a named character set
// as UTF-8 (`charset.h`: glibc iconv, GBK as the web reads it), the home folder (`home_dir.h`),
// JSON text parsed (`parse_json`, `parse_json_or_throw`, the latter also naming a repeated key;
// every form refuses nesting deeper than `limits::kJsonMaxDepth`, and `parse_error_without_text`
// reports a parse failure without the text read) and serialised (`dump_json`), atomic JSON and
// text writes with `.bak` and repair (`json_utils.h`; `NewFileMode::OwnerOnly` leaves a credential
// file and its `.bak` 0600 even over a wider existing file), the child environment override set
// (`child_env.h`), the PATH repair (`path_env.h`; the login shell it asks is stopped with SIGTERM
// and a grace before the kill, so a profile script can release its locks) the one child runner
// (`child_process.h`: `spawn_child` is the one spawn, `run_hidden` waits; `Command::stop_grace`
// asks for that gentler stop at a deadline; `Command::on_line` gets each output line as it comes)
// and RFC 3339 stamps (`rfc3339.h`), the long-lived children started and watched
// (`long_lived_child.h`: `spawn_long_lived`, `spawn_detached` for programs the user opens, reaped
// by a thread of their own, `try_wait`, `wait_for_exit`, `stop_child`). Random version-4 UUIDs
// (`uuid.h`), strict base64 and base64url (`strict_base64.h`, namespace `core::base64`), strict
// JSON value decoding with the decoder's texts (`json_decode.h`: `field`, `optional_field`,
// `decode_as`, used by command arguments, records and other tools' files), records as field lists
// with one JSON writer (`record_json.h`) and one strict reader (`record_read.h`), local clock texts
// (`local_time.h`, with `local_rfc3339_now`), and the decoding of captured output
// (`core::decode_output` in `text.h`: UTF-8, else GBK). Every size and time limit of the area is
// in `limits.h`. Owner-only temporary files: `private_temp.h` (the per-user 0700 folder
// `<tmp>/tarnlex-<uid>`, exclusive 0600 files, publish-by-link that never replaces).
//
// Owns the one error shape of services and commands: AppError, its wire form CommandError,
// and the Result/TRY pair every fallible function uses (with `as_message`/`TRY_MSG` where a
// function that answers a plain message calls a service). Never depends on any other area.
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

// A service result: the value, or the AppError.
template <class T>
using Result = std::expected<T, AppError>;

// A command-body result that rejects with a plain user-facing message.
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
    if (fallible) return std::move(fallible).value();
    return std::unexpected(AppError::custom(std::move(fallible).error()));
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

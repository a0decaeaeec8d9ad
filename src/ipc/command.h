#pragma once
// A registered command: its declaration (what the contract table checks) and its arm.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/record_type.h"
#include "ipc/call.h"

namespace tarnlex::ipc {

class SharedObjects;

enum class Mode { sync, async };
// message: the rejection is a plain string (an AppError gives its display text);
// command_error: an AppError is sent as the CommandError JSON text.
enum class ErrorStyle { message, command_error };
enum class ReplyKind { json, raw };

struct ParamSpec {
    // argument: decoded from the front-end's object by key; shared: borrowed by key from the
    // shell's objects; app, view, window: given by the shell without a key.
    enum class Source { argument, shared, app, view, window };
    Source source;
    std::string key;   // empty for app, view, window
    std::string kind;  // contract kind of an argument ("u32", "string?", "record:Name", ...)
};

// The type of what a command answers, for the page's reply types: a listed record
// (core/record_type.h), a list of it, or the record or null, by the record's name; or a plain
// value (text, number, flag, lists and maps of them, raw bytes as `Uint8Array`) by its unnamed
// type. No type when the answer is a JSON document the body builds.
struct ReplyRecord {
    enum class Form { one, list, optional, value };
    core::RecordType (*type)() = nullptr;
    Form form = Form::one;
};

struct CommandSpec {
    std::string name;
    Mode mode = Mode::sync;
    ErrorStyle errors = ErrorStyle::message;
    ReplyKind reply = ReplyKind::json;
    std::vector<ParamSpec> params;
    // Where the command is declared (as the compiler named the file), for the command index.
    std::string source_file;
    unsigned source_line = 0;
    ReplyRecord reply_record;
};

struct Command;
// Runs one call of the command: answers it (sync) or hands it to a task (async).
using Arm = std::function<void(const std::shared_ptr<const Command>& self, Call call,
                               const std::shared_ptr<const SharedObjects>& shared)>;

struct Command {
    CommandSpec spec;
    Arm arm;
};

std::string_view to_string(Mode mode);
std::string_view to_string(ErrorStyle errors);
std::string_view to_string(ReplyKind reply);

}  // namespace tarnlex::ipc

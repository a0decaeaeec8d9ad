/*
 * Turns an AppError into the texts that leave the program. display() wraps the detail in a text
 * chosen by kind, and from_app_error() pairs that text with a coarser code, which serialize() then
 * writes as JSON. debug() stands apart and names the kind itself.
 */
#include "core/error.h"
#include "core/json_utils.h"
#include "core/say.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace tarnlex::core {

AppError AppError::io_errno(int err) { return io(std::strerror(err)); }

std::string AppError::display() const {
    switch (kind_) {
        case Kind::Io:
            return say("error.io", "IO 错误: {detail}", {detail_});
        case Kind::Database:
            return say("error.database", "数据库错误: {detail}", {detail_});
        case Kind::Json:
            return say("error.json", "JSON 解析错误: {detail}", {detail_});
        case Kind::Request:
            return say("error.request", "网络请求错误: {detail}", {detail_});
        case Kind::NotFound:
            return say("error.not_found", "未找到: {detail}", {detail_});
        case Kind::InvalidInput:
            return say("error.invalid_input", "参数无效: {detail}", {detail_});
        case Kind::Custom: return detail_;
    }
    return detail_;
}

std::string AppError::debug() const {
    // Indexed by the numeric value of Kind, so a kind added or moved in the enum must be added or
    // moved here too: NotFound is 4 and picks names[4].
    static constexpr const char* names[] = {"Io", "Database", "Json", "Request", "NotFound", "InvalidInput", "Custom"};
    return std::string(names[static_cast<int>(kind_)]) + "(" + core::dump_json(nlohmann::json(detail_)) + ")";
}

CommandError CommandError::from_app_error(AppError error) {
    const char* code = "INTERNAL";
    switch (error.kind()) {
        case AppError::Kind::Io: code = "IO_ERROR"; break;
        case AppError::Kind::Database: code = "DB_ERROR"; break;
        case AppError::Kind::NotFound: code = "NOT_FOUND"; break;
        case AppError::Kind::InvalidInput: code = "INVALID_INPUT"; break;
        // These three share one code, so a client can tell them apart only by the message.
        case AppError::Kind::Json:
        case AppError::Kind::Request:
        case AppError::Kind::Custom: code = "INTERNAL"; break;
    }
    return {code, error.display()};
}

std::string CommandError::serialize(CommandError error) {
    try {
        std::string out;
        out.reserve(128);
        // Keys and braces are fixed text; only the two values go through dump_json, which quotes
        // and escapes them.
        out += R"({"code":)";
        out += core::dump_json(nlohmann::json(error.code));
        out += R"(,"message":)";
        out += core::dump_json(nlohmann::json(error.message));
        out += '}';
        return out;
    } catch (const std::exception&) {
        // Invalid UTF-8 cannot be serialised: the bare message goes instead.
        return error.message;
    }
}

}  // namespace tarnlex::core

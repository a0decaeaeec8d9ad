/*
 * Gives two views of the local opencode.json: the raw text for a person editing it, and the parsed
 * object for setting single members. write_default_model goes through read_config_for_edit, so it
 * changes the object that is there, while write_config_text replaces the text without parsing it.
 */
#include "tool_config/opencode/config_file.h"

#include <fmt/format.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/say.h"
#include "core/text.h"
#include "tool_config/opencode/paths.h"
#include "workspace/workspace_fs.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::tool_config::opencode {

Fallible<json> read_config_for_edit() {
    const auto path = TRY(config_json_path());
    auto doc = TRY(workspace::read_json_or_empty(path));
    if (!doc.is_object()) return std::unexpected(core::say("tool_config.opencode_not_object", "解析 opencode.json 失败: 顶层不是 JSON 对象"));
    return doc;
}

Fallible<std::string> read_config_text() {
    const auto path = TRY(config_json_path());
    return TRY(workspace::read_local_text(path, "opencode.json")).value_or(std::string());
}

Fallible<void> write_config_text(std::string_view content) {
    const auto path = TRY(config_json_path());
    std::error_code ec;
    // The folder's error code is not looked at; the write below reports its own failure.
    fs::create_directories(path.parent_path(), ec);
    if (auto written = core::write_file_atomic(path, content); !written)
        return std::unexpected(core::say("workspace.unwritten", "写入 {file} 失败: {reason}", {"opencode.json", written.error()}));
    return {};
}

Fallible<std::string> read_default_model() {
    const auto path = TRY(config_json_path());
    const auto text = TRY(workspace::read_local_text(path, "opencode.json"));
    // Answered before parsing, so a missing or blank file means no default model and not an error.
    if (!text || core::is_blank(*text)) return std::string();
    const auto doc = TRY(workspace::read_json_or_empty(path));
    // end() stands for "no model" in a document that is not an object too, so one test below
    // covers both cases.
    auto model = doc.is_object() ? doc.find("model") : doc.end();
    return model != doc.end() && model->is_string() ? model->get<std::string>() : std::string();
}

Fallible<void> write_default_model(std::string_view model) {
    auto doc = TRY(read_config_for_edit());
    const std::string wanted = core::trim(model);
    auto it = doc.find("model");
    // Clearing is done when the member is absent, even if its value would read as empty: with
    // "model": null and an empty wanted model, the member is still erased. A wanted " a/b " is
    // trimmed first and so equals a stored "a/b".
    const bool same = wanted.empty() ? it == doc.end() : it != doc.end() && *it == wanted;
    if (same) return {};
    if (wanted.empty()) doc.erase("model");
    else doc["model"] = wanted;
    const auto path = TRY(config_json_path());
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    return core::write_json_atomic(path, doc);
}

}  // namespace tarnlex::tool_config::opencode

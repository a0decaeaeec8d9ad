#pragma once
// Local files into a page: the file-input list, an input given files by path, the file chooser
// a click opens answered with paths, and files pasted or dropped onto an element.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tarnlex::browser {

// The paste carries the files inside one script: 24 MiB in all, exactly that much still passes.
inline constexpr std::uintmax_t kPasteBytesCap = 24u * 1024 * 1024;

Fallible<nlohmann::json> find_file_inputs(const std::string& label);
Fallible<nlohmann::json> upload(const std::string& label, const std::string& selector, const std::vector<std::string>& files);
Fallible<nlohmann::json> upload_by_click(const std::string& label, const std::string& click_selector, const std::vector<std::string>& files);
Fallible<nlohmann::json> paste_file(const std::string& label, const std::string& selector, const std::vector<std::string>& files,
                                    const std::optional<std::string>& mode);

// Each path as an existing regular file in canonical form, in the given order.
Fallible<std::vector<std::string>> resolve_upload_paths(const std::vector<std::string>& files);
// The file metas of a paste ({name, type, b64} per file), within the cap.
Fallible<nlohmann::json> paste_metas(const std::vector<std::string>& files);
std::string mime_type_of(std::string_view file_name);

}  // namespace tarnlex::browser

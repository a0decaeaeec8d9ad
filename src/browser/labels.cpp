/*
 * Decides by prefix which labels browser operations may act on; each check returns the refusal
 * text, or nothing when the label passes.
 */
#include "browser/labels.h"

#include <fmt/format.h>

namespace tarnlex::browser {

bool is_embed_label(std::string_view label) { return label.starts_with(kEmbedPrefix); }

std::optional<std::string> check_preview_label(std::string_view label) {
    if (label.starts_with(kPreviewWindowPrefix) || is_embed_label(label)) return std::nullopt;
    return fmt::format("拒绝操作非预览窗/面板: {}（只允许 extbrowser-* 或 embed-* 前缀）", label);
}

std::optional<std::string> check_embed_label(std::string_view label) {
    if (is_embed_label(label)) return std::nullopt;
    return fmt::format("拒绝操作非嵌入面板: {}（只允许 embed-* 前缀）", label);
}

std::optional<std::string> check_forced_label(std::string_view label) {
    if (auto refused = check_embed_label(label)) return refused;
    // The prefix check above has to come first: substr throws when the label is shorter than the
    // prefix.
    auto rest = label.substr(kEmbedPrefix.size());
    bool ok = !rest.empty();
    for (char c : rest) {
        // "embed-tab_1" passes, while "embed-a/b" is refused for its slash and a bare "embed-" for
        // having nothing after the prefix.
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        ok = ok && allowed;
    }
    if (ok) return std::nullopt;
    return fmt::format("标签名不合法: {}（embed- 之后只允许字母、数字、_ 与 -）", label);
}

}  // namespace tarnlex::browser

// The clipboard commands: text and pictures in and out, and the pasted pictures kept as
// temporary files. The work is in src/files/clipboard.
#include "commands/groups.h"
#include "files/clipboard.h"
#include "ipc/registrar.h"

namespace tarnlex::commands {

// The handlers pass their arguments straight on and check nothing themselves. Their return types
// are deduced, so changing the result of a function in files/ also changes what the page receives.
void register_clipboard_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    // The MIME type stays optional all the way down, so the callee can tell a missing type from a
    // given one.
    reg.sync("save_clipboard_image", args(str("imageBase64"), opt_str("mimeType")),
             [](const std::string& data, const std::optional<std::string>& mime) { return files::save_clipboard_image(data, mime); });
    reg.sync("save_clipboard_image_from_path", args(str("sourcePath")),
             [](const std::string& source) { return files::save_clipboard_image_from_path(source); });
    // Takes the whole list in one call, so the page can clear several pictures without a command
    // for each.
    reg.sync("cleanup_clipboard_images", args(strs("filePaths")),
             [](const Strings& paths) { return files::cleanup_clipboard_images(paths); });
    reg.async("read_clipboard_text", args(), [] { return files::read_clipboard_text(); });
    reg.async("write_clipboard_text", args(str("text")), [](const std::string& text) { return files::write_clipboard_text(text); });
    reg.async("write_clipboard_image_from_path", args(str("path")),
              [](const std::string& path) { return files::write_clipboard_image_from_path(path); });
    reg.async("read_clipboard_image", args(), [] { return files::read_clipboard_image(); });
    reg.async("read_clipboard_text_for_paste", args(), [] { return files::read_clipboard_text_for_paste(); });
    // The selection has its own pair of functions, apart from the clipboard pair above.
    reg.async("read_primary_selection_text", args(), [] { return files::read_selection_text(); });
    reg.async("write_primary_selection_text", args(str("text")), [](const std::string& text) { return files::write_selection_text(text); });
}

}  // namespace tarnlex::commands

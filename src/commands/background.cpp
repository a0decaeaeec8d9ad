// The background image commands: thin declarations over background/background.h, on the
// instance's data folder. Errors are plain texts.
#include "background/background.h"
#include "background/presets.h"
#include "commands/groups.h"
#include "ipc/registrar.h"
#include "startup/app_state.h"

namespace tarnlex::commands {

using startup::AppState;

// Registers the background image commands, which hand the data folder of the running instance and
// the call's arguments to bg and return its result unchanged. The folder is read from AppState
// when the call runs, and no lambda inspects a path or id itself. Setting, reading and applying a
// preset are async, while listing, clearing and deleting are sync.
void register_background_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    namespace bg = background;
    reg.async("set_background_image", args(app<AppState>(), str("sourcePath")), [](AppState& state, const std::string& source) {
        return bg::set_background_image(state.data_dir, source);
    });
    // The image comes inside the call as text and so has no file name to take a type from, which
    // is why the extension is a separate required argument.
    reg.async("set_background_image_from_data", args(app<AppState>(), str("dataBase64"), str("ext")),
              [](AppState& state, const std::string& data, const std::string& ext) {
                  return bg::set_background_image_from_data(state.data_dir, data, ext);
              });
    reg.async("read_background_image_base64", args(app<AppState>(), str("path")), [](AppState& state, const std::string& path) {
        return bg::read_background_image_base64(state.data_dir, path);
    });
    reg.sync("list_background_images", args(app<AppState>()), [](AppState& state) { return bg::list_background_images(state.data_dir); });
    reg.async("apply_background_preset", args(app<AppState>(), str("id")), [](AppState& state, const std::string& id) {
        return bg::apply_background_preset(state.data_dir, id);
    });
    reg.sync("clear_background_image", args(app<AppState>()), [](AppState& state) { return bg::clear_background_image(state.data_dir); });
    reg.sync("delete_background_image", args(app<AppState>(), str("path")), [](AppState& state, const std::string& path) {
        return bg::delete_background_image(state.data_dir, path);
    });
}

}  // namespace tarnlex::commands

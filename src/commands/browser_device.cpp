// The embedded browser's device commands: a tab's emulated device, the preset table and the
// per-site remembered choice; and loading a URL into a tab. Bodies live in src/browser/.
#include "browser/device_switch.h"
#include "browser/devices.h"
#include "browser/site_devices.h"
#include "browser/tabs.h"
#include "commands/groups.h"
#include "commands/reply_records.h"
#include "ipc/registrar.h"

namespace tarnlex::commands {

// Each registration pairs a command name with an args list and a lambda. The descriptors match the
// lambda's parameters by position, so both must be changed together: width and height share a
// type, and swapping one side would still compile.
void register_browser_device_commands(ipc::Registrar& reg) {
    using namespace ipc::params;
    using OptU32 = std::optional<std::uint32_t>;
    using OptStr = std::optional<std::string>;
    // The width, height and user agent may be missing, and they reach emulate_mobile as empty
    // optionals, with no default filled in here.
    reg.async("browser_emulate_mobile", args(str("label"), boolean("enabled"), opt_u32("width"), opt_u32("height"), opt_str("ua")),
              [](const std::string& label, bool enabled, OptU32 width, OptU32 height, OptStr ua) {
                  return browser::emulate_mobile(label, enabled, width, height, std::move(ua));
              });
    reg.async("browser_set_device",
              args(str("label"), opt_str("device"), opt_bool("landscape"), opt_u32("width"), opt_u32("height"), opt_f64("dpr"),
                   opt_str("ua"), opt_bool("reload")),
              [](std::string label, OptStr device, std::optional<bool> landscape, OptU32 width, OptU32 height,
                 std::optional<double> dpr, OptStr ua, std::optional<bool> reload) {
                  // The braces fill the request by position, so this order must follow the member
                  // order of the type set_device takes. The strings are taken by value so that
                  // they can be moved into it.
                  return browser::set_device({std::move(label), std::move(device), landscape, width, height, dpr, std::move(ua), reload});
              });
    reg.sync("browser_get_device", args(str("label")), [](const std::string& label) { return browser::get_device(label); });
    reg.sync("browser_device_presets", args(), [] { return browser::device_preset_views(); });
    reg.sync("browser_set_device_pref", args(str("url"), str("device")),
             [](const std::string& url, const std::string& device) { return browser::set_device_pref(url, device); });
}

void register_browser_load_url_command(ipc::Registrar& reg) {
    using namespace ipc::params;
    // The page sends the label under the key childLabel here, not label as in the commands above.
    reg.async("browser_load_url", args(str("childLabel"), str("url")),
              [](const std::string& label, const std::string& url) { return browser::load_url(label, url); });
}

}  // namespace tarnlex::commands

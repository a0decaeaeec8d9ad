#include "platform/web_collection.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/gtk_internal.h"
#include "platform/uri_schemes.h"

namespace tarnlex::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFullTimerOption = "JSC_percentCPUPerMBForFullTimer";
constexpr const char* kFullTimerShare = "0.003125";

// Where the extension lies beside the executable: <bin>/../lib/tarnlex/web-extensions, in the
// build folder as once installed.
fs::path extensions_folder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    return exe.parent_path().parent_path() / "lib" / "tarnlex" / "web-extensions";
}

}  // namespace

void choose_web_collection() { ::setenv(kFullTimerOption, kFullTimerShare, 0); }

namespace detail {

void load_web_extensions(WebKitWebContext* context) {
    const fs::path folder = extensions_folder();
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return;
    webkit_web_context_set_web_extensions_directory(context, folder.c_str());
    // Only the application's own pages may ask: the extension is told their origin.
    webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(std::string(kAppOrigin).c_str()));
}

}  // namespace detail
}  // namespace tarnlex::platform

#include "platform/web_collection.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/current_exe.h"
#include "platform/gtk_internal.h"
#include "platform/uri_schemes.h"

namespace tarnlex::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFullTimerOption = "JSC_percentCPUPerMBForFullTimer";
constexpr const char* kFullTimerShare = "0.003125";
// WebKit's feature that holds the engine's timed collections back while a page is busy and then
// gives them up, waiting for a frame with time to spare for them.
constexpr const char* kOpportunisticCollection = "OpportunisticSweepingAndGarbageCollection";

// Where the extension lies beside the executable: <bin>/../lib/tarnlex/web-extensions, in the
// build folder as once installed.
fs::path extensions_folder() {
    const auto exe = core::current_exe();
    if (!exe) return {};
    return exe->parent_path().parent_path() / "lib" / "tarnlex" / "web-extensions";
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

void run_timed_collections_when_due(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); i++) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), kOpportunisticCollection) == 0)
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

}  // namespace detail
}  // namespace tarnlex::platform

/*
 * Builds the updater's settings from the application context, runs the update check and releases a
 * kept update by its id. The check gathers its settings on the calling thread, then hands them and
 * the reply to a detached thread, which gives the one answer. Closing a resource ends what a
 * successful check may have begun: the page sends back the id of the record.
 */
#include "shell/updater_operations.h"

#include <thread>

#include "core/json_utils.h"
#include "ipc/texts.h"
#include "shell/shell.h"

namespace tarnlex::shell {

updater::UpdaterConfig updater_config(const ApplicationContext& ctx, const std::optional<std::string>& endpoints_setting) {
    updater::UpdaterConfig out;
    out.current_version = ctx.config.version;
    if (ctx.installer == InstallerKind::Deb) out.installer = updater::PackageKind::Deb;
    if (ctx.installer == InstallerKind::Rpm) out.installer = updater::PackageKind::Rpm;
    if (ctx.installer == InstallerKind::AppImage) out.installer = updater::PackageKind::AppImage;
    auto it = ctx.config.plugins.find("updater");
    // Without an "updater" object the result holds just the version and package kind, and
    // endpoints_setting is not looked at.
    if (it == ctx.config.plugins.end() || !it->second.is_object()) return out;
    const auto& settings = it->second;
    if (auto e = settings.find("endpoints"); e != settings.end() && e->is_array())
        for (const auto& url : *e)
            if (url.is_string()) out.endpoints.push_back(url.get<std::string>());
    if (auto k = settings.find("pubkey"); k != settings.end() && k->is_string()) out.pubkey = k->get<std::string>();
    if (endpoints_setting) {
        auto given = core::parse_json(*endpoints_setting);
        std::vector<std::string> urls;
        if (given.is_array())
            for (const auto& url : given)
                if (url.is_string() && !url.get<std::string>().empty()) urls.push_back(url.get<std::string>());
        // A setting that yields no usable URL leaves the built endpoints in place: [] or ["", 5]
        // changes nothing.
        if (!urls.empty()) out.endpoints = std::move(urls);
    }
    return out;
}

void answer_updater_check(const ApplicationContext& ctx, platform::IpcReply reply) {
    std::optional<std::string> setting;
    if (shell_services().read_setting) setting = shell_services().read_setting(kUpdaterEndpointsSetting);
    // The thread owns its config and reply, so it needs neither ctx nor the caller's frame after
    // detaching.
    std::thread([config = updater_config(ctx, setting), reply = std::move(reply)]() mutable {
        auto found = updater::check(config);
        if (!found) return std::move(reply).reject(core::dump_json(nlohmann::json(found.error())));
        std::move(reply).json(*found ? core::dump_json(updater::to_json(**found)) : std::string("null"));
    }).detach();
}

Fallible<nlohmann::json> close_resource(const nlohmann::json& args) {
    auto rid = args.find("rid");
    // A negative number, a fraction or a text such as "5" is refused here.
    if (rid == args.end() || !rid->is_number_unsigned())
        return std::unexpected(ipc::texts::invalid_args("close", "rid", "expected an unsigned number"));
    if (!updater::release_record(rid->get<std::uint32_t>())) return std::unexpected(std::string("resource id invalid"));
    return nlohmann::json();
}

}  // namespace tarnlex::shell

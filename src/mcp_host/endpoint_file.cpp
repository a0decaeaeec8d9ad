/*
 * Writes the file through which clients find this instance's endpoint, and clears away such files
 * left by numbered instances that no longer run. Both halves share one naming scheme:
 * endpoint_file_path builds the name from the instance number, and instance_of_file_name reads the
 * number back. A leftover counts as abandoned when nobody holds that instance's lock file, and it
 * is deleted only once it is also old enough; the others are reported as orphans.
 */
#include "mcp_host/endpoint_file.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/record_json.h"
#include "mcp_host/limits.h"
#include "mcp_host/log_target.h"
#include "mcp_host/tool_dispatch.h"
#include "mcp_server/handoff.h"
#include "startup/app_state.h"

namespace fs = std::filesystem;

namespace tarnlex::mcp_host {
namespace {

// Prefix and suffix are used both to build and to parse names; changing one leaves files written
// under the old name out of the cleanup.
constexpr std::string_view kInstanceFilePrefix = "mcp-rpc-instance-";
constexpr std::string_view kInstanceFileSuffix = ".json";

std::optional<std::uint32_t> instance_of_file_name(std::string_view name) {
    if (!name.starts_with(kInstanceFilePrefix) || !name.ends_with(kInstanceFileSuffix)) return std::nullopt;
    // "mcp-rpc-instance-2.json" has 23 characters; less 17 for the prefix and 5 for the suffix,
    // one remains: "2". The lengths cannot overlap, because the prefix contains no dot.
    const auto middle = name.substr(kInstanceFilePrefix.size(), name.size() - kInstanceFilePrefix.size() - kInstanceFileSuffix.size());
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), n);
    // The whole middle must be a number that fits 32 bits: "", "2a", "-1" and "4294967296" are
    // refused, so unrelated files are not taken for instance files.
    if (middle.empty() || ec != std::errc{} || end != middle.data() + middle.size()) return std::nullopt;
    return n;
}

// A running numbered instance holds its lock file; a missing file, or one we can take, has no holder.
bool instance_alive(const fs::path& data_dir, std::uint32_t n) {
    const auto lock = data_dir / fmt::format("instance-{}.lock", n);
    std::error_code ec;
    if (!fs::exists(lock, ec)) return false;
    // Being able to take the lock proves that nobody holds it. The lock taken here is a temporary
    // that ends with this statement.
    return !startup::InstanceLock::try_take(lock).has_value();
}

// The file clients read to find this instance's endpoint.
struct EndpointFile {
    nlohmann::json instance_id;
    std::string mcp_url;
    std::string token;
    std::string url;
    std::string proof_key;
    std::optional<std::string> stdio_socket;
};
constexpr auto fields_of(const EndpointFile*) {
    using E = EndpointFile;
    // These names are the file's format for its readers. The socket's name comes from the handoff
    // header, and the member is left out when there is no socket.
    return std::tuple{core::field("instance_id", &E::instance_id), core::field("mcpUrl", &E::mcp_url),
                      core::field("token", &E::token), core::field("url", &E::url),
                      core::field("proofKey", &E::proof_key),
                      core::field(mcp_server::handoff::kSocketMember.data(), &E::stdio_socket).absent_omitted()};
}

std::uint64_t age_secs(const fs::path& path) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    // An unreadable time, like one in the future below, gives age 0, so a file of unknown age
    // counts as fresh and is not deleted for its age.
    if (ec) return 0;
    const auto age = fs::file_time_type::clock::now() - written;
    if (age.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
}

}  // namespace

fs::path endpoint_file_path(const startup::AppState& state) {
    // The unnumbered instance's file lacks the instance prefix, so the cleanup below does not
    // match it.
    if (!state.instance.named) return state.app_data_dir / "mcp-rpc.json";
    return state.app_data_dir / fmt::format("{}{}{}", kInstanceFilePrefix, state.instance.number, kInstanceFileSuffix);
}

Fallible<fs::path> write_endpoint_file(const startup::AppState& state, const std::string& url, const std::string& mcp_url,
                                       const std::string& token, const std::string& proof_key,
                                       const std::optional<fs::path>& stdio_socket) {
    const auto path = endpoint_file_path(state);
    std::optional<std::string> socket;
    if (stdio_socket) socket = stdio_socket->string();
    // mcp_url comes before url here but after it in the parameter list; the order must follow the
    // fields of EndpointFile.
    const auto content = core::record_json(EndpointFile{instance_id_json(state), mcp_url, token, url, proof_key, std::move(socket)});
    // Owner-only from its first byte, and no backup copy of an older token beside it.
    TRY(core::write_file_atomic(path, core::dump_json(content, 2), core::NewFileMode::OwnerOnly));
    return path;
}

LegacyInstanceFiles remove_legacy_instance_files(const startup::AppState& state) {
    LegacyInstanceFiles out;
    std::error_code ec;
    fs::directory_iterator it(state.app_data_dir, ec);
    // A data folder that cannot be opened gives an empty result, not an error.
    if (ec) return out;
    std::vector<OrphanEndpointFile> found;
    for (const auto& entry : it) {
        const auto name = entry.path().filename().string();
        const auto n = instance_of_file_name(name);
        // Skips names of another form and this instance's own file, which must stay while it runs.
        if (!n || (state.instance.named && *n == state.instance.number)) continue;
        if (instance_alive(state.app_data_dir, *n)) continue;
        found.push_back({entry.path(), *n, age_secs(entry.path())});
    }
    // Directory order is unspecified; sorting by instance number makes both result lists and the
    // log repeatable.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.instance_id < b.instance_id; });
    const auto max_age = static_cast<std::uint64_t>(limits::kOrphanFileAge.count());
    for (auto& file : found) {
        // A young file is kept and reported, even though its instance holds no lock.
        if (file.age_secs < max_age) {
            out.orphans.push_back(std::move(file));
            continue;
        }
        std::error_code removed;
        fs::remove(file.path, removed);
        if (removed) {
            core::log::warn(kLogTarget, "删除遗留端点文件 {} 失败：{}", file.path.string(), removed.message());
            // A file that could not be deleted is still there, so it is reported with the orphans.
            out.orphans.push_back(std::move(file));
            continue;
        }
        // Whole hours, rounded down: 9000 seconds are logged as 2.
        core::log::info(kLogTarget, "已删除遗留的多开实例端点文件 {}（实例 {} 的锁无人持有，文件 {} 小时未动）",
                        file.path.string(), file.instance_id, file.age_secs / 3600);
        out.deleted.push_back(file.path.string());
    }
    return out;
}

}  // namespace tarnlex::mcp_host

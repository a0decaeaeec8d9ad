/*
 * Passes danger confirmations through small JSON files in one per-user folder. claim_requests
 * takes the request files out of the folder and hands the parsed ones to its sink;
 * respond_danger_command later writes the answer, tied to the request by the id alone. The
 * functions keep no state of their own between calls, so what is pending is whatever lies in the
 * folder.
 */
#include "claude_settings/danger_exchange.h"

#include <cstdlib>
#include <fmt/format.h>
#include <unistd.h>

#include "core/files.h"
#include "core/json_utils.h"
#include "core/private_temp.h"
#include "core/say.h"

namespace fs = std::filesystem;

namespace tarnlex::claude_settings {
namespace {

constexpr std::string_view kExchangeFolderName = "tarnlex-danger-guard";
constexpr std::string_view kRequestSuffix = ".req.json";

// The pointer leads into doc and is valid only as long as doc lives; null means missing or not a
// string.
const nlohmann::json* string_member(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

nlohmann::ordered_json to_json(const DangerRequest& r) {
    return {{"id", r.id}, {"command", r.command}, {"label", r.label}, {"sessionId", r.session_id}, {"ts", r.ts}};
}

std::optional<DangerRequest> parse_danger_request(std::string_view text) {
    auto doc = core::parse_json(text);
    if (!doc.is_object()) return std::nullopt;
    auto* id = string_member(doc, "id");
    auto* command = string_member(doc, "command");
    auto* label = string_member(doc, "label");
    if (!id || !command || !label) return std::nullopt;
    DangerRequest request{id->get<std::string>(), command->get<std::string>(), label->get<std::string>(), "", 0};
    // The optional members may be absent or null and then keep their defaults, but a wrong type
    // rejects the whole request: "ts": null gives 0, "ts": 12.5 gives no request.
    if (auto it = doc.find("sessionId"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        request.session_id = it->get<std::string>();
    }
    if (auto it = doc.find("ts"); it != doc.end() && !it->is_null()) {
        if (!it->is_number_integer()) return std::nullopt;
        request.ts = it->get<std::int64_t>();
    }
    return request;
}

fs::path exchange_dir() {
    // A relative value is ignored, since it would make the folder depend on the working directory
    // of each process.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && fs::path(runtime).is_absolute())
        return fs::path(runtime) / std::string(kExchangeFolderName);
    return fs::path("/tmp") / fmt::format("{}-{}", kExchangeFolderName, ::getuid());
}

Fallible<fs::path> open_exchange_dir() {
    fs::path dir = exchange_dir();
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    TRY(core::ensure_strict_private_dir(dir));
    return dir;
}

bool valid_request_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Fallible<void> respond_danger_command(const std::string& id, bool approved) {
    // Must come before the path is built, because the id becomes a file name: "../x" fails on its
    // first character.
    if (!valid_request_id(id)) return std::unexpected(core::say("claude_settings.bad_request_id", "非法的确认 id"));
    fs::path dir = TRY(open_exchange_dir());
    const std::string body = core::dump_json(nlohmann::json{{"approved", approved}});
    return core::write_file_atomic_with_mode(dir / (id + ".res.json"), body, 0600);
}

void claim_requests(const fs::path& dir, const std::function<void(const DangerRequest&)>& sink) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing error ends this pass quietly; requests not reached stay in the folder.
        if (ec) return;
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (!name.ends_with(kRequestSuffix)) continue;
        // Read before the removal takes the text away. A request that is unreadable or does not
        // parse is removed too, and never reaches sink.
        auto text = core::read_file(path);
        std::error_code removed;
        fs::remove(path, removed);  // claims the request; a failure changes nothing here
        if (!text) continue;
        if (auto request = parse_danger_request(*text)) sink(*request);
    }
}

}  // namespace tarnlex::claude_settings

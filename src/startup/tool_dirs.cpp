/*
 * Works out where each agent tool keeps its configuration and gives a numbered instance its own
 * set of folders. For such an instance the folders are created, seeded from the default instance's
 * files, rid of the application's own MCP entries, and then announced through environment
 * variables. The default instance gets its usual paths back with none of that. Seeding never
 * replaces a file already there, whereas the Claude MCP servers are merged in again at every
 * start.
 */
#include "startup/tool_dirs.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

#include "core/child_env.h"
#include "core/file_logs.h"
#include "core/files.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "providers/opencode/opencode_provider.h"
#include "startup/mcp_entries.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tarnlex::startup {
namespace {

constexpr std::string_view kToolDirsLogTarget = "tarnlex_lib";
// The application's own MCP entry names (release and development builds).
constexpr std::string_view kOwnMcpEntries[] = {"tarnlex", "tarnlex-dev"};

// A missing, unreadable or malformed file all give none, so a caller that must tell them apart has
// to check for existence itself.
std::optional<json> read_json(const fs::path& p) {
    auto text = core::read_file(p);
    if (!text) return std::nullopt;
    auto doc = core::parse_json(*text);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

// The remover answers with an error, true for an entry taken out, or false for none found, which
// is not logged. A failure on one name does not stop the next.
template <class Remove>
void remove_own_entries(const fs::path& file, Remove remove) {
    for (auto name : kOwnMcpEntries) {
        auto r = remove(file, name);
        if (!r) core::log::warn(kToolDirsLogTarget, "摘除复制来的 {} 条目失败（不影响启动）: {}", name, r.error());
        else if (*r) core::log::info(kToolDirsLogTarget, "已从复制来的配置中摘掉主实例的 {} 条目: {}", name, file.string());
    }
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Claude Code's MCP servers are shared with the instance at every start, minus our own entry.
void sync_mcp_servers(const fs::path& home, const fs::path& instance_claude) {
    auto source = read_json(home / ".claude.json");
    if (!source || !source->is_object()) return;
    auto servers = source->find("mcpServers");
    if (servers == source->end() || !servers->is_object()) return;
    json copy = *servers;
    for (auto name : kOwnMcpEntries) copy.erase(std::string(name));

    const fs::path target_path = instance_claude / ".claude.json";
    json target = json::object();
    std::error_code ec;
    if (fs::exists(target_path, ec)) {
        auto t = read_json(target_path);
        if (!t || !t->is_object()) return;  // never overwrite a file we cannot read
        target = std::move(*t);
    }
    auto it = target.find("mcpServers");
    if (it != target.end() && it->is_object()) {
        // The source wins on equal names and other servers stay: source {a:1} with target
        // {a:2,b:3} gives {a:1,b:3}. A server deleted from the source therefore remains in the
        // instance.
        for (auto& [k, v] : copy.items()) (*it)[k] = v;
    } else {
        target["mcpServers"] = copy;
    }
    auto written = core::write_json_atomic(target_path, target);
    if (written) core::log::info(kToolDirsLogTarget, "已同步 mcpServers 到实例: {}", target_path.string());
    else core::log::warn(kToolDirsLogTarget, "同步 mcpServers 失败: {}", written.error());
}

}  // namespace

// Only computes paths and touches no disk. The values are positional, so both lists must keep the
// same field order. Instance 2 gets .claude-instance-2, but .pi-instance-2/agent, with the suffix
// on the parent folder.
ToolConfigDirs tool_config_dirs(const fs::path& h, const InstanceIdentity& id) {
    if (!id.named) {
        return {h / ".claude", h / ".codex", h / ".gemini", h / ".local/share/opencode",
                h / ".grok", h / ".kimi-code", h / ".codebuddy", h / ".pi/agent"};
    }
    auto suffix = fmt::format("-instance-{}", id.number);
    return {h / (".claude" + suffix), h / (".codex" + suffix), h / (".gemini" + suffix),
            h / ".local/share" / ("opencode" + suffix) / "opencode", h / (".grok" + suffix),
            h / (".kimi-code" + suffix), h / (".codebuddy" + suffix), h / (".pi" + suffix) / "agent"};
}

Fallible<ToolConfigDirs> prepare_tool_config_dirs(const fs::path& h, const InstanceIdentity& id) {
    core::startup_log(fmt::format("用户主目录: {}", h.string()));
    // Done before the check for a numbered instance, so the default one benefits too, and before
    // sync_mcp_servers reads the same file.
    if (core::repair_trailing_garbage(h / ".claude.json") == core::RepairOutcome::Repaired)
        core::startup_log("已自动修复损坏的 ~/.claude.json（尾部垃圾型）");

    ToolConfigDirs dirs = tool_config_dirs(h, id);
    if (!id.named) return dirs;

    for (const auto* dir : {&dirs.claude, &dirs.codex, &dirs.gemini, &dirs.opencode, &dirs.grok, &dirs.kimi,
                            &dirs.codebuddy, &dirs.pi}) {
        std::error_code ec;
        // A folder that already exists is no error. The first real failure ends the preparation,
        // leaving the folders made so far.
        fs::create_directories(*dir, ec);
        if (ec) return std::unexpected(AppError::io(fmt::format("{}: {}", dir->string(), ec.message())).display());
    }
    const ToolConfigDirs ordinary = tool_config_dirs(h, InstanceIdentity{});
    startup::copy_config_into_instance(ordinary.claude, dirs.claude);
    // Entries are removed only from a file copied during this call. On later starts the file
    // already exists, so an entry the instance has since gained is kept.
    if (contains(startup::copy_config_into_instance(ordinary.codex, dirs.codex), "config.toml"))
        remove_own_entries(dirs.codex / "config.toml", remove_codex_mcp_entry);
    if (contains(startup::copy_config_into_instance(ordinary.gemini, dirs.gemini), "settings.json"))
        remove_own_entries(dirs.gemini / "settings.json", [](const fs::path& file, std::string_view name) {
            return remove_json_mcp_entry(file, "mcpServers", name);
        });
    startup::copy_config_into_instance(ordinary.grok, dirs.grok);
    startup::copy_config_into_instance(ordinary.kimi, dirs.kimi);
    sync_mcp_servers(h, dirs.claude);

    startup::set_env_var("CLAUDE_CONFIG_DIR", dirs.claude.string());
    startup::set_env_var("CODEX_HOME", dirs.codex.string());
    startup::set_env_var("GEMINI_HOME", dirs.gemini.string());
    // Takes the folder above opencode's own, such as .local/share/opencode-instance-2, which is
    // why the suffix sits on the parent.
    providers::opencode::set_instance_data_home(dirs.opencode.parent_path());
    startup::set_env_var("GROK_HOME", dirs.grok.string());
    startup::set_env_var("KIMI_CODE_HOME", dirs.kimi.string());
    startup::set_env_var("CODEBUDDY_CONFIG_DIR", dirs.codebuddy.string());
    startup::set_env_var("PI_CODING_AGENT_DIR", dirs.pi.string());
    core::log::info(kToolDirsLogTarget, "隔离配置目录: claude={}, codex={}, gemini={}, opencode={}, grok={}, kimi={}, codebuddy={}, pi={}",
              dirs.claude.string(), dirs.codex.string(), dirs.gemini.string(), dirs.opencode.string(),
              dirs.grok.string(), dirs.kimi.string(), dirs.codebuddy.string(), dirs.pi.string());
    return dirs;
}

// Returns only the names copied by this call, so a second start with both files in place returns
// an empty list.
std::vector<std::string> copy_config_into_instance(const fs::path& source, const fs::path& instance) {
    std::vector<std::string> copied;
    for (const char* name : {"settings.json", "config.toml"}) {
        const fs::path from = source / name;
        const fs::path to = instance / name;
        std::error_code ec;
        if (!fs::exists(from, ec) || fs::exists(to, ec)) continue;
        // With no overwrite option, a target that appears after the check above makes the copy
        // fail instead of being replaced.
        fs::copy_file(from, to, fs::copy_options::none, ec);
        if (ec) {
            core::log::warn(startup::kToolDirsLogTarget, "复制配置文件失败 {} -> {}: {}", from.string(), to.string(), ec.message());
            continue;
        }
        core::log::info(startup::kToolDirsLogTarget, "已复制配置文件到实例目录: {}", to.string());
        // Recorded before the status line is removed, so trouble in that step still leaves the
        // file counted as copied.
        copied.emplace_back(name);
        if (std::string_view(name) != "settings.json") continue;
        // The status line runs a script of the default instance; the user turns it on again per instance.
        auto doc = startup::read_json(to);
        if (!doc || !doc->is_object() || !doc->contains("statusLine")) continue;
        doc->erase("statusLine");
        if (core::write_json_atomic(to, *doc))
            core::log::info(startup::kToolDirsLogTarget, "已从实例 settings.json 移除 statusLine（需用户手动开启）");
    }
    return copied;
}

void set_env_var(const std::string& name, const std::string& value) { core::set_child_env_var(name, value); }

}  // namespace tarnlex::startup

/*
 * Reads and changes the list of projects allowed to run what their repositories name. The check
 * and the change both pass the path through canonical_project, so a project is found however its
 * path is written. A failed database read comes back as an error, not as a "no".
 */
#include "git/trust.h"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/json_utils.h"
#include "core/text.h"
#include "database/settings.h"

namespace fs = std::filesystem;

namespace tarnlex::git {
namespace {

// One folder, one name: a trailing slash, "." or a link in the path does not make another one.
std::string canonical_project(const std::string& project_path) {
    // weakly_canonical resolves links in the part of the path that exists, so a missing folder
    // still gets a key. On an error the path is only tidied as text and keeps its links.
    std::error_code ec;
    auto path = fs::weakly_canonical(fs::absolute(project_path, ec), ec);
    if (ec) path = fs::path(project_path).lexically_normal();
    return std::string(core::trim_trailing_slashes(path.string(), core::SlashRoot::Keep));
}

Fallible<std::vector<std::string>> trusted_list(database::Database& db, database::ConnectionHandle& handle) {
    const auto stored = TRY_MSG(database::get_setting(db, handle, kTrustedProjectsSetting));
    std::vector<std::string> out;
    if (!stored) return out;
    auto doc = core::parse_json(*stored);
    if (!doc.is_array()) return out;  // unreadable: nothing trusted
    for (const auto& item : doc)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace

Fallible<bool> is_project_trusted(database::Database& db, const std::string& project_path) {
    // On the reading connection: a status asked while rows are written does not wait for them.
    const auto list = TRY(trusted_list(db, db.read()));
    return std::find(list.begin(), list.end(), canonical_project(project_path)) != list.end();
}

Fallible<void> set_project_trusted(database::Database& db, const std::string& project_path, bool trusted) {
    auto list = TRY(trusted_list(db, db.main()));
    const auto key = canonical_project(project_path);
    // Erasing before adding keeps one entry per path however often it is marked, and sorting makes
    // the stored text independent of the order of marking.
    std::erase(list, key);
    if (trusted) list.push_back(key);
    std::sort(list.begin(), list.end());
    return core::as_message(database::set_setting(db, db.main(), kTrustedProjectsSetting, core::dump_json(nlohmann::json(list))));
}

std::string untrusted_refusal(const std::string& project_path) {
    return fmt::format(
        "{} 尚未信任项目 {} 的 Git 仓库：它的配置可以在暂存、提交、切换分支、拉取和推送时运行程序（钩子、过滤器、sshCommand）。"
        "确认仓库来源可信后信任该项目再重试",
        kUntrustedPrefix, project_path);
}

}  // namespace tarnlex::git

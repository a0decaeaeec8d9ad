// The file panel's commands: local files, terminal paths, searches, slash commands, pictures of
// files, link previews and IntelliJ IDEA. Bodies are thin; the work is in src/files.
#include "commands/app_db.h"
#include "commands/groups.h"
#include "core/home_dir.h"
#include "core/path_env.h"
#include "core/say.h"
#include "database/settings.h"
#include "files/ide.h"
#include "files/local_files.h"
#include "files/project_search.h"
#include "files/slash_commands.h"
#include "files/terminal_path.h"
#include "files/trash.h"
#include "files/preview_image.h"
#include "files/url_preview.h"
#include "ipc/registrar.h"
#include "platform/folder_chooser.h"
#include "platform/opener.h"
#include "workspace/tool_paths.h"

namespace tarnlex::commands {

using namespace ipc::params;
using startup::AppState;

namespace {

// Registers the file panel's commands and, in a second function, those for IntelliJ IDEA. Most
// handlers pass their arguments straight to the file services; the ones here with logic of their
// own open or reveal a path, find the home folder or gather the tools' folders for the slash
// command scan. The IDEA launcher's path is shared state, stored in the database settings under
// this one key. Opening a project may update it, the icon command reads it, and the page can read
// or set it directly.
constexpr std::string_view kIdeaPathKey = "idea_path";

// Reads through db.read(), while the writes below use db.main(). The result has two layers: an
// error if the settings cannot be read, and an empty optional if nothing is stored. as_message
// turns the service's error into the plain text form that Fallible carries.
Fallible<std::optional<std::string>> stored_idea_path(database::Database& db) {
    return core::as_message(database::get_setting(db, db.read(), kIdeaPathKey));
}

// Collects the folders that the slash command scan looks in. Codex and Gemini come from the
// application state; the others are looked up anew at each call.
files::CommandHomes command_homes(AppState& state) {
    files::CommandHomes homes;
    homes.codex = state.tool_dirs.codex;
    homes.gemini = state.tool_dirs.gemini;
    // A lookup may find no folder. The member then keeps its initial value and the remaining tools
    // are still filled in, so one missing tool does not stop the scan. The three lines below work
    // the same way.
    if (auto g = workspace::grok_home()) homes.grok = *g;
    if (auto k = workspace::kimi_home()) homes.kimi = *k;
    if (auto c = workspace::codebuddy_home()) homes.codebuddy = *c;
    if (auto i = workspace::pi_agent_dir()) homes.pi = *i;
    // Assigned without a check, unlike the folders above, so a missing home folder is passed on to
    // the scan and raises no error here.
    homes.user_home = core::home_dir();
    return homes;
}

}  // namespace

void register_project_file_commands(ipc::Registrar& reg) {
    // The homes are built inside the handler and not at registration, so each scan sees the
    // folders as they are at that time. The provider is optional and goes on unchanged.
    reg.sync("scan_project_commands", args(shared<AppState>("state"), str("projectPath"), opt_str("providerId")),
             [](AppState& state, const std::string& project, const std::optional<std::string>& provider) {
                 return files::scan_project_commands(project, provider, command_homes(state));
             });
    // The entries pass through two steps: TRY stops at a listing error, then entries_json shapes
    // them for the JsonReply.
    reg.async("list_directory", args(str("path")), [](const std::string& path) -> Fallible<ipc::JsonReply<std::vector<files::FileEntry>>> {
        return ipc::JsonReply<std::vector<files::FileEntry>>{files::entries_json(TRY(files::list_dir_entries(path)))};
    });
    // A missing maxResults stays an empty optional, so the search applies its own limit. The two
    // symbol searches further down do the same.
    reg.async("search_project_files", args(str("projectPath"), str("query"), opt_usize("maxResults")),
              [](const std::string& project, const std::string& query, std::optional<std::size_t> max) {
                  return files::search_project_files(project, query, max);
              });
    // JSON text can hold a zero character, but a C string ends at the first one: "a.txt", a zero
    // and ".png" would be opened as "a.txt". Such a path is therefore refused first, with the
    // system's own text for EINVAL.
    reg.sync("open_file_in_system", args(str("path")), [](const std::string& path) -> Fallible<void> {
        // GIO hands the path to the program registered for its type; no shell ever sees it.
        if (path.find('\0') != std::string::npos) return std::unexpected(core::say("files.open_failed", "打开文件失败: {cause}", {files::os_error_text(EINVAL)}));
        // A failure to open keeps the same message as the refusal above and differs only in the
        // cause filled into it.
        if (auto r = platform::open_path(path); !r) return std::unexpected(core::say("files.open_failed", "打开文件失败: {cause}", {r.error()}));
        return {};
    });
    // The base folder is optional, because a path taken from a terminal may be relative to a
    // folder that the caller does not know.
    reg.async("resolve_terminal_path", args(str("raw"), opt_str("baseDir")),
              [](const std::string& raw, const std::optional<std::string>& base) {
                  return files::resolve_terminal_path(raw, base);
              });
    reg.sync("reveal_in_explorer", args(str("path")), [](const std::string& path) -> Fallible<void> {
        // The same refusal as in open_file_in_system, for the same reason: past this point the
        // zero character would cut the path short.
        if (path.find('\0') != std::string::npos) return std::unexpected(core::say("files.unrevealed", "打开资源管理器失败: {reason}", {files::os_error_text(EINVAL)}));
        if (auto r = platform::reveal_path(path); !r) return std::unexpected(core::say("files.unrevealed", "打开资源管理器失败: {reason}", {r.error()}));
        return {};
    });
    reg.async("read_text_file", args(str("path")), [](const std::string& path) { return files::read_text_file(path); });
    // Project and file come as two arguments, so the service knows which project the file is meant
    // to belong to, which read_text_file cannot tell.
    reg.async("read_project_text_file", args(str("projectPath"), str("filePath")),
              [](const std::string& project, const std::string& file) { return files::read_project_text_file(project, file); });
    reg.async("write_text_file", args(str("path"), str("content")),
              [](const std::string& path, const std::string& content) { return files::write_text_file(path, content); });
    reg.async("read_file_as_data_url", args(str("path")), [](const std::string& path) { return files::read_file_as_data_url(path); });
    reg.async("read_text_file_head", args(str("path"), opt_usize("maxBytes")),
              [](const std::string& path, std::optional<std::size_t> max) { return files::read_text_file_head(path, max); });
    reg.async("get_shell_thumbnail", args(str("path"), opt_u32("size")),
              [](const std::string& path, std::optional<std::uint32_t> size) { return files::shell_thumbnail(path, size); });
    // The launcher is looked up in the settings first, and the search path from fix_path_env goes
    // along with it.
    reg.async("get_ide_icon", args(db(), opt_u32("size")),
              [](database::Database& db, std::optional<std::uint32_t> size) {
                  // A settings store that cannot be read counts as no stored launcher.
                  auto stored = stored_idea_path(db);
                  // Three cases become two: a read error and an empty setting both give nullopt,
                  // and a stored path is passed on. An icon is thus still looked for when the
                  // settings fail, whereas open_in_idea stops on the same error.
                  return files::ide_icon(stored ? *stored : std::nullopt, size, core::fix_path_env());
              });
    reg.async("fetch_url_preview", args(str("url")), [](const std::string& url) {
        return files::fetch_url_preview(url);
    });
    reg.async("fetch_url_preview_image", args(str("url")), [](const std::string& url) { return files::fetch_preview_image(url); });
    // The new name is an argument of its own beside the full old path, so the caller does not
    // build the target path.
    reg.sync("rename_path", args(str("path"), str("newName")),
             [](const std::string& path, const std::string& name) { return files::rename_path(path, name); });
    reg.async("delete_to_trash", args(str("path")), [](const std::string& path) { return files::delete_to_trash(path); });
    reg.sync("create_file", args(str("dir"), str("name")),
             [](const std::string& dir, const std::string& name) { return files::create_file(dir, name); });
    reg.sync("create_subdir", args(str("dir"), str("name")),
             [](const std::string& dir, const std::string& name) { return files::create_named_dir(dir, name); });
    reg.async("find_symbol_definitions", args(str("projectPath"), str("symbol"), opt_usize("maxResults")),
              [](const std::string& project, const std::string& symbol, std::optional<std::size_t> max) {
                  return files::find_symbol_definitions(project, symbol, max);
              });
    reg.async("find_symbol_references", args(str("projectPath"), str("symbol"), opt_usize("maxResults")),
              [](const std::string& project, const std::string& symbol, std::optional<std::size_t> max) {
                  return files::find_symbol_references(project, symbol, max);
              });
    reg.sync("check_directory_exists", args(str("path")), [](const std::string& path) { return files::check_directory_exists(path); });
    reg.sync("create_directory", args(str("path")), [](const std::string& path) { return files::create_directory(path); });
    // The page expands "~" and "$HOME" in the folders people type with this.
    reg.sync("get_home_dir", args(), []() -> Fallible<std::string> {
        // The home folder may be unknown, so it must be checked before it is used as a path; the
        // page then gets an error text and no made-up folder.
        auto home = core::home_dir();
        if (!home) return std::unexpected(core::say("providers.no_home", "无法获取用户主目录"));
        return home->string();
    });
    // The desktop's folder chooser over the calling window: the folder picked, or null.
    reg.async("pick_folder", args(str("title"), opt_str("start"), ipc::params::window()),
              [](const std::string& title, const std::optional<std::string>& start, const ipc::CallingWindow& w) {
                  // The label tells the chooser which window made the call. The start folder may
                  // be missing and is passed on as an optional.
                  return platform::choose_folder(w.label, title, start);
              });
    // The desktop's save chooser over the calling window, filled with the suggested path: the
    // path picked, or null.
    reg.async("pick_save_path", args(str("title"), str("suggested"), ipc::params::window()),
              [](const std::string& title, const std::string& suggested, const ipc::CallingWindow& w) {
                  // The suggested path is required here, unlike the optional start folder of
                  // pick_folder.
                  return platform::choose_save_path(w.label, title, suggested);
              });
}

// A second registration function, so both have to be called for the page to have the full set of
// file commands. They share the settings key and the reading helper above.
void register_idea_commands(ipc::Registrar& reg) {
    reg.sync("open_in_idea", args(db(), str("path")),
             [](database::Database& db, const std::string& path) -> Fallible<void> {
                 // A settings store that cannot be read ends the command here, before anything is
                 // started.
                 auto stored = TRY(stored_idea_path(db));
                 // TRY leaves if IDEA could not be opened, so the store below is not reached and a
                 // failed attempt does not replace the remembered launcher.
                 auto opened = TRY(files::open_in_idea(path, stored, files::default_idea_places()));
                 // Remember the launcher a search found once it started; a failed store costs only a later search.
                 if (opened.found)
                     (void)database::set_setting(db, db.main(), kIdeaPathKey, *opened.found);
                 // Reached whether or not the launcher could be stored, so the command reports
                 // success once IDEA was opened.
                 return {};
             });
    // The path is stored as given, without a check that it names a launcher. It replaces what an
    // earlier open may have remembered under the same key.
    reg.sync("set_idea_path", args(db(), str("ideaPath")),
             [](database::Database& db, const std::string& value) -> Result<void> {
                 return database::set_setting(db, db.main(), kIdeaPathKey, value);
             });
    // Returns both layers of the helper's result, so the page can tell that no path is stored from
    // a failure to read the settings.
    reg.sync("get_idea_path", args(db()), [](database::Database& db) {
        return stored_idea_path(db);
    });
}

}  // namespace tarnlex::commands

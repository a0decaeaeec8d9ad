/*
 * Searches a project folder without an index: files by part of their path, symbols by regular
 * expressions tried on one line at a time. The searches start alike, clamping the result cap,
 * checking the folder and cleaning the input; an empty or unusable query yields an empty list, not
 * an error. The file search works straight from the walk's entries. The two symbol searches share
 * SourceSearch, which reads source files in batches on several threads and hands the hits to a
 * callback on the calling thread. That callback must keep the result count current, since the stop
 * test reads it.
 */
#include "files/project_search.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <array>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/record_json.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/text.h"
#include "files/limits.h"
#include "files/local_files.h"
#include "files/project_walk.h"

namespace tarnlex::files {
namespace {

// Zero is raised to 1 and anything above cap is lowered to it; fallback applies only when the
// caller gave no number.
std::size_t clamp_results(std::optional<std::size_t> asked, std::size_t fallback, std::size_t cap) {
    return std::clamp<std::size_t>(asked.value_or(fallback), 1, cap);
}

std::string project_text(const std::string& project) {
    // "/work/app/" becomes "/work/app", so that joining with "/" gives no double slash. "/" itself
    // is kept, as cutting it would leave an empty path.
    return project.ends_with("/") && project.size() > 1 ? project.substr(0, project.size() - 1) : project;
}

bool is_project_folder(const std::string& project) {
    struct stat st {};
    // The NUL test is needed because c_str() would end at the first NUL and stat would look at a
    // different, shorter path. stat follows links, so the project folder may itself be a link.
    return project.find('\0') == std::string::npos && ::stat(project.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads a file whole into `out` (its buffer reused from file to file); false when it cannot be
// read.
bool read_source_file(const std::string& path, std::string& out) {
    // The walk saw a regular file, but it may have been replaced since: O_NOFOLLOW makes the open
    // fail if the last part of the path is now a link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out.clear();
    std::size_t used = 0;
    for (;;) {
        // Keeps at least 64 KiB free before each read. A file of 100000 bytes fills 65536, grows
        // the buffer to 131072, gets the other 34464, grows the buffer again and then reads 0, the
        // end.
        if (out.size() - used < 65536) out.resize(used + 65536);
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cuts off the unused tail, which the searches would otherwise see as zero bytes of text.
    out.resize(used);
    return true;
}

constexpr std::array<std::string_view, 55> kSourceExtensions = {
    "rs", "ts", "tsx", "mts", "cts", "js", "jsx", "mjs", "cjs", "py", "go", "java", "kt", "kts", "cs", "c", "cpp", "cc",
    "cxx", "h", "hpp", "hh", "hxx", "rb", "php", "swift", "scala", "sc", "groovy", "gradle", "dart", "vue", "svelte",
    "astro", "lua", "ex", "exs", "erl", "clj", "cljs", "cljc", "fs", "fsx", "ml", "mli", "m", "mm", "r", "jl", "nim",
    "zig", "pl", "pm"};

bool is_source_extension(const std::optional<std::string>& ext) {
    if (!ext) return false;
    for (auto e : kSourceExtensions)
        if (*ext == e) return true;
    return false;
}

struct DefinitionPattern {
    // RE2 can be neither copied nor moved, so the vector holds it through a pointer.
    std::unique_ptr<RE2> re;
    std::string_view kind;
};

// Expects s already quoted for a regular expression, as it is pasted into the rows unchanged. The
// order of the rows matters, because the first match names the kind: "function foo() {" also fits
// the first method row, with "function" taken for a return type, so the function row must stand
// above it.
Fallible<std::vector<DefinitionPattern>> definition_patterns(const std::string& s) {
    const std::string m =
        "(?:public|private|protected|internal|static|final|abstract|override|virtual|synchronized|async|unsafe|open|"
        "suspend|inline|export|default|sealed|partial|extern|operator|pub|fileprivate|mutating|nonisolated|readonly|const)";
    // Stands loosely for a type, with spaces, commas and brackets allowed, so "std::map<int, A>"
    // fits whole.
    const std::string t = "[A-Za-z_][A-Za-z0-9_:<>\\[\\].,?&*\\s]*";
    const std::pair<std::string, std::string_view> table[] = {
        {"\\bclass\\s+" + s + "\\b", "class"},
        {"\\binterface\\s+" + s + "\\b", "interface"},
        {"\\benum\\s+" + s + "\\b", "enum"},
        {"\\bstruct\\s+" + s + "\\b", "struct"},
        {"\\btrait\\s+" + s + "\\b", "trait"},
        {"\\b(?:protocol|record|actor|annotation)\\s+" + s + "\\b", "class"},
        {"\\b(?:object|namespace|module|package)\\s+" + s + "\\b", "module"},
        {"\\btype\\s+" + s + "\\s*[=<:]", "type"},
        {"\\btypealias\\s+" + s + "\\b", "type"},
        {"\\busing\\s+" + s + "\\s*=", "type"},
        {"\\bfn\\s+" + s + "\\b", "function"},
        {"\\b(?:async\\s+)?function\\s*\\*?\\s*" + s + "\\b", "function"},
        {"\\bdef\\s+" + s + "\\b", "function"},
        {"\\b(?:fun|func)\\s+(?:\\([^)]*\\)\\s*)?" + s + "\\b", "function"},
        {"\\bsub\\s+" + s + "\\b", "function"},
        {"\\bmod\\s+" + s + "\\b", "module"},
        {"\\bmacro_rules!\\s+" + s + "\\b", "macro"},
        {"^\\s*(?:" + m + "\\s+)*(?:" + t + "\\s+)?" + s + "\\s*\\([^;{}]*\\)\\s*(?:->\\s*" + t + ")?\\s*(?:throws[^{}]*)?\\{", "method"},
        {"^\\s*(?:" + m + "\\s+)*" + t + "\\s+" + s + "\\s*\\([^;{}]*\\)\\s*(?:throws[^;{}]*)?;", "method"},
        {"^\\s*" + s + "\\s*:\\s*(?:async\\s+)?(?:function\\b|\\([^)]*\\)\\s*=>|\\([^)]*\\)\\s*\\{)", "method"},
        {"\\b(?:const|let|var|val|static|final)\\s+(?:mut\\s+)?" + s + "\\b", "variable"},
        {"^\\s*(?:" + m + "\\s+)+" + t + "\\s+" + s + "\\s*[=;:]", "variable"},
        {"^\\s*[A-Za-z_][A-Za-z0-9_:<>\\[\\].,?&*]*\\s+" + s + "\\s*=", "variable"},
        {"^\\s*(?:" + m + "\\s+)*" + s + "\\s*[?!]?\\s*:\\s*[A-Za-z_\\[{(]", "variable"},
        {"^\\s*" + s + "\\s*=(?:[^=>]|$)", "variable"},
    };
    std::vector<DefinitionPattern> out;
    RE2::Options options;
    // A bad pattern is reported through re->error() in the returned message, not in RE2's log.
    options.set_log_errors(false);
    for (const auto& [pattern, kind] : table) {
        auto re = std::make_unique<RE2>(pattern, options);
        if (!re->ok()) return std::unexpected(core::say("files.regex_invalid", "正则构建失败: {reason}", {re->error()}));
        out.push_back({std::move(re), kind});
    }
    return out;
}

std::string snippet_of(std::string_view line) {
    // Trimmed before it is cut, so that deep indentation does not use up the snippet's length.
    std::string trimmed = core::trim_unicode(line);
    return std::string(core::utf8_prefix(trimmed, limits::kSnippetChars));
}

// The lines of a text, numbered from 1, a trailing "\r" dropped, as editors count them.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::uint64_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!fn(++number, line, start)) return;
        start = end + 1;
    }
}

// The state of one symbol search over the source files of a project.
struct SourceSearch {
    std::string root;
    std::size_t limit;
    // Counted when the walk lists a source file, before it is opened, so files that turn out
    // unreadable use up the budget too.
    std::size_t files_read = 0;
    // Set by the callbacks to the number of hits so far. Like files_read it is touched on the
    // calling thread alone, so it needs no lock.
    std::size_t results = 0;

    bool stop() const { return results >= limit || files_read > limits::kWalkMaxEntries - 1; }

    // Calls fn(relative, absolute, name, text) for each readable UTF-8 source file holding needle,
    // or whose name read_anyway accepts, in walk order. The walk only lists the source files;
    // reading them, most of a search's time, is spread over a few threads a batch at a time, and
    // the hits are then handled in walk order, so the results are those of a file-by-file search.
    template <class Keep, class Fn>
    void run(const std::string& needle, Keep&& read_anyway, Fn&& fn) {
        struct Source {
            std::string relative;
            std::size_t name_at = 0;
            bool hit = false;
            std::string text;
        };
        std::vector<Source> batch;
        auto flush = [&] {
            // The counter gives each index to one thread, so no two threads write the same Source,
            // and batch does not change size until they are joined.
            std::atomic<std::size_t> next{0};
            auto reader = [&] {
                std::string buffer;
                for (std::size_t i; (i = next++) < batch.size();) {
                    Source& source = batch[i];
                    // Lines without the symbol match no pattern: such files are passed over.
                    if (!read_source_file(root + "/" + source.relative, buffer)) continue;
                    const std::string_view name = std::string_view(source.relative).substr(source.name_at);
                    // read_anyway is called from several threads at once, so it must not change
                    // shared state.
                    if (buffer.find(needle) == std::string::npos && !read_anyway(name)) continue;
                    if (!core::is_valid_utf8(buffer)) continue;
                    source.hit = true;
                    // Copied rather than moved, so that buffer keeps its memory for this thread's
                    // next file.
                    source.text = buffer;
                }
            };
            std::vector<std::thread> helpers;
            // The calling thread reads as well, hence the start at 1: a batch of three files gets
            // at most two helpers, a batch of one gets none.
            for (std::size_t t = 1; t < limits::kSourceReadThreads && t < batch.size(); ++t) helpers.emplace_back(reader);
            reader();
            // The hits may be looked at only after this join; before it a helper could still be
            // writing to them.
            for (auto& helper : helpers) helper.join();
            for (const auto& source : batch) {
                // A batch is read whole before its hits are handled, so the cap can be met partway
                // through; the remaining hits are then dropped.
                if (results >= limit) break;
                if (source.hit)
                    fn(source.relative, root + "/" + source.relative,
                       std::string_view(source.relative).substr(source.name_at), source.text);
            }
            batch.clear();
        };
        walk_project(
            root, [this] { return stop(); },
            [&](const WalkEntry& e) {
                if (e.kind != WalkKind::File || !is_source_extension(name_extension(e.name))) return;
                ++files_read;
                // The path is copied because e.relative views the walk's own buffer, which the
                // next entry overwrites. The second value is where the name starts: for
                // "src/a.cpp" it is 9 - 5 = 4.
                batch.push_back({std::string(e.relative), e.relative.size() - std::strlen(e.name)});
                if (batch.size() == limits::kSourceReadBatch) flush();
            });
        // Handles what is left after the last full batch; without it a project with fewer source
        // files than one batch would give no hits.
        flush();
    }
};

bool is_comment_line(std::string_view line) {
    // Judged from this line alone, with no memory of earlier ones; "*" is there for the inner
    // lines of a block comment. The last test drops type declarations such as "const foo: typeof
    // import('./foo')", which would otherwise match the variable row for const.
    std::string t = core::trim_unicode(line);
    return t.starts_with("//") || t.starts_with("#") || t.starts_with("*") || line.find("typeof import(") != std::string_view::npos;
}

}  // namespace

// The unnamed pointer carries no value: its type alone picks the overload.
constexpr auto fields_of(const FileSearchResult*) {
    using T = FileSearchResult;
    return std::tuple{core::field("relative_path", &T::relative_path),
                      core::field("absolute_path", &T::absolute_path), core::field("file_name", &T::file_name),
                      core::field("size", &T::size), core::field("ext", &T::ext)};
}

core::RecordType record_type(const FileSearchResult*) {
    return core::record_type_of<FileSearchResult>("FileSearchResult");
}
nlohmann::ordered_json to_json(const FileSearchResult& r) {
    return core::record_json(r);
}

constexpr auto fields_of(const SymbolDefinition*) {
    using T = SymbolDefinition;
    return std::tuple{core::field("relative_path", &T::relative_path),
                      core::field("absolute_path", &T::absolute_path), core::field("line", &T::line),
                      core::field("kind", &T::kind), core::field("snippet", &T::snippet)};
}

core::RecordType record_type(const SymbolDefinition*) {
    return core::record_type_of<SymbolDefinition>("SymbolDefinition");
}
nlohmann::ordered_json to_json(const SymbolDefinition& d) {
    return core::record_json(d);
}

constexpr auto fields_of(const SymbolReference*) {
    using T = SymbolReference;
    return std::tuple{core::field("relative_path", &T::relative_path),
                      core::field("absolute_path", &T::absolute_path), core::field("line", &T::line),
                      core::field("column", &T::column), core::field("is_definition", &T::is_definition),
                      core::field("snippet", &T::snippet)};
}

core::RecordType record_type(const SymbolReference*) {
    return core::record_type_of<SymbolReference>("SymbolReference");
}
nlohmann::ordered_json to_json(const SymbolReference& r) {
    return core::record_json(r);
}

Fallible<std::vector<FileSearchResult>> search_project_files(const std::string& project, const std::string& query,
                                                             std::optional<std::size_t> max_results) {
    const std::size_t limit = clamp_results(max_results, limits::kFileSearchDefaultResults, limits::kFileSearchMaxResults);
    if (!is_project_folder(project)) return std::unexpected(core::say("files.project_not_dir", "项目路径不是目录: {path}", {project}));
    // The query and the paths both go through lossy_utf8 and unicode_lower, so that they compare
    // alike.
    const std::string q = core::unicode_lower(core::trim_unicode(core::lossy_utf8(query)));
    std::vector<FileSearchResult> out;
    if (q.empty()) return out;
    const std::string root = project_text(project);
    // Counts folders and other entries as well as files, so a huge tree ends the search even when
    // little matches.
    std::size_t examined = 0;
    walk_project(
        root, [&] { return out.size() >= limit || examined > limits::kWalkMaxEntries - 1; },
        [&](const WalkEntry& e) {
            ++examined;
            if (e.kind != WalkKind::File) return;
            // The name ends the relative path, so a name hit is a path hit too.
            const std::string relative = core::lossy_utf8(e.relative);
            // The query "Main" becomes "main" and finds "src/Main.cpp", but also "src/domain/x.h",
            // where only the folder's name holds it.
            if (core::unicode_lower(relative).find(q) == std::string::npos) return;
            struct stat st {};
            // Looks the raw name up in the folder the walk holds open, so a name that is not UTF-8
            // still works here. A file that has gone since it was listed is left out without an
            // error.
            if (::fstatat(e.dir_fd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            FileSearchResult r;
            r.relative_path = relative;
            r.absolute_path = core::lossy_utf8(root + "/" + std::string(e.relative));
            r.file_name = core::lossy_utf8(e.name);
            r.size = static_cast<std::uint64_t>(st.st_size);
            r.ext = name_extension(e.name).value_or("");
            out.push_back(std::move(r));
        });
    return out;
}

bool is_searchable_symbol(const std::string& symbol) {
    // Compiled on the first call and kept for later ones. FullMatch wants the whole text to fit:
    // "$el" and "_x1" pass, "a.b", "9x" and "a b" do not. A symbol that passes holds no line
    // break, so searching line by line cannot miss it.
    static const RE2 kIdentifier("[\\p{L}$_][\\p{L}\\p{N}$_]*");
    return !symbol.empty() && symbol.size() <= limits::kSymbolMaxBytes && RE2::FullMatch(symbol, kIdentifier);
}

Fallible<std::vector<SymbolDefinition>> find_symbol_definitions(const std::string& project, const std::string& symbol,
                                                                std::optional<std::size_t> max_results) {
    const std::size_t limit = clamp_results(max_results, limits::kDefinitionDefaultResults, limits::kDefinitionMaxResults);
    if (!is_project_folder(project)) return std::unexpected(core::say("files.project_not_dir", "项目路径不是目录: {path}", {project}));
    const std::string s = core::trim_unicode(core::lossy_utf8(symbol));
    std::vector<SymbolDefinition> out;
    if (!is_searchable_symbol(s)) return out;
    // "$" may be part of a symbol but has a meaning of its own in a pattern, so the symbol must be
    // quoted first.
    auto patterns = TRY(definition_patterns(RE2::QuoteMeta(s)));
    const bool upper_first = s[0] >= 'A' && s[0] <= 'Z';
    // A component file named after the symbol defines it, whatever its text says.
    auto is_component_file = [&](std::string_view name) {
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos || name.substr(0, dot) != s) return false;
        const std::string ext = core::ascii_lower(name.substr(dot + 1));
        // "Card.tsx" defines Card, while "useCard.tsx" does not by its name alone define useCard;
        // for Vue, Svelte and Astro files the case of the first letter does not matter. The reader
        // threads call this too, so it only reads what it captures.
        return ext == "vue" || ext == "svelte" || ext == "astro" || ((ext == "tsx" || ext == "jsx") && upper_first);
    };
    SourceSearch search{project_text(project), limit};
    search.run(s, is_component_file, [&](const std::string& relative, const std::string& absolute, std::string_view name, const std::string& text) {
        auto add = [&](std::uint64_t line, std::string_view kind, std::string_view content) {
            out.push_back({core::lossy_utf8(relative), core::lossy_utf8(absolute), line, std::string(kind), snippet_of(content)});
            // Must follow each push, or the cap would not take effect.
            search.results = out.size();
        };
        if (is_component_file(name)) {
            std::uint64_t at = 1;
            std::string_view shown;
            for_each_line(text, [&](std::uint64_t n, std::string_view line, std::size_t) {
                if (n == 1) shown = line;
                std::string t = core::trim_unicode(line);
                if (t.starts_with("export default") || t.starts_with("<script") || t.starts_with("<template") ||
                    line.find("defineComponent") != std::string_view::npos) {
                    at = n;
                    shown = line;
                    return false;
                }
                return true;
            });
            add(at, "component", shown);
            if (search.stop()) return;
        }
        for_each_line(text, [&](std::uint64_t n, std::string_view line, std::size_t) {
            // The plain text test keeps the patterns off lines that cannot match, since each
            // pattern needs the symbol itself.
            if (line.find(s) == std::string_view::npos || is_comment_line(line)) return true;
            for (const auto& p : patterns)
                if (RE2::PartialMatch(line, *p.re)) {
                    add(n, p.kind, line);
                    // One result per line, with the kind of the first row that fits.
                    break;
                }
            return !search.stop();
        });
    });
    return out;
}

Fallible<std::vector<SymbolReference>> find_symbol_references(const std::string& project, const std::string& symbol,
                                                              std::optional<std::size_t> max_results) {
    const std::size_t limit = clamp_results(max_results, limits::kReferenceDefaultResults, limits::kReferenceMaxResults);
    if (!is_project_folder(project)) return std::unexpected(core::say("files.project_not_dir", "项目路径不是目录: {path}", {project}));
    const std::string s = core::trim_unicode(core::lossy_utf8(symbol));
    std::vector<SymbolReference> out;
    if (!is_searchable_symbol(s)) return out;
    const std::string quoted = RE2::QuoteMeta(s);
    auto patterns = TRY(definition_patterns(quoted));
    RE2::Options options;
    options.set_log_errors(false);
    // The edges are spelled out because \b does not treat "$" as part of a word and would fail in
    // front of "$el". Searching foo takes "a.foo(" but not "foobar" or "foo$".
    RE2 use("(?:^|[^A-Za-z0-9_$])(" + quoted + ")(?:[^A-Za-z0-9_$]|$)", options);
    if (!use.ok()) return std::unexpected(core::say("files.regex_invalid", "正则构建失败: {reason}", {use.error()}));
    SourceSearch search{project_text(project), limit};
    search.run(s, [](std::string_view) { return false; },
               [&](const std::string& relative, const std::string& absolute, std::string_view, const std::string& text) {
        for_each_line(text, [&](std::uint64_t n, std::string_view line, std::size_t) {
            if (line.find(s) == std::string_view::npos) return true;
            re2::StringPiece hit;
            // Finds the leftmost use only, so "foo(foo)" gives one reference, at column 1.
            if (!RE2::PartialMatch(line, use, &hit)) return true;
            SymbolReference r;
            r.relative_path = core::lossy_utf8(relative);
            r.absolute_path = core::lossy_utf8(absolute);
            r.line = n;
            // hit is the captured symbol without the character before it and points into line, so
            // the pointer difference is its byte offset. In "    foo();" 4 characters come before
            // it, which makes column 5.
            r.column = core::utf8_length(line.substr(0, static_cast<std::size_t>(hit.data() - line.data()))) + 1;
            // Any row will do here, as the kind is not reported. Comment lines are kept, unlike in
            // find_symbol_definitions.
            for (const auto& p : patterns)
                if (RE2::PartialMatch(line, *p.re)) {
                    r.is_definition = true;
                    break;
                }
            r.snippet = snippet_of(line);
            out.push_back(std::move(r));
            search.results = out.size();
            return !search.stop();
        });
    });
    return out;
}

}  // namespace tarnlex::files

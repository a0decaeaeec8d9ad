/*
 * Builds a shell script, runs it on a host and turns its marker lines into a report for the caller
 * and a smaller record for the pool. probe_remote_env drives the path: probe_executables settles
 * the tool list, env_probe_script fills it into the template, the script travels as Base64 through
 * exec_with_path, and parse_env_probe_output reads the result. The marker words in the script and
 * in the parser form one protocol and must change together. The script builder and the parser also
 * need the same tool list, because the parser walks it to give one entry per name.
 */
#include "ssh/env_probe.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/log.h"
#include "core/record_type_of.h"
#include "core/say.h"
#include "core/strict_base64.h"
#include "core/text.h"
#include "ssh/file_io.h"
#include "ssh/markers.h"
#include "ssh/quote.h"

namespace tarnlex::ssh {

namespace {

constexpr std::string_view kEnvProbeLogTarget = "tarnlex_lib::commands::remote_host";

// Plain sh text with two placeholders, @BINARIES@ and @OVERRIDE_CASES@, filled in by
// env_probe_script. The login shell gets /dev/null as input because the script itself arrives on
// sh's standard input, and the shell could otherwise swallow the rest of it. Its PATH comes from
// the first of four option sets that yields one. Each tool is checked in its own background
// subshell and wait holds back __END__ until they finish, so __TOOL__ lines can come in any order.
// A bar in a version text becomes a space, since bars separate the fields of that line.
constexpr std::string_view kScript = R"SH(echo "__BEGIN__"
echo "__HOME__=$HOME"
echo "__UID__=$(id -u 2>/dev/null || echo unknown)"
if [ -r /etc/os-release ]; then
  . /etc/os-release
  echo "__DISTRO_ID__=$ID"
  echo "__DISTRO_LIKE__=${ID_LIKE:-}"
else
  echo "__DISTRO_ID__=unknown"
  echo "__DISTRO_LIKE__="
fi
if command -v timeout >/dev/null 2>&1; then TMO="timeout 8"; TMOV="timeout 12"; else TMO=""; TMOV=""; fi
LOGIN_SHELL=$(getent passwd "$(id -un 2>/dev/null)" 2>/dev/null | cut -d: -f7)
if [ -z "$LOGIN_SHELL" ] || [ ! -x "$LOGIN_SHELL" ]; then
  LOGIN_SHELL=$(awk -F: -v u="$(id -u 2>/dev/null)" '$3==u {print $7; exit}' /etc/passwd 2>/dev/null)
fi
if [ -z "$LOGIN_SHELL" ] || [ ! -x "$LOGIN_SHELL" ]; then
  LOGIN_SHELL="${SHELL:-/bin/sh}"
fi
echo "__LOGIN_SHELL__=$LOGIN_SHELL"
SHELL_PATH=""
SHELL_MODE=""
for OPTS in "-l -i" "-l" "-i" "@NONE@"; do
  [ "$OPTS" = "@NONE@" ] && OPTS=""
  SHELL_PATH=$(TERM=dumb POWERLEVEL9K_INSTANT_PROMPT=off ZSH_DISABLE_COMPFIX=true $TMO "$LOGIN_SHELL" $OPTS -c env </dev/null 2>/dev/null | sed -n 's/^PATH=//p' | head -1)
  if [ -n "$SHELL_PATH" ]; then
    SHELL_MODE="$OPTS"
    break
  fi
done
echo "__SHELL_MODE__=$SHELL_MODE"
echo "__SHELL_PATH__=$SHELL_PATH"
if sort -V </dev/null >/dev/null 2>&1; then SORTV="sort -V"; else SORTV="sort"; fi
scan_dirs() {
  for d in "$HOME/.opencode/bin" "$HOME/.bun/bin" "$HOME/.local/bin" "$HOME/bin" "$HOME/.npm-global/bin" \
    "$HOME/.npm-packages/bin" "$HOME/.node_modules/bin" "$HOME/.yarn/bin" \
    "$HOME/.config/yarn/global/node_modules/.bin" "$HOME/.local/share/pnpm" "$HOME/.volta/bin" \
    "$HOME/.asdf/shims" "$HOME/.local/share/mise/shims" "$HOME/.rd/bin" "$HOME/.cargo/bin" "$HOME/.deno/bin" \
    "$HOME/.claude/local" "$HOME/.linuxbrew/bin" "/home/linuxbrew/.linuxbrew/bin" "/opt/homebrew/bin" \
    "/usr/local/bin" "/usr/local/sbin" "/usr/bin" "/bin" "/usr/sbin" "/sbin" "/snap/bin" "/opt/bin"; do
    printf '%s\n' "$d"
  done
  for d in "$HOME"/.nvm/versions/node/*/bin; do printf '%s\n' "$d"; done | $SORTV | tail -2
  for d in "$HOME"/.local/share/fnm/node-versions/*/installation/bin; do printf '%s\n' "$d"; done | $SORTV | tail -2
  for d in "$HOME"/.local/state/fnm_multishells/*/bin; do printf '%s\n' "$d"; done | tail -2
  for d in "$HOME"/.asdf/installs/nodejs/*/bin; do printf '%s\n' "$d"; done | $SORTV | tail -2
  for d in "$HOME"/.volta/tools/image/node/*/bin; do printf '%s\n' "$d"; done | $SORTV | tail -2
}
HIT_DIRS=$(scan_dirs | while IFS= read -r d; do
  [ -n "$d" ] || continue
  [ -d "$d" ] || continue
  printf '%s\n' "$d"
done)
PROBE_PATH="$SHELL_PATH"
IFS='
'
for d in $HIT_DIRS; do
  echo "__DIR__=$d"
  if [ -n "$PROBE_PATH" ]; then PROBE_PATH="$PROBE_PATH:$d"; else PROBE_PATH="$d"; fi
done
unset IFS
if [ -n "$PROBE_PATH" ]; then PATH="$PROBE_PATH:$PATH"; fi
export PATH
NPM_BIN=$(command -v npm 2>/dev/null)
case "$NPM_BIN" in /*) ;; *) NPM_BIN="" ;; esac
NPM_PREFIX=""
if [ -n "$NPM_BIN" ]; then
  NPM_PREFIX=$($TMO "$NPM_BIN" prefix -g 2>/dev/null | head -1)
  if [ -n "$NPM_PREFIX" ] && [ -d "$NPM_PREFIX/bin" ]; then
    PATH="$NPM_PREFIX/bin:$PATH"
    export PATH
    echo "__DIR__=$NPM_PREFIX/bin"
  fi
fi
echo "__NPM_BIN__=$NPM_BIN"
echo "__NPM_PREFIX__=$NPM_PREFIX"
echo "__PROBE_PATH__=$PATH"
override_for() {
  case "$1" in
@OVERRIDE_CASES@
    *) printf '' ;;
  esac
}
for t in @BINARIES@; do
  (
    p=""
    ov=$(override_for "$t")
    if [ -n "$ov" ]; then
      if [ -x "$ov" ]; then
        p="$ov"
        echo "__OVERRIDE_USED__$t"
      else
        echo "__OVERRIDE_MISSING__$t"
      fi
    fi
    if [ -z "$p" ]; then
      p=$(command -v "$t" 2>/dev/null)
      case "$p" in /*) ;; *) p="" ;; esac
    fi
    if [ -n "$p" ]; then
      vout=$($TMOV "$p" --version 2>/dev/null | tr -d '\r')
      v=$(printf '%s\n' "$vout" | grep -E '[0-9]+\.[0-9]+' | head -1)
      [ -n "$v" ] || v=$(printf '%s\n' "$vout" | grep -v '^[[:space:]]*$' | head -1)
      v=$(printf '%s' "$v" | tr '|' ' ')
      echo "__TOOL__$t|$p|$v"
    else
      echo "__TOOL__$t||"
    fi
  ) &
done
wait
echo "__END__"
)SH";

const std::vector<std::string> kDefaultExecutables = {"node", "npm", "bun", "git", "tmux"};

// Names are pasted unquoted into the script's for loop, so only letters, digits, dot, underscore
// and hyphen pass. A space would make two loop items of one name, and a bar would shift the fields
// of its __TOOL__ line.
bool safe_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// Looks for known names as substrings of the id and the like-list together, so derived
// distributions fall into their parent's family: id "linuxmint" with like "ubuntu debian" gives
// "debian". Id "arch" with an empty list gives "unknown", and no information at all gives nullopt.
std::optional<std::string> distro_family(const std::optional<std::string>& id, const std::string& like) {
    std::string t = fmt::format("{} {}", id.value_or(""), like);
    // The unsigned char parameter matters: std::tolower has undefined behaviour for negative
    // values, which bytes above 0x7F would be where char is signed.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    auto has = [&](std::string_view n) { return t.find(n) != std::string::npos; };
    if (has("debian") || has("ubuntu")) return "debian";
    if (has("rhel") || has("centos") || has("fedora") || has("amzn") || has("rocky")) return "rhel";
    if (has("alpine")) return "alpine";
    // With neither value present t is just the joining space, which must be told apart from a
    // distribution that was named but not recognised.
    if (core::trim(t).empty()) return std::nullopt;
    return "unknown";
}

}  // namespace

std::vector<std::string> probe_executables(const std::vector<std::string>& extra) {
    auto list = kDefaultExecutables;
    for (const auto& name : extra) {
        // The search runs over the growing list, so a name repeated within extra is also added
        // once. The order is kept and becomes the order of the report's tools.
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
    }
    return list;
}

std::string env_probe_script(const std::vector<std::string>& executables,
                             const std::map<std::string, std::string>& overrides) {
    std::string names;
    for (const auto& e : executables) {
        // A skipped name is not probed, but it stays in the caller's list, so the parser still
        // reports it, as not installed.
        if (!safe_name(e)) continue;
        if (!names.empty()) names += ' ';
        names += e;
    }
    std::string cases;
    for (const auto& [tool, path] : overrides) {  // std::map: byte order
        auto value = core::trim(path);
        // Only absolute paths become overrides. Without a case of its own a tool falls to the
        // script's default branch, which prints nothing and leads to the normal PATH lookup.
        if (value.empty() || value.front() != '/') continue;
        if (!cases.empty()) cases += '\n';
        // The tool name is quoted as well, so characters such as * in it match literally and not
        // as a case pattern.
        cases += fmt::format("    {}) printf '%s' {} ;;", shell_quote(tool), shell_quote(value));
    }
    std::string script(kScript);
    // The names go in first because they cannot contain @. An override path can, and since it is
    // inserted last, an @BINARIES@ inside it stays as written.
    replace_all(script, "@BINARIES@", names);
    replace_all(script, "@OVERRIDE_CASES@", cases);
    return script;
}

// Returns the first word that looks like digits, a dot and another digit, after cutting
// punctuation off both ends and one leading v. "git version 2.43.0" gives "2.43.0" and "(v1.2.3)"
// gives "1.2.3"; a suffix as in "1.2.3-beta" is kept.
std::string extract_version(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t b = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::string_view word = text.substr(b, i - b);
        // The check against 0x80 keeps non-ASCII bytes out even where the C locale counts them as
        // letters.
        auto keep = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80 ? true : c == '.' || c == '-'; };
        while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
        while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
        // This also turns "version" into "ersion", which does no harm: it has no dot and is
        // skipped below.
        if (word.starts_with('v')) word.remove_prefix(1);
        // From here on each failed test moves to the next word; i already stands behind this one,
        // so continue cannot loop in place.
        if (word.empty() || word.size() > limits::kMaxVersionWord) continue;
        auto dot = word.find('.');
        // Needs digits before the dot and one right after it, so ".5", "node.js" and "3." are all
        // passed over.
        if (dot == std::string_view::npos || dot == 0) continue;
        auto first = word.substr(0, dot);
        if (!std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        if (dot + 1 >= word.size() || !(word[dot + 1] >= '0' && word[dot + 1] <= '9')) continue;
        return std::string(word);
    }
    return {};
}

std::string normalize_path(std::string_view path) {
    std::vector<std::string> taken;
    std::size_t running = 0;
    std::size_t at = 0;
    // The bound is inclusive so that a last empty entry is still visited; after the last entry at
    // becomes size + 1, which ends the loop.
    while (at <= path.size()) {
        auto colon = path.find(':', at);
        auto entry = core::trim(path.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
        at = colon == std::string_view::npos ? path.size() + 1 : colon + 1;
        if (entry.empty() || entry.front() != '/' || entry.find_first_of("\r\n") != std::string::npos) continue;
        // The first occurrence wins, which keeps the lookup order of the PATH: "/a:/b:/a" becomes
        // "/a:/b".
        if (std::find(taken.begin(), taken.end(), entry) != taken.end()) continue;
        // running counts each taken entry plus one colon, so the joined text stays below
        // kMaxResolvedPath. The first entry that does not fit ends the list, even if a later,
        // shorter one would fit.
        if (running + entry.size() >= limits::kMaxResolvedPath) break;
        running += entry.size() + 1;
        taken.push_back(std::move(entry));
    }
    if (taken.empty()) return "/usr/local/bin:/usr/bin:/bin";
    std::string out;
    for (const auto& e : taken) {
        if (!out.empty()) out += ':';
        out += e;
    }
    return out;
}

std::pair<RemoteEnvReport, CachedRemoteEnv> parse_env_probe_output(std::string_view output,
                                                                   const std::vector<std::string>& executables) {
    RemoteEnvReport report;
    std::optional<std::uint32_t> uid;
    std::string distro_like, shell_path, npm_bin, npm_prefix, probe_path;
    std::vector<std::string> dirs;
    std::set<std::string> used, missing;
    // Tool name to its path and version. A later line for the same name replaces the earlier one.
    std::map<std::string, std::pair<std::string, std::string>> tools;
    for (auto line : marker_lines(output, "__BEGIN__")) {
        if (auto v = after_marker(line, "__HOME__=")) {
            // Kept exactly as sent, as are the __DIR__ values below, while the other values are
            // trimmed.
            report.home_dir = std::string(*v);
        } else if (auto v = after_marker(line, "__UID__=")) {
            auto t = core::trim(*v);
            std::uint32_t n = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
            // The whole text must be a number that fits 32 bits. The script prints "unknown" when
            // id fails, which leaves uid unset and not 0.
            uid = (ec == std::errc() && p == t.data() + t.size() && !t.empty()) ? std::optional(n) : std::nullopt;
        } else if (auto v = after_marker(line, "__DISTRO_ID__=")) {
            auto t = core::trim(*v);
            // "unknown" is the script's own filler when /etc/os-release cannot be read, so it
            // counts as no id.
            if (!t.empty() && t != "unknown") report.distro_id = t;
        } else if (auto v = after_marker(line, "__DISTRO_LIKE__=")) {
            distro_like = core::trim(*v);
        } else if (auto v = after_marker(line, "__LOGIN_SHELL__=")) {
            report.login_shell = core::trim(*v);
        } else if (auto v = after_marker(line, "__SHELL_MODE__=")) {
            report.shell_probe_mode = core::trim(*v);
        } else if (auto v = after_marker(line, "__SHELL_PATH__=")) {
            shell_path = core::trim(*v);
        } else if (auto v = after_marker(line, "__DIR__=")) {
            dirs.emplace_back(*v);
        } else if (auto v = after_marker(line, "__NPM_BIN__=")) {
            npm_bin = core::trim(*v);
        } else if (auto v = after_marker(line, "__NPM_PREFIX__=")) {
            npm_prefix = core::trim(*v);
        } else if (auto v = after_marker(line, "__PROBE_PATH__=")) {
            probe_path = core::trim(*v);
        } else if (auto v = after_marker(line, "__OVERRIDE_USED__")) {
            used.insert(core::trim(*v));
        } else if (auto v = after_marker(line, "__OVERRIDE_MISSING__")) {
            missing.insert(core::trim(*v));
        } else if (auto v = after_marker(line, "__TOOL__")) {
            // "node|/usr/bin/node|v20.11.1" is stored as node with "/usr/bin/node" and "20.11.1".
            // A tool that was not found arrives as "tmux||" and is stored with two empty strings;
            // a line with fewer than two bars is dropped.
            auto bar1 = v->find('|');
            if (bar1 == std::string_view::npos) continue;
            auto bar2 = v->find('|', bar1 + 1);
            if (bar2 == std::string_view::npos) continue;
            tools[std::string(v->substr(0, bar1))] = {core::trim(v->substr(bar1 + 1, bar2 - bar1 - 1)),
                                                      extract_version(core::trim(v->substr(bar2 + 1)))};
        }
    }
    // An unset uid compares unequal to 0, so an unreadable user id is reported as not root.
    report.is_root = uid == 0u;
    report.shell = report.login_shell;
    report.distro_family = distro_family(report.distro_id, distro_like);
    report.npm_prefix = non_empty(npm_prefix);
    // __PROBE_PATH__ is the PATH the script really searched: npm's bin folder, the login shell's
    // PATH, the folders found, then the PATH it started with. Using it keeps later lookups in line
    // with the detected paths.
    if (!probe_path.empty()) {
        report.resolved_path = normalize_path(probe_path);
    } else {
        // Rebuilds a similar list when that line is missing or blank. An empty shell_path leaves a
        // leading colon, whose empty entry normalize_path drops.
        std::string joined = shell_path;
        for (const auto& d : dirs) joined += ":" + d;
        report.resolved_path = normalize_path(joined);
    }

    // The folders of the login shell's own PATH, used below to tell tools the user's shell finds
    // itself from those only the wider search found. Both sides of that comparison lose their
    // trailing slashes first.
    std::set<std::string> shell_dirs;
    for (std::size_t at = 0; at <= shell_path.size();) {
        auto colon = shell_path.find(':', at);
        const std::string entry(core::trim_trailing_slashes(std::string_view(shell_path).substr(at, colon == std::string::npos ? std::string::npos : colon - at)));
        at = colon == std::string::npos ? shell_path.size() + 1 : colon + 1;
        if (!entry.empty()) shell_dirs.insert(entry);
    }
    std::optional<std::string> npm_bin_dir;
    if (!npm_prefix.empty()) npm_bin_dir = std::string(core::trim_trailing_slashes(npm_prefix)) + "/bin";

    CachedRemoteEnv cache;
    // Walks the requested names and not the lines received, so each name gets an entry in the
    // requested order even if the script printed nothing for it.
    for (const auto& name : executables) {
        auto found = tools.find(name);
        std::string path = found == tools.end() ? std::string() : found->second.first;
        std::string version = found == tools.end() ? std::string() : found->second.second;
        ToolDetection d;
        d.tool = name;
        // Tested before the path, because the script falls back to a PATH lookup when the override
        // is not executable. Such a tool can be "custom-missing" and still be installed, with the
        // path found instead.
        if (missing.contains(name)) {
            d.source = "custom-missing";
            d.path = non_empty(path);
            d.version = non_empty(version);
        } else if (!path.empty()) {
            d.path = path;
            d.version = non_empty(version);
            auto slash = path.rfind('/');
            const std::string dir(slash == std::string::npos ? std::string_view() : core::trim_trailing_slashes(std::string_view(path).substr(0, slash)));
            // The first match decides. An npm folder that is also on the login shell's PATH counts
            // as "login-shell", and "scan" takes whatever is left, including tools found through
            // the PATH the script started with.
            if (used.contains(name)) {
                d.source = "custom";
            } else if (shell_dirs.contains(dir)) {
                d.source = "login-shell";
            } else if (npm_bin_dir && dir == *npm_bin_dir) {
                d.source = "npm-prefix";
            } else {
                d.source = "scan";
            }
        }
        d.installed = d.path.has_value();
        if (d.path) cache.detected_paths[name] = *d.path;
        report.tools.push_back(std::move(d));
    }
    // These are copies and must be made before the report is moved out in the return statement.
    cache.login_shell = report.login_shell;
    cache.resolved_path = report.resolved_path;
    cache.npm_prefix = report.npm_prefix;
    cache.npm_bin = non_empty(npm_bin);
    return {std::move(report), std::move(cache)};
}

// The pointer parameter only selects the overload and is not read. The strings are the JSON keys,
// so renaming a C++ member does not change the output, but editing a string does.
constexpr auto fields_of(const ToolDetection*) {
    using T = ToolDetection;
    return std::tuple{core::field("tool", &T::tool), core::field("installed", &T::installed), core::field("path", &T::path),
                      core::field("version", &T::version), core::field("source", &T::source)};
}
constexpr auto fields_of(const RemoteEnvReport*) {
    using R = RemoteEnvReport;
    return std::tuple{core::field("homeDir", &R::home_dir),
                      core::field("shell", &R::shell),
                      core::field("fingerprint", &R::fingerprint),
                      core::field("fingerprintVerification", &R::fingerprint_verification),
                      core::field("tools", &R::tools),
                      core::field("distroId", &R::distro_id),
                      core::field("distroFamily", &R::distro_family),
                      core::field("isRoot", &R::is_root),
                      core::field("resolvedPath", &R::resolved_path),
                      core::field("loginShell", &R::login_shell),
                      core::field("shellProbeMode", &R::shell_probe_mode),
                      core::field("npmPrefix", &R::npm_prefix)};
}
// The record name given here, RemoteToolDetection, differs from the C++ type's name.
core::RecordType record_type(const ToolDetection*) { return core::record_type_of<ToolDetection>("RemoteToolDetection"); }
core::RecordType record_type(const RemoteEnvReport*) { return core::record_type_of<RemoteEnvReport>("RemoteEnvReport"); }
nlohmann::ordered_json to_json(const RemoteEnvReport& r) { return core::record_json(r); }
nlohmann::ordered_json to_json(const std::vector<ToolDetection>& tools) { return core::record_json(tools); }

Fallible<RemoteEnvReport> probe_remote_env(SshConnectionPool& pool, const EnvProbeRequest& request) {
    auto executables = probe_executables(request.extra_executables);
    auto script = env_probe_script(executables, request.tool_paths);
    // The script is full of quotes and line breaks. Base64 contains neither quote character, so
    // the text fits between single quotes in the command. It grows by a third, 6,000 bytes to
    // 8,000, and counts towards the command length limit together with the PATH prefix.
    auto encoded = core::base64::encode(
        std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
    ExecLimits run_limits;
    // Bounds the whole run. The script's own limits of 8 and 12 seconds apply only on hosts that
    // have a timeout command.
    run_limits.timeout = limits::kEnvProbeTimeout;
    // If the host already has a cached environment, its PATH is exported first and becomes the
    // PATH the script starts from.
    auto out = exec_with_path(pool, request.host_id, fmt::format("echo '{}' | base64 -d | sh", encoded), run_limits);
    if (!out) {
        // The time-out is recognised by how the error text begins, so changing the start of that
        // text in exec_result can send time-outs to the plain error below.
        if (out.error().starts_with(kExecTimedOut)) {
            return std::unexpected(core::say(
                "ssh.env_probe_timed_out",
                "远程环境探测超时（{seconds}s）。常见原因：远端某个 CLI 的 --version 卡死，且该主机没有 timeout "
                "命令可供掐断。可先在远端手动执行 `claude --version` 等逐个排查。",
                {std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits::kEnvProbeTimeout).count())}));
        }
        return std::unexpected(out.error());
    }
    auto [report, cache] = parse_env_probe_output(out->stdout_text, executables);
    // The parser does not hand back the shell's PATH, so the output is searched once more for a
    // blank one. This only logs a warning; the probe goes on with the folders found by the scan.
    for (auto line : marker_lines(out->stdout_text, "__BEGIN__")) {
        if (auto v = after_marker(line, "__SHELL_PATH__="); v && core::trim(*v).empty()) {
            core::log::warn(kEnvProbeLogTarget, "[ssh] {} 登录 shell({}) PATH 探测失败，已退回目录直扫兜底", request.host_id, report.login_shell);
        }
    }
    // The parser leaves both fingerprint fields empty because they come from the request, not from
    // the host's output.
    report.fingerprint = request.fingerprint;
    report.fingerprint_verification = request.fingerprint_verification;
    pool.store_env(request.host_id, std::move(cache));
    return report;
}

}  // namespace tarnlex::ssh

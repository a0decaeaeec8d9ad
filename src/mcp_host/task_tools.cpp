/*
 * Lists a project's stored tasks, scans it for candidates, and starts a task named by id, by
 * command or by the words of an intent, tried in that order. The resolving functions either answer
 * `done` themselves or hand one task to start_project_task. That registers a callback under a
 * fresh number in the ack registry, sends the page an event carrying the number, then arms a
 * timer. The page's report, the timer, the caller's cancel and the exit go through that entry, so
 * whichever takes it first gives the answer. Kind labels and start scores choose between tasks.
 */
#include "mcp_host/task_tools.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>

#include "core/record_json.h"
#include "core/text.h"
#include "ipc/runtime_asio.h"
#include "mcp_host/page_events.h"
#include "project_task/runtime.h"
#include "project_task/scanner/scanner.h"
#include "startup/app_state.h"

namespace tarnlex::mcp_host {

namespace {

using nlohmann::json;
namespace pt = project_task;

constexpr std::string_view kMissingIntent = "缺少 intent 参数（也可直接给 task_id 或 command）";
constexpr std::string_view kDefaultSource = "mcp:resolve_and_start";

struct KindWords {
    std::string_view kind;
    std::vector<std::string_view> words;
};

// Tested in this order: "web app" asks for a mobile app before a web page.
const std::array<KindWords, 4>& intent_kinds() {
    // Matched as substrings of the lower-cased intent, so a word written here with a capital would
    // match nothing.
    static const std::array<KindWords, 4> kinds = {{
        {"mobile", {"移动", "手机", "mobile", "安卓", "android", "ios", "鸿蒙", "harmony", "小程序", "uniapp", "app"}},
        {"backend", {"后端", "backend", "服务端", "server", "接口", "api"}},
        {"frontend", {"前端", "frontend", "web", "页面", "界面"}},
        {"desktop", {"软件", "桌面", "desktop", "客户端", "应用", "exe", "tauri", "qt"}},
    }};
    return kinds;
}

// Removed in this order: "跑一下" before "跑" and "一下".
constexpr std::array<std::string_view, 15> kFillerWords = {"启动", "打开", "运行", "跑一下", "跑", "开一下", "开", "start",
                                                           "run", "launch", "项目", "一下", "我的", "这个", "那个"};

// A blank inside a word marks a word's edge: " dev" matches "npm run dev" but not "webdev". One
// hit is enough, so the order within the list does not matter.
constexpr std::array<std::string_view, 22> kDevWords = {
    "tauri dev", "cargo run", "spring-boot:run", "bootrun", "quarkus", "go run", "uvicorn", "runserver",
    "flask",     "electron",  "vite",            "ng serve", "nuxt",   "next dev", " dev", " serve",
    "serve ",    "watch",     "run dev",         "pnpm dev", "yarn dev", "npm run dev"};
constexpr std::array<std::string_view, 13> kOneShotWords = {"build",   "clean",    "test",   "lint",   "format",
                                                            " fmt",    "check",    "package", "assemble", "bundle",
                                                            "preview", "qmake",    "make clean"};

// Plain substring search. An empty word would be found in every text, so the lists must hold none.
bool contains_any(std::string_view text, auto const& words) {
    return std::any_of(std::begin(words), std::end(words), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// A missing value is written as null, which keeps its key in the answer.
json or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }
json or_null(const std::optional<std::uint16_t>& port) { return port ? json(*port) : json(nullptr); }

// The two overloads let the templates below treat stored tasks and scanned candidates alike. A
// stored task may lack a source, which is then classed as empty text.
std::string kind_of(const pt::ProjectTask& task) {
    return pt::scanner::classify_task_kind(task.name, task.command, task.source.value_or(""), task.port_hint);
}
std::string kind_of(const pt::TaskCandidate& candidate) {
    return pt::scanner::classify_task_kind(candidate.name, candidate.command, candidate.source, candidate.port_hint);
}
int score_of(const pt::ProjectTask& task) { return task_start_score(task.name, task.command, task.source); }
int score_of(const pt::TaskCandidate& candidate) { return task_start_score(candidate.name, candidate.command, candidate.source); }

// Highest start score first; equal scores keep the order they came in. Each score is worked
// out once: a project may hold a thousand tasks.
template <class T>
std::vector<T> ranked(std::vector<T> items) {
    // Sorts pairs of score and index rather than the items: scores 50, 100, 50 give the index
    // order 1, 0, 2.
    std::vector<std::pair<int, std::size_t>> order;
    order.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) order.emplace_back(score_of(items[i]), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<T> out;
    out.reserve(items.size());
    // An index occurs once in `order`, so no item is moved from twice.
    for (const auto& [score, i] : order) out.push_back(std::move(items[i]));
    return out;
}

// A text argument that is not blank once trimmed, as received.
std::optional<std::string> present_text(const json& args, std::string_view key) {
    auto text = text_arg(args, key);
    // A blank argument counts as absent: with command "  ", resolve_and_start_task goes on to the
    // intent.
    if (!text || core::trim_unicode(*text).empty()) return std::nullopt;
    return text;
}

// An id that is missing, not an integer (the text "12", say) or too large reads as none, and the
// caller tries the command next.
std::optional<std::int64_t> task_id_arg(const json& args) {
    const auto* value = arg_of(args, "task_id");
    if (!value || !value->is_number_integer()) return std::nullopt;
    // Past INT64_MAX the conversion below would wrap: 2^63 would become a negative id.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return value->get<std::int64_t>();
}

std::expected<std::string, ToolFailure> project_path_arg(const json& args) {
    auto path = present_text(args, "project_path");
    if (!path) return std::unexpected(missing_arg("project_path"));
    return std::move(*path);
}

// An empty set makes list_project_tasks_tool report its tasks as "idle".
std::set<std::int64_t> running_ids(const startup::AppState& state) {
    std::set<std::int64_t> ids;
    // Without a window nothing runs a task here.
    if (!page_ready() || !state.task_runtime) return ids;
    for (const auto& [id, run] : state.task_runtime->running_snapshot()) ids.insert(id);
    return ids;
}

// The scan's refusal says itself what is wrong ("不是有效目录: <path>"): its text alone.
ToolFailure scan_failure(const AppError& error) { return classify_task_error(AppError::custom(error.detail())); }

// Ties a page's report to its start. Atomic because starts may come from several threads at once,
// and two sharing a number would share a registry entry.
std::atomic<std::uint64_t> g_next_ack_id{1};

// A start's answer; `pid` is there once the page was asked to start it (null when it did not say).
struct StartAnswer {
    // "started", "pending" or "created_pending"; `started` is true with the first alone.
    std::string status;
    bool started = false;
    // True when this call stored the task, false when it was found.
    bool created = false;
    json task;
    std::string note;
    // Two levels of absence: without a value the key is left out, while a value holding null is
    // written as "pid": null.
    std::optional<json> pid;
};
// The pointer has no name and is not read: its type alone selects this overload. The quoted names
// are the keys of the answer.
constexpr auto fields_of(const StartAnswer*) {
    using A = StartAnswer;
    using core::field;
    return std::tuple{field("status", &A::status), field("started", &A::started), field("created", &A::created),
                      field("task", &A::task),     field("note", &A::note),       field("pid", &A::pid).absent_omitted()};
}

json start_data(std::string status, bool started, bool created, const pt::ProjectTask& task, std::string note,
                std::optional<json> pid = std::nullopt) {
    return core::json_value<json>(
        StartAnswer{std::move(status), started, created, project_task_json(task), std::move(note), std::move(pid)});
}

// One start waiting for the page's report. Its registry entry decides how it ends: whoever takes
// the entry (the page's answer, the end of the wait, the caller hanging up, the exit) answers, and
// with the entry goes the last hold on this start, its timer and its `done`. The answer and the
// arming of the wait come from different threads: the lock orders them.
struct PendingStart {
    // The timer is bound to the runtime pool, so its handler runs there and no thread is held
    // during the wait.
    PendingStart(ToolDone d, pt::ProjectTask t, bool c)
        : done(std::move(d)), task(std::move(t)), created(c), timer(ipc::runtime_pool()) {}
    ToolDone done;
    // A copy of its own: the caller's task may be gone when the page answers, and the answer
    // describes the task again.
    const pt::ProjectTask task;
    const bool created;
    std::mutex timer_lock;
    bool ended = false;  // under timer_lock: no wait is armed after
    boost::asio::steady_timer timer;

    // Called after the event has gone out, so the page's report may already have run `end` on
    // another thread.
    void arm(std::uint64_t id, std::chrono::milliseconds wait) {
        std::lock_guard lock(timer_lock);
        if (ended) return;  // answered while the event was delivered
        timer.expires_after(wait);
        // Holds only the id: a wait that outlives its start finds no entry.
        timer.async_wait([id](const boost::system::error_code& ec) {
            // An error here means that `end` cancelled the wait. A wait that had already expired
            // when the cancel came still arrives without one, and then finds its entry gone.
            if (!ec) pt::start_acks().end_unanswered(id);
        });
    }
    void end(std::optional<pt::TaskStartAck> ack);
};

// The page did report. Only `ok` makes it "started"; a report of failure stays "pending", with the
// page's error text added to the note when it gave one.
ToolOutcome acknowledged(const pt::TaskStartAck& ack, bool created, const pt::ProjectTask& task) {
    const json pid = ack.pid ? json(*ack.pid) : json(nullptr);
    if (ack.ok) return start_data("started", true, created, task, "已在 Tarnlex 任务终端 Tab 启动该任务（已确认 PTY 就绪）。", pid);
    return start_data("pending", false, created, task,
                      fmt::format("已请求启动，但前端回报任务终端未能就绪{}。请在 Tarnlex 任务终端查看详情。",
                                  ack.err ? "：" + *ack.err : std::string()),
                      pid);
}

// No report: the wait ran out, or it ended before (the caller went away, the application exits).
ToolOutcome unanswered(bool created, const pt::ProjectTask& task) {
    // The explicit null keeps the `pid` key in the answer, unlike window_not_running, which leaves
    // it out.
    return start_data("pending", false, created, task,
                      "已请求启动，但未在超时内收到前端就绪回执（可能主窗口未聚焦 / 事件丢失）。请在 Tarnlex 侧边栏查看该任务是否已在跑。",
                      json(nullptr));
}

ToolOutcome window_not_running(bool created, const pt::ProjectTask& task) {
    return start_data("created_pending", false, created, task,
                      "任务已就绪，但 Tarnlex 主窗口未运行，无法立即启动；下次打开 Tarnlex 会在侧边栏看到它。");
}

// Runs for whoever took the registry entry; no value in `ack` means that the page did not report.
void PendingStart::end(std::optional<pt::TaskStartAck> ack) {
    {
        std::lock_guard lock(timer_lock);
        // Set under the lock together with the cancel. If `end` comes before `arm`, there is no
        // wait to cancel yet, and the flag is what stops `arm` from starting one.
        ended = true;
        timer.cancel();
    }
    // Outside the lock, since `done` runs the receiver's code and `arm` may be waiting for the
    // same lock.
    done(ack ? acknowledged(*ack, created, task) : unanswered(created, task));
}

void start_by_id(const startup::AppState& state, std::int64_t id, const RpcReq& call, ToolDone done, std::chrono::milliseconds wait) {
    auto task = pt::get_by_id(*state.db, id);
    if (!task) return done(std::unexpected(classify_task_error(task.error())));
    start_project_task(*task, false, call.abandoned, std::move(done), wait);
}

// Prefers a stored task to a new one: the same command first, then one of the same kind, and only
// then is a task created.
void start_by_command(const startup::AppState& state, const std::string& project_path, const RpcReq& call, ToolDone done,
                      std::chrono::milliseconds wait) {
    const json& args = call.args;
    // The dereference relies on resolve_and_start_task having found a command that is not blank.
    // Trimmed here and on the stored side, so "npm run dev " finds "npm run dev".
    const std::string command = core::trim_unicode(*present_text(args, "command"));
    std::optional<std::uint16_t> port;
    if (const auto* value = arg_of(args, "port_hint"); value && value->is_number_integer()) {
        // A port past 65535 is refused, not cut to its low bits (70000 would start on 4464).
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > 65535)
            return done(tool_failure(kind::kError, fmt::format("port_hint 超出端口范围（0-65535）: {}", value->dump())));
        // A negative number counts as no port: -1 leaves `port` empty, as does a value that is not
        // an integer.
        if (value->is_number_unsigned() || value->get<std::int64_t>() >= 0) port = value->get<std::uint16_t>();
    }
    // Without a name the command serves as one, both for the classification and for a task created
    // below.
    const std::string name = present_text(args, "name").value_or(command);
    const std::string source = present_text(args, "source").value_or(std::string(kDefaultSource));
    const auto kind = pt::scanner::classify_task_kind(name, command, source, port);
    // The first task with this command wins; else the last of the best-scored of the same kind.
    std::optional<pt::ProjectTask> same_command, best;
    // Compared only once `best` is set. The first task of the kind is taken whatever its score, so
    // one at -100 can still be chosen.
    int best_score = 0;
    // The callback returns nothing and so cannot stop the walk; after a match on the command it
    // leaves the remaining tasks alone.
    auto listed = pt::for_each_in_project(*state.db, project_path, [&](pt::ProjectTask&& task) {
        if (same_command) return;
        if (core::trim_unicode(task.command) == command) {
            same_command = std::move(task);
        } else if (kind != "other" && kind_of(task) == kind) {
            // Scored before the move below empties the task. With `>=` a later equal replaces an
            // earlier one: scores 50, 100, 100, 0 leave the third task.
            const int score = score_of(task);
            if (!best || score >= best_score) best_score = score, best = std::move(task);
        }
    });
    // Checked before the matches: a walk that failed midway may have missed the better task.
    if (!listed) return done(std::unexpected(classify_task_error(listed.error())));
    if (same_command) return start_project_task(*same_command, false, call.abandoned, std::move(done), wait);
    // The task started here has another command than the one asked for; `task` in the answer shows
    // which one it is.
    if (best) return start_project_task(*best, false, call.abandoned, std::move(done), wait);
    // Filled by position, so a change in the field order of CreateProjectTaskInput must be
    // followed here.
    pt::CreateProjectTaskInput input{project_path, name, command, std::nullopt, std::nullopt, port, source};
    auto created = pt::create(*state.db, input);
    if (!created) return done(std::unexpected(classify_task_error(created.error())));
    // The task is stored by now and stays so even if the start fails or no window is open.
    start_project_task(*created, true, call.abandoned, std::move(done), wait);
}

// What an intent picks from a list, fed one item at a time: the items of the asked kind, or,
// when there are none, those whose name or command holds the intent's words.
template <class T>
class Matching {
public:
    // Without a kind the words alone decide.
    Matching(std::optional<std::string> kind, std::string needle) : kind_(std::move(kind)), needle_(std::move(needle)) {}

    // Takes items as a walk delivers them, so those that do not match need not be kept. An item is
    // moved from only when it is kept.
    void offer(T&& item) {
        if (kind_ && kind_of(item) == *kind_) {
            // The first item of the asked kind drops what the words had found. From then on
            // `by_kind_` is not empty, which keeps later word matches out.
            by_name_.clear();
            by_kind_.push_back(std::move(item));
        } else if (by_kind_.empty() && !needle_.empty() &&
                   (core::unicode_lower(item.name).find(needle_) != std::string::npos ||
                    core::unicode_lower(item.command).find(needle_) != std::string::npos)) {
            // The needle must occur whole: "admin web" does not find a task named "web admin".
            by_name_.push_back(std::move(item));
        }
    }
    // Empties the object, hence the `&&`: callers must write std::move(x).take().
    std::vector<T> take() && { return by_kind_.empty() ? std::move(by_name_) : std::move(by_kind_); }

private:
    std::optional<std::string> kind_;
    // Lower case, as `offer` compares it with lower-cased text. When empty it matches nothing;
    // searching for it would otherwise find every item.
    std::string needle_;
    // At most one of the two holds items.
    std::vector<T> by_kind_, by_name_;
};

// Looks among the stored tasks first and scans the project only when none match. It starts a task
// only if the choice is clear; otherwise it answers with a list for the user and changes nothing.
void start_by_intent(const startup::AppState& state, const std::string& project_path, const std::string& intent, const RpcReq& call,
                     ToolDone done, std::chrono::milliseconds wait) {
    const auto kind = intent_category(intent);
    // "启动后端" gives the kind "backend" and the needle "后端".
    const auto needle = normalize_intent(intent);
    Matching<pt::ProjectTask> stored(kind, needle);
    auto listed = pt::for_each_in_project(*state.db, project_path, [&](pt::ProjectTask&& task) { stored.offer(std::move(task)); });
    if (!listed) return done(std::unexpected(classify_task_error(listed.error())));
    auto matches = std::move(stored).take();
    // A single match is started whatever its score.
    if (matches.size() == 1) return start_project_task(matches[0], false, call.abandoned, std::move(done), wait);
    if (matches.size() > 1) {
        matches = ranked(std::move(matches));
        // After ranking, the first must strictly lead the second. Scores 100 and 50 start the
        // first; 100, 100 and 0 start nothing and list all three.
        if (score_of(matches[1]) < score_of(matches[0]))
            return start_project_task(matches[0], false, call.abandoned, std::move(done), wait);
        json list = json::array();
        for (const auto& task : matches) list.push_back(project_task_json(task));
        // An ordinary outcome rather than a failure: the agent is to ask the user and call again
        // with a task_id.
        return done(json{{"status", "need_choice"},
                         {"intent", intent},
                         {"matches", std::move(list)},
                         {"note", "匹配到多个同等优先级的任务。请把这些选项列给用户，让 ta 选定后，用 resolve_and_start_task(task_id=…) 再调一次启动。"}});
    }
    auto found = pt::scanner::scan_project(project_path);
    if (!found) return done(std::unexpected(scan_failure(found.error())));
    Matching<pt::TaskCandidate> scanned(kind, needle);
    // Offers copies, because `found` must stay whole for the fallback below.
    for (const auto& candidate : *found) scanned.offer(pt::TaskCandidate(candidate));
    auto selection = std::move(scanned).take();
    // When no candidate fits the intent, the whole scan is offered rather than an empty list.
    if (selection.empty()) selection = std::move(*found);
    json list = json::array();
    for (const auto& candidate : ranked(std::move(selection))) list.push_back(task_candidate_json(candidate));
    done(json{{"status", "need_create"},
              {"intent", intent},
              {"candidates", std::move(list)},
              {"note", "该项目还没有匹配的任务。请把候选列给用户确认；选定后用 resolve_and_start_task(command=…, name=…, source=…, port_hint=…) 创建并启动。不要替用户自动创建。"}});
}

}  // namespace

// The category is worked out anew at each call from the name, command, source and port, so it
// follows a change to any of them.
json project_task_json(const pt::ProjectTask& task) {
    return {{"id", task.id},
            {"name", task.name},
            {"command", task.command},
            {"port_hint", or_null(task.port_hint)},
            {"source", or_null(task.source)},
            {"category", kind_of(task)}};
}

// Carries no id, as a candidate is not stored; it is started by passing its command back.
json task_candidate_json(const pt::TaskCandidate& candidate) {
    return {{"name", candidate.name},
            {"command", candidate.command},
            {"port_hint", or_null(candidate.port_hint)},
            {"source", candidate.source},
            {"category", kind_of(candidate)}};
}

// The kind is read from the message: "不是有效目录: /x" gives notfound. Rewording either phrase where it
// is produced would turn those failures into plain errors.
ToolFailure classify_task_error(const AppError& error) {
    std::string text = error.display();
    const bool missing = text.find("不存在") != std::string::npos || text.find("不是有效目录") != std::string::npos;
    return {missing ? kind::kNotFound : kind::kError, std::move(text)};
}

// The first kind with a matching word wins: "手机后端" holds words of two kinds and gives "mobile",
// which is tested before "backend".
std::optional<std::string> intent_category(std::string_view intent) {
    const std::string lower = core::unicode_lower(intent);
    for (const auto& [kind, words] : intent_kinds())
        if (contains_any(lower, words)) return std::string(kind);
    return std::nullopt;
}

std::string normalize_intent(std::string_view intent) {
    std::string text = core::unicode_lower(intent);
    // A blank takes the word's place so that its neighbours do not join: "前端启动后端" becomes "前端 后端".
    for (auto word : kFillerWords) text = core::replace_all(text, word, " ");
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto start = text.find_first_not_of(" \t\n\r\f\v", i);
        if (start == std::string::npos) break;
        // The last word may have no blank after it; the search then gives npos, which is cut to
        // the text's length and ends the loop.
        const auto end = std::min(text.find_first_of(" \t\n\r\f\v", start), text.size());
        // Put before each word but the first, so no blank is left at the end: "  web  admin "
        // gives "web admin".
        if (!out.empty()) out += ' ';
        out.append(text, start, end - start);
        i = end;
    }
    return out;
}

int task_start_score(std::string_view name, std::string_view command, const std::optional<std::string>& source) {
    // Joined with blanks, so a command that starts with "dev" still matches " dev", and one that
    // ends in "serve" matches "serve ".
    const std::string text = core::unicode_lower(fmt::format("{} {} {}", name, command, source.value_or("")));
    // The order of the tests decides mixed texts. A task "build" with the command "npm run watch"
    // scores 100, as it keeps running; "npm run build" scores -100 although it holds "run"; "npm
    // start" scores 50.
    if (contains_any(text, kDevWords)) return 100;
    if (contains_any(text, kOneShotWords)) return -100;
    if (text.find("run") != std::string::npos || text.find("start") != std::string::npos) return 50;
    return 0;
}

// The order of steps matters: the entry is registered before the event goes out, since the page
// may answer before emit_to_page returns, and the timer is armed last.
void start_project_task(const pt::ProjectTask& task, bool created, std::shared_ptr<const core::CancelSignal> abandoned, ToolDone done,
                        std::chrono::milliseconds wait) {
    if (!page_ready()) return done(window_not_running(created, task));
    const std::uint64_t id = g_next_ack_id.fetch_add(1);
    // Shared between the registry's callback and this function, which still needs it for `arm`
    // after the entry may have been taken.
    auto pending = std::make_shared<PendingStart>(std::move(done), task, created);
    // Closed: the application exits and its window with it.
    if (!pt::start_acks().expect(id, [pending](std::optional<pt::TaskStartAck> ack) { pending->end(std::move(ack)); }))
        return pending->done(window_not_running(created, task));
    if (abandoned) {
        // Watching the caller's read-only signal changes nothing a reader sees. Its callback runs
        // on the thread of whoever cancels, which must not wait on the audit and the reply: the
        // start ends on the runtime pool.
        std::const_pointer_cast<core::CancelSignal>(abandoned)->on_cancel([id] {
            boost::asio::post(ipc::runtime_pool(), [id] { pt::start_acks().end_unanswered(id); });
        });
    }
    json payload = pt::to_json(task);
    // The page gets an object here even when the task has no env; indexing also adds the key if it
    // was absent.
    if (payload["env"].is_null()) payload["env"] = json::object();
    // The page's report must carry this number to find its start.
    payload["ack_req_id"] = id;
    if (auto failed = emit_to_page(kOpenTaskTerminalEvent, std::move(payload))) {
        // Taken back unless something ended the start meanwhile.
        if (pt::start_acks().withdraw(id)) pending->done(tool_failure(kind::kError, fmt::format("emit 失败: {}", *failed)));
        // By now the start has been answered, here or by whoever took the entry, so no wait is
        // armed.
        return;
    }
    // The wait counts from the event's delivery, not from the call.
    pending->arm(id, wait);
}

void end_task_starts() { pt::start_acks().close(); }

ToolOutcome list_project_tasks_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_task_tools(scope)) return std::unexpected(*denied);
    auto path = TRY(project_path_arg(call.args));
    auto tasks = pt::list_for_project(*state.db, path);
    if (!tasks) return std::unexpected(classify_task_error(tasks.error()));
    // One snapshot for the whole list, so its tasks are compared with the same state.
    const auto running = running_ids(state);
    json list = json::array();
    for (const auto& task : *tasks) {
        json object = project_task_json(task);
        object["status"] = running.contains(task.id) ? "running" : "idle";
        list.push_back(std::move(object));
    }
    // Read before the list is moved into the answer, where its size would be zero.
    const auto count = list.size();
    return json{{"projectPath", path}, {"tasks", std::move(list)}, {"count", count}};
}

// Works on the project's directory and stores nothing. Candidates keep the scan's order here,
// while start_by_intent ranks them.
ToolOutcome scan_project_tasks_tool(const startup::AppState&, const RpcReq& call, const TokenScope& scope) {
    if (auto denied = deny_scoped_task_tools(scope)) return std::unexpected(*denied);
    auto path = TRY(project_path_arg(call.args));
    auto found = pt::scanner::scan_project(path);
    if (!found) return std::unexpected(scan_failure(found.error()));
    json list = json::array();
    for (const auto& candidate : *found) list.push_back(task_candidate_json(candidate));
    const auto count = list.size();
    return json{{"projectPath", path}, {"candidates", std::move(list)}, {"count", count}};
}

// The project path is required even when a task_id is given. The first usable argument decides,
// and the others are then not consulted for the choice.
void resolve_and_start_task(const startup::AppState& state, const RpcReq& call, const TokenScope& scope, ToolDone done,
                            std::chrono::milliseconds wait) {
    if (auto denied = deny_scoped_task_tools(scope)) return done(std::unexpected(*denied));
    auto path = project_path_arg(call.args);
    if (!path) return done(std::unexpected(path.error()));
    if (auto id = task_id_arg(call.args)) return start_by_id(state, *id, call, std::move(done), wait);
    if (present_text(call.args, "command")) return start_by_command(state, *path, call, std::move(done), wait);
    auto intent = present_text(call.args, "intent");
    // Reached only when task_id, command and intent are all missing or unusable, hence a message
    // that names the three.
    if (!intent) return done(tool_failure(kind::kError, std::string(kMissingIntent)));
    start_by_intent(state, *path, *intent, call, std::move(done), wait);
}

// Fixes the wait, which gives the function the four parameters an AsyncToolArm takes.
void resolve_and_start_task_tool(const startup::AppState& state, const RpcReq& call, const TokenScope& scope, ToolDone done) {
    resolve_and_start_task(state, call, scope, std::move(done), limits::kTaskStartAckWait);
}

}  // namespace tarnlex::mcp_host

/*
 * Turns the JSON-RPC messages of an MCP client into replies. Text enters through handle_text and a
 * parsed message through handle, which checks its shape, has answer pick the method, and wraps the
 * result or a thrown RequestFailure into a reply. There resources/list, resources/read and
 * tools/call take the host bridge, initialize records the client, and local_answer takes the rest.
 * answer_at_once is a shortcut for tools/call; when it returns none, the same message can still go
 * to handle. Sessions hold a shared const McpServer, whose catalogue is made on first use, and
 * guard their own version, peer and request ids with a lock.
 */
#include "mcp_server/server.h"

#include <algorithm>

#include "core/json_utils.h"
#include "mcp_server/prompts.h"
#include "mcp_server/protocol.h"

namespace tarnlex::mcp_server {

namespace {

using nlohmann::json;

// Sent to the client by both initialize and server/discover. The tool names and error prefixes in
// it are plain text that nothing here checks against the catalogue, so renaming a tool means
// editing this text too.
constexpr std::string_view kInstructions =
    "# Tarnlex MCP —— 本机 AI 协作上下文中枢\n"
    "\n"
    "用户本机的 AI CLI 管家：沉淀了他与各 AI CLI 的会话历史、代码片段、Token 用量、API Profile、\n"
    "项目记忆，还内置一个可编程的预览浏览器。apiKey / token 这类凭据你永远拿不到，也别问用户要。\n"
    "\n"
    "## 何时主动调（别等用户问\"你能不能\"）\n"
    "\n"
    "- 「上次 / 之前怎么弄的」「我那个 X 项目 / 会话 / 片段」「这个月花了多少 token」\n"
    "- 用户贴来 `tarnlex-session://` 开头的串 → `resolve_session_ref(ref=整串)` 直读正文，跨实例可用\n"
    "- 「打开 / 访问 + 任意网站名或网址」「测登录流程」「抓数据」「在页面上点 / 填」→ `browser_*` 一族\n"
    "- 「启动后端 / 前端 / 跑起来 / 起 dev server」→ `resolve_and_start_task`，别自己在 shell 里 spawn\n"
    "- 「看看 X 项目 / 改 X 项目里的 Y」而 X 不是你当前工作目录 → `inspect_project` 起手，不用切目录\n"
    "- 「派个活给另一个会话 / 让另一个 CLI 去做 X / 盯着它跑完」→ `start_agent_session` /\n"
    "  `send_to_session` / `watch_session`（判会话在不在跑用 `get_session_status`，别拿对话内容推）\n"
    "- 看到 `clipboard_img_<uuid>.png` 这类路径 = 用户刚粘了张图要你看，先读图再答，别当普通文本\n"
    "\n"
    "本段只给「何时想到用哪个工具」的信号；**每个工具的参数、边界、踩坑写在它自己的描述里**，\n"
    "真要用时看那里，别因为这里没写就不敢用。\n"
    "\n"
    "## 找历史：先索引、后详情（省 token）\n"
    "\n"
    "`list_memories`（最省）→ `search_sessions` / `list_sessions`（拿 id）→\n"
    "`read_session_transcript(id, grep=关键词)`（最贵，最多读 1-2 个）。够用就停，别一上来就读正文。\n"
    "\n"
    "## 网页一律走内置浏览器\n"
    "\n"
    "`browser_open(url)` → `browser_wait_for` → `browser_snapshot`（轻，先看清页面有什么）→\n"
    "`browser_click` / `browser_type` / `browser_eval` 操作 → `browser_eval_result` 求值断言。\n"
    "- 「打开谷歌」= 打开 google.com 这个**网站**，不是启动 Chrome 程序。除非用户明确要「用 Chrome /\n"
    "  系统浏览器打开」或要真实 Chrome 抓包，否则别让外部浏览器工具接管这类请求。\n"
    "- 先 `browser_snapshot` 再考虑 `browser_screenshot` —— 截图是给人看排版用的，更贵。\n"
    "- 窗口最小化 / 被遮挡都不影响导航点击读取（走 CDP + DOM）；只有截图和坐标类点击看可见性。\n"
    "- 用户问「我刚在预览窗里点了什么 / 填了什么」→ 必用 `browser_recording_get` 拿真实操作序列，别脑补。\n"
    "\n"
    "## 报错的 [前缀] 决定下一步，别一律重试\n"
    "\n"
    "- `[error]` 工具内部出错（最常见）→ 先读错误正文，别拿同样的参数无脑重试\n"
    "- `[timeout]` 超时（页面求值、等待条件、主应用没响应）→ 等 30s **只重试一次**，再不行换路径\n"
    "- `[notfound]` id / 名字 / 页面元素不存在 → 先调对应 `list_*` 或 `browser_snapshot` 拿准确的再来\n"
    "- `[unsupported]` 该平台 / 环境**永久不支持** → **立刻换路径，重试多少次都不会成功**\n"
    "- `[denied]` 被策略拒绝 → 请用户去 Tarnlex 放行档位，**不要重试**\n"
    "- `[approval]` 已进审批队列 → 请用户在 Tarnlex 弹窗点放行，不重试也不追问\n"
    "- `[blocked]` 命中危险操作黑名单 → 换个做法，别硬试\n"
    "\n"
    "## 安全\n"
    "\n"
    "只读工具尽管调。改动型（`save_snippet` / `switch_api_profile` / `add_memory` / 写项目文件）\n"
    "走本机审批 + 审计，动手前先跟用户确认。绝不展示或推断用户的 apiKey。\n";

// A failed request: its error object, thrown out of the handler to the one place that answers.
struct RequestFailure {
    int code;
    std::string message;
    // Null means no data: error_reply then leaves the member out.
    json data = nullptr;
};

bool is_supported(std::string_view version) {
    return std::find(kSupportedVersions.begin(), kSupportedVersions.end(), version) != kSupportedVersions.end();
}

json supported_list() {
    json list = json::array();
    for (auto v : kSupportedVersions) list.push_back(v);
    return list;
}

// The empty objects announce each feature without any of its options, which agrees with
// local_answer refusing resources/subscribe.
json capabilities() { return {{"prompts", json::object()}, {"resources", json::object()}, {"tools", json::object()}}; }

// Gives a shared null instead of failing when the object is not one or lacks the key, so lookups
// can be chained over unchecked input. The reference points into the object passed in and must not
// outlive it.
const json& member(const json& object, std::string_view key) {
    static const json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

std::string text_or_empty(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Null and fractional numbers such as 1.5 are refused; a missing id reaches this as null and is
// refused too.
bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

// The per-request version rules: an unsupported version is refused; a request that uses the
// per-request form must carry the version and the client's capabilities. Returns whether the
// request runs under the per-request version.
bool check_meta(const std::string& method, const json& params) {
    // A _meta or version that is absent reads as null here, so older clients that send neither
    // pass through without an error.
    const json& meta = member(params, "_meta");
    const json& version = member(meta, kMetaVersionKey);
    if (version.is_string() && !is_supported(version.get<std::string>()))
        throw RequestFailure{rpc::kUnsupportedVersion, "Unsupported protocol version",
                             {{"requested", version}, {"supported", supported_list()}}};
    // The comparison is of text, which works because the dates are written year first:
    // "2025-11-25" sorts before "2026-07-28" and stays outside the per-request form.
    // server/discover is held to that form whatever version it states.
    bool per_request =
        method == "server/discover" || (version.is_string() && version.get<std::string>() >= kPerRequestVersion);
    if (!per_request) return false;
    std::string missing;
    // Both faults are gathered into one message: with neither field present it ends in the two key
    // names joined by a comma.
    if (!version.is_string()) missing = kMetaVersionKey;
    if (!member(meta, kMetaCapabilitiesKey).is_object())
        missing += (missing.empty() ? "" : ", ") + std::string(kMetaCapabilitiesKey);
    if (!missing.empty())
        throw RequestFailure{rpc::kInvalidParams, "request _meta is missing or has malformed required fields: " + missing};
    // The version is surely a string by now, as anything else was thrown above. The result can
    // still be false: server/discover with "2025-11-25" and a capabilities object passes the
    // checks but does not run under the per-request version.
    return version.get<std::string>() == kPerRequestVersion;
}

json resource_entries(const json& data) {
    json out = json::array();
    const json& resources = member(data, "resources");
    if (!resources.is_array()) return out;
    for (const auto& r : resources) {
        // An entry without a text uri and name is dropped and the rest of the list survives. The
        // check also has to precede the r["uri"] reads below, since operator[] on a const object
        // requires the key to exist.
        if (!r.is_object() || !member(r, "uri").is_string() || !member(r, "name").is_string()) continue;
        json entry = {{"uri", r["uri"]}, {"name", r["name"]}};
        for (const char* key : {"description", "mimeType"})
            if (member(r, key).is_string()) entry[key] = r[key];
        out.push_back(std::move(entry));
    }
    return out;
}

// A plain function, so that the coroutine that needs this object builds no JSON literal itself.
json uri_params(const std::string& uri) {
    json params = json::object();
    params["uri"] = uri;
    return params;
}

json resources_list_answer(const std::expected<json, std::string>& data) {
    if (!data) throw RequestFailure{rpc::kInternalError, data.error()};
    return {{"resources", resource_entries(*data)}};
}

// The host's reply may be incomplete: a missing uri is filled with the one asked for and a missing
// text with an empty string, while mimeType is simply left out.
json resource_read_answer(const std::string& uri, const std::expected<json, std::string>& data) {
    if (!data) throw RequestFailure{rpc::kInternalError, data.error()};
    json content = {{"uri", member(*data, "uri").is_string() ? (*data)["uri"] : json(uri)},
                    {"text", member(*data, "text").is_string() ? (*data)["text"] : json("")}};
    if (member(*data, "mimeType").is_string()) content["mimeType"] = (*data)["mimeType"];
    return {{"contents", json::array({std::move(content)})}};
}

// Keeps the braced literal out of the answer coroutine, which only calls this.
[[noreturn]] void throw_missing_name() { throw RequestFailure{rpc::kInvalidParams, "missing field `name`"}; }

json tools_call_answer(const std::expected<ToolResult, RpcError>& result) {
    if (!result) throw RequestFailure{result.error().code, result.error().message, result.error().data};
    return tool_result_json(*result);
}

json result_reply(const json& id, json result) {
    json reply = json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["result"] = std::move(result);
    return reply;
}

// Every method that does not reach the host.
json local_answer(const McpServer& server, const std::string& method, const json& params, bool per_request) {
    // Under the per-request version ping falls through to the method-not-found error at the end;
    // subscriptions/listen below is the reverse and exists only there.
    if (method == "ping" && !per_request) return json::object();
    if (method == "server/discover") {
        // server_info also carries a protocolVersion; it is not copied, because supportedVersions
        // takes its place in this answer.
        json info = server.server_info(kServerVersion);
        return {{"supportedVersions", supported_list()},
                {"capabilities", info["capabilities"]},
                {"serverInfo", info["serverInfo"]},
                {"instructions", info["instructions"]}};
    }
    if (method == "completion/complete") return {{"completion", {{"values", json::array()}}}};
    if (method == "subscriptions/listen" && per_request) return json::object();
    if (method == "prompts/list") return {{"prompts", prompt_list()}};
    if (method == "prompts/get") {
        // A missing name becomes an empty string and missing arguments become null, so prompt_text
        // judges both and its error text goes back as invalid params.
        auto text = prompt_text(text_or_empty(member(params, "name")), member(params, "arguments"));
        if (!text) throw RequestFailure{rpc::kInvalidParams, text.error()};
        return {{"messages", json::array({{{"role", "user"}, {"content", {{"type", "text"}, {"text", *text}}}}})}};
    }
    if (method == "resources/templates/list") return {{"resourceTemplates", json::array()}};
    // The first use of the catalogue may be here, in which case this request waits while it is
    // made.
    if (method == "tools/list") return {{"tools", server.catalogue().list()}};
    // logging/setLevel, resources/(un)subscribe, tasks/* and anything else: not offered.
    throw RequestFailure{rpc::kMethodNotFound, method};
}

}  // namespace

// The id is null when the request's own could not be read, as after a parse error.
json error_reply(const json& id, int code, std::string message, json data) {
    json error = {{"code", code}, {"message", std::move(message)}};
    if (!data.is_null()) error["data"] = std::move(data);
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

std::string reply_line(const json& answer) { return core::dump_json(answer, -1, core::JsonText::utf8_replaced); }

// A supported version older than the per-request one is echoed, so "2025-03-26" gives
// "2025-03-26". Everything else, such as an empty string, "2026-07-28" or an unknown "2025-01-01",
// gives "2025-11-25".
std::string negotiate_version(std::string_view requested) {
    if (requested < kPerRequestVersion && is_supported(requested)) return std::string(requested);
    return std::string(kServerVersion);
}

// Wraps the ready catalogue in a maker, so both constructors share the one path through
// catalogue().
McpServer::McpServer(std::string name, std::shared_ptr<McpHostBridge> bridge, std::shared_ptr<const Catalogue> catalogue)
    : McpServer(std::move(name), std::move(bridge), [catalogue = std::move(catalogue)] { return catalogue; }) {}

McpServer::McpServer(std::string name, std::shared_ptr<McpHostBridge> bridge, CatalogueMaker make_catalogue)
    : name_(std::move(name)), bridge_(std::move(bridge)), make_catalogue_(std::move(make_catalogue)) {}

// Sessions may ask at the same time: call_once lets one of them run the maker while the others
// wait, and if the maker throws, the next caller tries again. The maker must not return null, as
// the pointer is dereferenced unchecked.
const Catalogue& McpServer::catalogue() const {
    std::call_once(catalogue_made_, [this] { catalogue_ = make_catalogue_(); });
    return *catalogue_;
}

// Does not touch the catalogue, so initialize and server/discover can answer before it is made.
json McpServer::server_info(std::string_view protocol_version) const {
    return {{"protocolVersion", protocol_version},
            {"capabilities", capabilities()},
            {"serverInfo", {{"name", name_}, {"version", "0.1.0"}}},
            {"instructions", kInstructions}};
}

McpSession::McpSession(std::shared_ptr<const McpServer> server) : server_(std::move(server)) {}

std::string McpSession::protocol_version() const {
    std::lock_guard guard(lock_);
    return version_;
}

// The whole params object of the latest initialize, returned as a copy so that the caller needs no
// lock.
json McpSession::peer_info() const {
    std::lock_guard guard(lock_);
    return peer_;
}

boost::asio::awaitable<std::optional<json>> McpSession::handle_text(std::string text) {
    json message = core::parse_json_scanned(text);
    if (message.is_discarded()) co_return error_reply(nullptr, rpc::kParseError, "Parse error");
    co_return co_await handle(std::move(message));
}

// None means "not settled here", never "no reply": the caller has to pass the message to handle,
// which produces the proper error or runs the call. The id is not entered in in_flight_, so a
// cancel notice has no effect on a call answered this way.
std::optional<std::string> McpSession::answer_at_once(const json& message) {
    if (message.is_discarded()) return reply_line(error_reply(nullptr, rpc::kParseError, "Parse error"));
    if (!message.is_object() || member(message, "jsonrpc") != "2.0" || member(message, "method") != "tools/call") return std::nullopt;
    const json& id = member(message, "id");
    const json& params = member(message, "params");
    const json& name = member(params, "name");
    if (!valid_id(id) || !name.is_string()) return std::nullopt;
    try {
        // Only the throw matters here; handle repeats the check and turns the failure into a
        // reply.
        check_meta("tools/call", params);
    } catch (const RequestFailure&) {
        return std::nullopt;
    }
    // Two layers come back: an empty optional says the tool cannot be answered at once, while a
    // filled one holds either a result or an error that is already final.
    auto result = server_->catalogue().call_at_once(server_->bridge(), name.get_ref<const std::string&>(), member(params, "arguments"));
    if (!result) return std::nullopt;
    if (!*result) return reply_line(error_reply(id, result->error().code, result->error().message, result->error().data));
    return tool_reply_line(id, **result);
}

boost::asio::awaitable<std::optional<json>> McpSession::handle(json message) {
    // These references point into message, which the coroutine took by value; it therefore stays
    // alive in the frame across the co_await below.
    const json& id = member(message, "id");
    if (!message.is_object() || member(message, "jsonrpc") != "2.0")
        co_return error_reply(valid_id(id) ? id : json(), rpc::kInvalidRequest, "Invalid Request");
    const json& method_value = member(message, "method");
    if (method_value.is_null()) co_return std::nullopt;  // a response: this server asks nothing
    // Presence decides, not value: a request with "id": null is no notification and gets an
    // Invalid Request error.
    const bool notification = !message.contains("id");
    if (!method_value.is_string() || (!notification && !valid_id(id)))
        co_return error_reply(valid_id(id) ? id : json(), rpc::kInvalidRequest, "Invalid Request");
    const std::string method = method_value.get<std::string>();
    const json& params = member(message, "params");
    if (notification) {
        if (method == "notifications/cancelled") note_cancelled(params);
        co_return std::nullopt;
    }
    // Checked after the notification branch, since a notification must get no reply even when its
    // params are malformed.
    if (!params.is_null() && !params.is_object())
        co_return error_reply(id, rpc::kInvalidParams, "Invalid params");

    // The dumped form keeps the number 1 and the string "1" apart, as the latter keeps its quotes.
    const std::string key = core::dump_json(id);
    {
        // The lock ends with this block: a mutex held over the co_await would block cancel notices
        // and could be released on another thread.
        std::lock_guard guard(lock_);
        in_flight_.insert(key);
    }
    json reply;
    try {
        reply = result_reply(id, co_await answer(method, params));
    } catch (RequestFailure& failure) {
        reply = error_reply(id, failure.code, std::move(failure.message), std::move(failure.data));
    }
    std::lock_guard guard(lock_);
    in_flight_.erase(key);
    // Cancelling does not stop the work; the call runs to its end and only its reply is withheld.
    // Both sets are cleared under one lock, so a late cancel finds the id gone.
    if (cancelled_.erase(key) != 0) co_return std::nullopt;
    co_return reply;
}

void McpSession::note_cancelled(const json& params) {
    const json& id = member(params, "requestId");
    if (!valid_id(id)) return;
    std::string key = core::dump_json(id);
    std::lock_guard guard(lock_);
    // Only ids in flight are noted. Otherwise a cancel that arrives after the reply would stay
    // behind and swallow the answer to a later request that reuses the id.
    if (in_flight_.contains(key)) cancelled_.insert(std::move(key));
}

json McpSession::initialize(const json& params) {
    std::string version = negotiate_version(text_or_empty(member(params, "protocolVersion")));
    {
        // Version and peer change under one lock, and a repeated initialize replaces both.
        std::lock_guard guard(lock_);
        version_ = version;
        peer_ = params;
    }
    return server_->server_info(version);
}

// (The coroutine below keeps braced JSON literals out of its body: g++ 12 miscompiles string
// literals in initializer lists inside coroutines.)
boost::asio::awaitable<json> McpSession::answer(const std::string& method, const json& params) {
    // Comes before check_meta, so the version is negotiated from protocolVersion and a _meta
    // version is not looked at.
    if (method == "initialize") co_return initialize(params);
    const bool per_request = check_meta(method, params);
    // The session must outlive this coroutine, as server_ is what keeps the server alive while a
    // bridge call is awaited.
    const McpServer& server = *server_;
    if (method == "resources/list") {
        auto data = co_await unwrap_bridge_reply(server.bridge(), "__list_tarnlex_resources", json::object());
        co_return resources_list_answer(data);
    }
    if (method == "resources/read") {
        // A missing uri is not refused here; the host is asked with an empty one.
        std::string uri = text_or_empty(member(params, "uri"));
        auto data = co_await unwrap_bridge_reply(server.bridge(), "__read_tarnlex_resource", uri_params(uri));
        co_return resource_read_answer(uri, data);
    }
    if (method == "tools/call") {
        const json& name = member(params, "name");
        if (!name.is_string()) throw_missing_name();
        auto result = co_await server.catalogue().call(server.bridge(), name.get<std::string>(), member(params, "arguments"));
        co_return tools_call_answer(result);
    }
    co_return local_answer(server, method, params, per_request);
}

}  // namespace tarnlex::mcp_server

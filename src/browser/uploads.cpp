/*
 * Puts local files into a web page in three ways and reports each result as JSON. One sets them on
 * a file input found by selector, one clicks an element and answers the file chooser this opens,
 * and one sends the bytes as base64 to a script that pastes or drops them. The first two hand
 * resolved paths to the browser over a single CDP conversation with one overall deadline; the
 * third reads the files here and needs only a script evaluation. Each checks the label before it
 * touches a file or the page.
 */
#include "browser/uploads.h"

#include <fmt/format.h>

#include "browser/cdp_channel.h"
#include "browser/cdp_conversation.h"
#include "browser/embedded_texts.h"
#include "browser/js_literal.h"
#include "browser/labels.h"
#include "browser/page.h"
#include "core/file_kind.h"
#include "core/files.h"
#include "core/strict_base64.h"
#include "core/text.h"

namespace tarnlex::browser {
namespace {

namespace fs = std::filesystem;

// Each upload limit covers a whole exchange: the deadline is computed once and shared by its
// calls, so a slow early step leaves less time for later ones.
constexpr auto kUploadLimit = std::chrono::seconds(15);
constexpr auto kChooserUploadLimit = std::chrono::seconds(60);
constexpr auto kChooserWait = std::chrono::seconds(8);

std::string exchange_timeout(std::string_view name, std::chrono::seconds limit) {
    return fmt::format("[timeout] CDP {} 超时（{}s 未收到响应）：目标页面可能已休眠/关闭，或 WebView2 无响应。"
                       "先用 browser_list_windows 确认面板还在，必要时关掉该面板重开。",
                       name, limit.count());
}

// A call on a conversation whose deadline passing is the exchange's time-out; an error answer
// is told as "<error_prefix><method> 出错: " and the error member.
Fallible<nlohmann::json> exchange_call(CdpConversation& conv, std::string_view method, const nlohmann::json& params, Clock::time_point deadline,
                                       std::string_view name, std::chrono::seconds limit, std::string_view error_prefix) {
    auto r = conv.call(method, params, deadline);
    if (r) return r;
    // The clock is checked before the error text, so a failure that arrives after the deadline is
    // told as a time-out whatever it says.
    if (Clock::now() >= deadline) return std::unexpected(exchange_timeout(name, limit));
    auto answered = fmt::format("CDP 命令 {} 出错: ", method);
    // Only an error answer to this very method is reworded; other failures pass through unchanged.
    // With the prefix "CDP ", the text "CDP 命令 Page.enable 出错: x" becomes "CDP Page.enable 出错: x".
    if (r.error().starts_with(answered))
        return std::unexpected(fmt::format("{}{} 出错: {}", error_prefix, method, r.error().substr(answered.size())));
    return r;
}

}  // namespace

std::string mime_type_of(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    // Only the part after the last dot counts, in lower case: "Photo.JPG" gives image/jpeg, while
    // "a.tar.gz" is looked up as "gz" and falls back to octet-stream. A name without a dot is
    // looked up whole.
    auto ext = core::ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
    static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> kTypes = {
        {{"png"}, "image/png"},        {{"jpg", "jpeg"}, "image/jpeg"}, {{"gif"}, "image/gif"},
        {{"webp"}, "image/webp"},      {{"bmp"}, "image/bmp"},          {{"svg"}, "image/svg+xml"},
        {{"pdf"}, "application/pdf"},  {{"txt", "log"}, "text/plain"},  {{"json"}, "application/json"},
        {{"csv"}, "text/csv"},         {{"zip"}, "application/zip"},    {{"mp4"}, "video/mp4"},
        {{"webm"}, "video/webm"},      {{"mp3"}, "audio/mpeg"}};
    for (const auto& [exts, type] : kTypes)
        for (auto e : exts)
            if (ext == e) return std::string(type);
    return "application/octet-stream";
}

// All or nothing: the first file that is missing or cannot be resolved ends the call, so callers
// never start an upload with part of the list.
Fallible<std::vector<std::string>> resolve_upload_paths(const std::vector<std::string>& files) {
    if (files.empty()) return std::unexpected(std::string("[error] files 不能为空"));
    std::vector<std::string> resolved;
    for (const auto& f : files) {
        if (!core::is_file(f)) return std::unexpected("[notfound] 文件不存在或不是文件: " + f);
        std::error_code ec;
        // The browser opens these paths itself, in another process, so they must be absolute and
        // not depend on this process's working directory.
        auto canonical = fs::canonical(f, ec);
        if (ec) return std::unexpected(fmt::format("[error] 解析文件路径失败 {}: {}", f, ec.message()));
        resolved.push_back(canonical.string());
    }
    return resolved;
}

// Builds the array the paste script takes, one object with name, type and base64 text per file, in
// the order given.
Fallible<nlohmann::json> paste_metas(const std::vector<std::string>& files) {
    auto metas = nlohmann::json::array();
    std::uintmax_t total = 0;
    for (const auto& f : files) {
        if (!core::is_file(f)) return std::unexpected("[notfound] 文件不存在或不是文件: " + f);
        std::error_code ec;
        total += fs::file_size(f, ec);
        if (ec) return std::unexpected(fmt::format("[error] 读文件失败 {}: {}", f, ec.message()));
        // The cap applies to the running sum, so files that fit singly can be refused together.
        // Testing the size before the read keeps an oversized file out of memory. The sum counts
        // raw bytes; base64 then makes 4 characters of every 3.
        if (total > kPasteBytesCap)
            return std::unexpected(std::string("[error] 文件过大（累计 >24MB），base64 注入不适用，请改用 browser_upload / browser_upload_by_click"));
        auto bytes = core::read_file(f);
        if (!bytes) return std::unexpected(fmt::format("[error] 读文件失败 {}: {}", f, bytes.error().message()));
        auto name = fs::path(f).filename().string();
        if (name.empty()) name = "file";
        metas.push_back({{"name", name},
                         {"type", mime_type_of(name)},
                         {"b64", core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()))}});
    }
    return metas;
}

Fallible<nlohmann::json> find_file_inputs(const std::string& label) {
    // The label check returns the refusal text, and an empty optional means the label may be used.
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    return cdp_eval_json(label, embedded::file_inputs_js);
}

Fallible<nlohmann::json> upload(const std::string& label, const std::string& selector, const std::vector<std::string>& files) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    auto paths = TRY(resolve_upload_paths(files));
    auto address = TRY(cdp_connect(label));
    const auto deadline = Clock::now() + kUploadLimit;
    // Replaces any text tagged [notfound] with one that names the selector, which is why the bare
    // tag is enough further down.
    auto fail = [&](std::string text) -> Fallible<nlohmann::json> {
        if (text.starts_with("[notfound]")) return std::unexpected("[notfound] 未找到元素（或非 DOM 元素）: " + selector);
        return std::unexpected(std::move(text));
    };
    auto conv = CdpConversation::open(address, deadline);
    if (!conv) return fail(conv.error());
    // With returnByValue off, the answer carries a handle to the element instead of a copy. The
    // handle belongs to this CDP session, so the files must be set on the same conversation.
    auto found = exchange_call(**conv, "Runtime.evaluate",
                               {{"expression", "document.querySelector(" + js_string_literal(selector) + ")"}, {"returnByValue", false}},
                               deadline, "DOM.setFileInputFiles", kUploadLimit, "");
    if (!found) return fail(found.error());
    auto* result = json_at(*found, "/result");
    if (!result) return fail("[error] Runtime.evaluate 响应缺少 result.result（工具解析异常，非元素不存在）: " + compact(*found));
    auto* object = json_at(*result, "/objectId");
    if (!object || !object->is_string()) {
        // A selector without a match evaluates to null, which CDP reports as type "object" with
        // subtype "null" and no objectId. That case is told as not found; other values without a
        // handle are told with their type.
        auto type = result->value("type", std::string()), subtype = result->value("subtype", std::string());
        if (type == "undefined" || subtype == "null") return fail("[notfound]");
        return fail(fmt::format("[error] 表达式结果不是 DOM 对象（type={} subtype={}），无法取 objectId", type, subtype));
    }
    auto set = exchange_call(**conv, "DOM.setFileInputFiles", {{"objectId", *object}, {"files", paths}}, deadline, "DOM.setFileInputFiles",
                             kUploadLimit, "");
    if (!set) return fail(set.error());
    return nlohmann::json{{"ok", true}, {"selector", selector}, {"files", paths}};
}

Fallible<nlohmann::json> upload_by_click(const std::string& label, const std::string& click_selector, const std::vector<std::string>& files) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    auto paths = TRY(resolve_upload_paths(files));
    auto address = TRY(cdp_connect(label));
    const auto deadline = Clock::now() + kChooserUploadLimit;
    constexpr std::string_view name = "文件对话框上传";
    // Interception lives on this connection only: other connections' choosers are untouched.
    auto conv = TRY(CdpConversation::open(address, deadline));
    std::optional<nlohmann::json> chooser;
    // Registered before the click, because the chooser event can arrive while the click's own
    // answer is still awaited. Only the first chooser is kept.
    conv->on_event([&](const std::string& method, const nlohmann::json& params) {
        if (method == "Page.fileChooserOpened" && !chooser) chooser = params;
    });
    // The order matters: Page events are delivered only after Page.enable, and interception must
    // be on before the click, or the system's own dialog would open.
    for (auto step : std::initializer_list<std::pair<std::string_view, nlohmann::json>>{
             {"Page.enable", nlohmann::json::object()}, {"Page.setInterceptFileChooserDialog", {{"enabled", true}}}}) {
        TRY(exchange_call(*conv, step.first, step.second, deadline, name, kChooserUploadLimit, "CDP "));
    }
    // A page may open a file chooser only on user activation, which userGesture supplies to the
    // scripted click. The script returns false when nothing matches, and returnByValue makes that
    // readable below.
    auto clicked = TRY(exchange_call(*conv, "Runtime.evaluate",
                                     {{"expression", "(function(){var el=document.querySelector(" + js_string_literal(click_selector) +
                                                         ");if(!el)return false;el.scrollIntoView({block:'center',inline:'center'});el.click();return true;})()"},
                                      {"userGesture", true},
                                      {"returnByValue", true}},
                                     deadline, name, kChooserUploadLimit, "CDP "));
    if (auto* v = json_at(clicked, "/result/value"); v && *v == false)
        return std::unexpected(std::string("[notfound] 未找到点击目标元素（clickSelector 不命中）"));
    // Waits only if the handler has not caught the event during the click. The wait ends at the
    // nearer limit: with 3 seconds left of the 60, it lasts 3 and not 8.
    if (!chooser) {
        auto waited = conv->wait_event("Page.fileChooserOpened", std::min(deadline, Clock::now() + kChooserWait));
        if (!waited) {
            if (waited.error().starts_with("[timeout]")) return std::unexpected(std::string("[timeout] 等文件对话框事件超时（8s）"));
            if (waited.error() == "CDP ws 已关闭") return std::unexpected(std::string("CDP ws 已关闭（等 fileChooser 事件时）"));
            return std::unexpected(waited.error());
        }
        chooser = *waited;
    }
    // The event names the input that opened the chooser, so the clicked element can be a plain
    // button and the files still reach the right input.
    auto* node = json_at(*chooser, "/backendNodeId");
    if (!node || !node->is_number_integer()) return std::unexpected(std::string("[error] 文件对话框事件缺少 backendNodeId"));
    auto* mode = json_at(*chooser, "/mode");
    TRY(exchange_call(*conv, "DOM.setFileInputFiles", {{"backendNodeId", *node}, {"files", paths}}, deadline, name, kChooserUploadLimit, ""));
    return nlohmann::json{{"ok", true},
                          {"clickSelector", click_selector},
                          {"files", paths},
                          {"mode", mode && mode->is_string() ? mode->get<std::string>() : std::string("selectSingle")}};
}

Fallible<nlohmann::json> paste_file(const std::string& label, const std::string& selector, const std::vector<std::string>& files,
                                    const std::optional<std::string>& mode) {
    if (auto refused = check_preview_label(label)) return std::unexpected(*refused);
    // The list and the mode are checked before paste_metas, so a bad call fails without reading a
    // file.
    if (files.empty()) return std::unexpected(std::string("[error] files 不能为空"));
    auto how = mode.value_or("paste");
    if (how != "paste" && how != "drop") return std::unexpected(std::string("[error] mode 只能是 paste 或 drop"));
    auto metas = TRY(paste_metas(files));
    // The script text is called as a function with three arguments. The selector and mode are
    // quoted as string literals, while the metas go in as JSON, which is already a valid
    // JavaScript expression.
    auto result = TRY(cdp_eval_json(label, std::string(embedded::paste_js) + "(" + js_string_literal(selector) + "," + compact(metas) + "," +
                                               js_string_literal(how) + ")"));
    // The evaluation can succeed while the script itself reports failure through ok and err. Only
    // "notfound" gets the selector's text; a missing or non-string err is told as "unknown".
    if (auto* ok = json_at(result, "/ok"); ok && *ok == false) {
        auto* err = json_at(result, "/err");
        if (err && *err == "notfound") return std::unexpected("[notfound] 未找到投放目标元素: " + selector);
        return std::unexpected("[error] 注入失败: " + (err && err->is_string() ? err->get<std::string>() : std::string("unknown")));
    }
    return nlohmann::json{{"ok", true}, {"selector", selector}, {"mode", how}, {"count", files.size()}};
}

}  // namespace tarnlex::browser

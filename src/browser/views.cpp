#include "browser/views.h"

#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "browser/cdp_channel.h"
#include "browser/cdp_conversation.h"
#include "browser/downloads.h"
#include "browser/embedded_texts.h"
#include "browser/js_literal.h"
#include "browser/limits.h"
#include "browser/routes.h"
#include "browser/tab_state.h"
#include "browser/url.h"
#include "core/json_utils.h"
#include "core/log.h"
#include "core/say.h"

namespace tarnlex::browser {
namespace {

constexpr std::string_view kViewsLog = "tarnlex_lib::commands::browser";

struct View {
    Route route;
    std::shared_ptr<CdpPipe> pipe;
    std::string target_id;
    std::string url;
    std::string title;  // the page's title read after its last load
    std::shared_ptr<CdpConversation> keeper;
    bool closing = false;
    std::string policy_script;  // identifier of the document-start dialog policy
    // The loader of the main frame's document, and the loader whose document has been parsed
    // (its DOMContentLoaded fired). Only the thread reading the keeper touches them.
    std::string loader;
    std::string parsed_loader;
};

// Never destroyed: a view's keeper thread ends with its browser, which may be while the process
// exits (the routes are stopped then), after the statics are gone.
struct ViewRegistry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<View>, std::less<>> views;
    std::function<void(const std::string&)> on_ending, on_removed, on_document_failure;
    EmbedCallHandler on_call;
    std::function<void(const std::string&, const std::string&)> on_url, on_title;
};
ViewRegistry& g_view_registry = *new ViewRegistry;
std::mutex& g_views_mu = g_view_registry.mu;
auto& g_views = g_view_registry.views;
auto& g_on_ending = g_view_registry.on_ending;
auto& g_on_removed = g_view_registry.on_removed;
auto& g_on_call = g_view_registry.on_call;
auto& g_on_url = g_view_registry.on_url;
auto& g_on_document_failure = g_view_registry.on_document_failure;
auto& g_on_title = g_view_registry.on_title;

// Network failures of a main document that another route may get past (aborted or blocked
// loads are not among them).
bool network_failure(std::string error_text) {
    for (auto& c : error_text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::string_view kind : {"TIMED_OUT", "CONNECTION_RESET", "CONNECTION_REFUSED", "CONNECTION_CLOSED", "CONNECTION_FAILED",
                                  "NAME_NOT_RESOLVED", "ADDRESS_UNREACHABLE", "NETWORK_CHANGED", "PROXY_CONNECTION_FAILED",
                                  "SSL_PROTOCOL_ERROR"})
        if (error_text.find(kind) != std::string::npos) return true;
    return false;
}

void document_failed(const std::string& label) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(g_views_mu);
        handler = g_on_document_failure;
    }
    if (handler) handler(label);
}

// The keeper's events, from its first request on (the first document's requests come before
// the reply to its navigation): main-frame binding calls, dialogs, the event buffers and URLs.
void listen(const std::string& label, View* view) {
    auto main_contexts_owned = std::make_shared<std::set<long long>>();
    auto document_request = std::make_shared<std::string>();
    view->keeper->on_event([label, view, main_contexts_owned, document_request](const std::string& method, const nlohmann::json& params) {
        auto& main_contexts = *main_contexts_owned;
        if (method == "Runtime.executionContextCreated") {
            auto* frame = json_at(params, "/context/auxData/frameId");
            auto* is_default = json_at(params, "/context/auxData/isDefault");
            auto* id = json_at(params, "/context/id");
            if (frame && frame->is_string() && *frame == view->target_id && is_default && is_default->is_boolean() &&
                is_default->get<bool>() && id && id->is_number_integer())
                main_contexts.insert(id->get<long long>());
        } else if (method == "Runtime.executionContextDestroyed") {
            if (auto* id = json_at(params, "/executionContextId"); id && id->is_number_integer()) main_contexts.erase(id->get<long long>());
        } else if (method == "Runtime.executionContextsCleared") {
            main_contexts.clear();
        } else if (method == "Runtime.bindingCalled") {
            auto* name = json_at(params, "/name");
            auto* ctx = json_at(params, "/executionContextId");
            auto* payload = json_at(params, "/payload");
            if (!name || !ctx || !ctx->is_number_integer() || !payload || !payload->is_string()) return;
            // A frame's script must not speak for the tab, nor forge what it recorded.
            if (!main_contexts.contains(ctx->get<long long>())) return;
            if (*name == kRecorderBinding) return record_action(label, payload->get<std::string>());
            if (*name == kEmbedBinding) embed_binding_called(label, payload->get<std::string>());
            return;
        } else if (method == "Page.javascriptDialogOpening") {
            // Dialogs the page's own replacement does not catch (frames) are answered here.
            auto state = find_cdp_state(label);
            bool accept = !state || state->dialog_accept.value_or(true);
            std::string text = state && state->dialog_prompt_text ? *state->dialog_prompt_text : std::string();
            view->keeper->post("Page.handleJavaScriptDialog", {{"accept", accept}, {"promptText", text}}, nullptr);
            record_cdp_event(label, "__dialog_handled", params);
            return;
        }
        if (method == "Page.domContentEventFired") view->parsed_loader = view->loader;
        record_cdp_event(label, method, params);
        if (method == "Page.loadEventFired" || method == "Page.navigatedWithinDocument") {
            // The tab strip names a tab by its page's title, read once the page has loaded.
            // It is kept on the view too: a small page loads before its tab's record exists.
            view->keeper->post("Runtime.evaluate", {{"expression", "document.title"}, {"returnByValue", true}},
                               [label, view](const nlohmann::json& reply) {
                                   auto* title = json_at(reply, "/result/result/value");
                                   if (!title || !title->is_string()) return;
                                   std::function<void(const std::string&, const std::string&)> handler;
                                   {
                                       std::lock_guard lock(g_views_mu);
                                       view->title = title->get<std::string>();
                                       handler = g_on_title;
                                   }
                                   if (handler) handler(label, title->get<std::string>());
                               });
        }
        if (method == "Network.requestWillBeSent" || method == "Network.loadingFailed") {
            auto* type = json_at(params, "/type");
            auto* request = json_at(params, "/requestId");
            if (!type || *type != "Document" || !request || !request->is_string()) return;
            if (method == "Network.requestWillBeSent") {
                if (auto* frame = json_at(params, "/frameId"); frame && *frame == view->target_id) *document_request = request->get<std::string>();
                return;
            }
            auto* error = json_at(params, "/errorText");
            if (!document_request->empty() && *request == *document_request && network_failure(error && error->is_string() ? error->get<std::string>() : ""))
                document_failed(label);
            return;
        }
        if (method == "Page.frameNavigated") {
            auto* frame_id = json_at(params, "/frame/id");
            if (auto* loader = json_at(params, "/frame/loaderId"); frame_id && *frame_id == view->target_id && loader && loader->is_string())
                view->loader = loader->get<std::string>();
            // The main frame landed on the error page: its address is not the tab's.
            auto* unreachable = json_at(params, "/frame/unreachableUrl");
            if (frame_id && *frame_id == view->target_id && unreachable && unreachable->is_string() && !unreachable->get<std::string>().empty())
                return document_failed(label);
        }
        if (method == "Page.frameNavigated" || method == "Page.navigatedWithinDocument") {
            auto* frame_id = json_at(params, method == "Page.frameNavigated" ? "/frame/id" : "/frameId");
            auto* url = json_at(params, method == "Page.frameNavigated" ? "/frame/url" : "/url");
            if (!frame_id || *frame_id != view->target_id || !url || !url->is_string()) return;
            std::function<void(const std::string&, const std::string&)> handler;
            const auto listed = listed_url(url->get<std::string>());
            {
                std::lock_guard lock(g_views_mu);
                view->url = listed;
                handler = g_on_url;
            }
            if (handler) handler(label, listed);
        }
    });
}

// Reads the keeper's events until its page goes, then reports the view gone.
void keep_view(std::string label, std::shared_ptr<View> view) {
    view->keeper->run(nullptr);
    std::function<void(const std::string&)> ending, removed;
    {
        std::lock_guard lock(g_views_mu);
        auto it = g_views.find(label);
        if (it == g_views.end() || it->second != view || view->closing) return;  // replaced or closed on purpose
        ending = g_on_ending;
        removed = g_on_removed;
    }
    core::log::info(kViewsLog, "[browser] {} 的页面已结束", label);
    if (ending) ending(label);
    {
        std::lock_guard lock(g_views_mu);
        auto it = g_views.find(label);
        if (it == g_views.end() || it->second != view) return;
        g_views.erase(it);
    }
    if (removed) removed(label);
}

}  // namespace

std::string dialog_policy_script(const std::string& label) {
    auto state = find_cdp_state(label);
    bool accept = !state || state->dialog_accept.value_or(true);
    std::string prompt = state && state->dialog_prompt_text ? js_string_literal(*state->dialog_prompt_text) : "null";
    return fmt::format("try{{if(window.top===window.self)window.__tarnlexDialog={{accept:{},prompt:{}}};}}catch(e){{}}",
                       accept ? "true" : "false", prompt);
}

void refresh_dialog_policy(const std::string& label) {
    std::shared_ptr<View> view;
    {
        std::lock_guard lock(g_views_mu);
        auto it = g_views.find(label);
        if (it == g_views.end()) return;
        view = it->second;
    }
    std::weak_ptr<View> weak = view;
    view->keeper->post("Page.addScriptToEvaluateOnNewDocument", {{"source", dialog_policy_script(label)}},
                       [weak](const nlohmann::json& reply) {
                           auto v = weak.lock();
                           auto* id = json_at(reply, "/result/identifier");
                           if (!v || !id || !id->is_string()) return;
                           std::string previous;
                           {
                               std::lock_guard lock(g_views_mu);
                               previous = std::exchange(v->policy_script, id->get<std::string>());
                           }
                           if (!previous.empty())
                               v->keeper->post("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", previous}}, nullptr);
                       });
}

std::string label_script(std::string_view label) {
    return fmt::format("try{{window.__tarnlexEmbedLabel={};}}catch(e){{}}", js_string_literal(label));
}

namespace {

// Waits until the document the first navigation committed has been parsed, or until `until`.
// The navigation's reply comes once the new document exists but before it holds anything: an
// evaluation sent then finds no document element, and a close finds a page between its old
// frame and its new one. A failed navigation (an error page, a download) has no such document.
void await_first_document(CdpConversation& keeper, View& view, const nlohmann::json& navigated, Clock::time_point until) {
    auto* loader = json_at(navigated, "/loaderId");
    auto* error = json_at(navigated, "/errorText");
    if (!loader || !loader->is_string() || (error && error->is_string() && !error->get<std::string>().empty())) return;
    while (view.parsed_loader != loader->get<std::string>()) {
        // An earlier document's event (the blank page the target was made with) is passed over.
        if (!keeper.wait_event("Page.domContentEventFired", until)) return;
        view.parsed_loader = view.loader;
    }
}

// One page made, connected and set up within one request limit; `unanswered` says the page
// itself never answered in time, as against a browser that refused or went away.
Fallible<std::shared_ptr<View>> make_view(const ViewSpec& spec, bool& unanswered) {
    unanswered = false;
    const auto started = Clock::now();
    const auto setup_limit = Routes::instance().settings().page_setup_limit;
    const auto deadline = started + setup_limit;
    // A window of its own per tab: a tab sharing a window is hidden behind the newest one and
    // stops drawing, while a parked tab must keep rendering; and each tab is sized apart.
    const CdpTarget browser{spec.pipe, {}};
    auto created = TRY(cdp_read_reply(browser, "Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}}, setup_limit));
    const auto made = Clock::now();
    auto* target = json_at(created, "/targetId");
    if (!target || !target->is_string()) return std::unexpected(core::say("browser.no_target_id", "Target.createTarget 未返回 targetId"));
    auto view = std::make_shared<View>();
    view->route = spec.route;
    view->pipe = spec.pipe;
    view->target_id = target->get<std::string>();
    auto close_target = [&] {
        (void)cdp_read_reply(browser, "Target.closeTarget", {{"targetId", view->target_id}}, limits::kCdpRequestLimit);
    };
    set_cdp_status(spec.label, {CdpStatus::Kind::Connecting, {}});
    auto keeper = CdpConversation::open(CdpTarget{spec.pipe, view->target_id}, deadline);
    if (!keeper) {
        set_cdp_status(spec.label, {CdpStatus::Kind::Failed, core::say("browser.keeper_unconnected", "CDP ws 连接失败: {reason}", {keeper.error()})});
        close_target();
        return std::unexpected(keeper.error());
    }
    const auto connected = Clock::now();
    view->keeper = std::move(*keeper);
    listen(spec.label, view.get());
    auto& k = *view->keeper;
    // The keeper is also the tab's event session: its buffers, recorder and dialog answers.
    const CdpConversation::Request steps[] = {
        {"Page.enable", nlohmann::json::object()},
        {"Runtime.enable", nlohmann::json::object()},
        {"Network.enable", nlohmann::json::object()},
        {"Runtime.addBinding", {{"name", kEmbedBinding}}},
        {"Runtime.addBinding", {{"name", kRecorderBinding}}},
        {"Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(embedded::embed_js)}}},
        {"Page.addScriptToEvaluateOnNewDocument", {{"source", label_script(spec.label)}}},
        {"Page.addScriptToEvaluateOnNewDocument", {{"source", std::string(embedded::recorder_js)}}},
        {"Page.addScriptToEvaluateOnNewDocument", {{"source", dialog_policy_script(spec.label)}}},
    };
    // The navigation waits for the replies: Chromium starts it at once, before the page's side
    // has taken the bindings and scripts sent ahead of it.
    auto replies = k.call_all(steps, deadline);
    if (replies) {
        if (auto navigated = k.call("Page.navigate", {{"url", spec.url}}, deadline); !navigated) replies = std::unexpected(navigated.error());
        else await_first_document(k, *view, *navigated, std::min(deadline, Clock::now() + limits::kFirstDocumentWait));
    }
    if (!replies) {
        // Where the time went: a browser slow to make the page, or a page that never answered.
        const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        core::log::warn(kViewsLog, "[browser] {} 的页面设置失败（开页 {} ms，连接 {} ms，设置 {} ms）: {}", spec.label,
                        ms(made - started), ms(connected - made), ms(Clock::now() - connected), replies.error());
        unanswered = replies.error().starts_with("[timeout]");
        set_cdp_status(spec.label, {CdpStatus::Kind::Failed, replies.error()});
        close_target();
        return std::unexpected(replies.error());
    }
    // The dialog policy's script, last of the row, is replaced when the policy changes: keep its identifier.
    if (auto* id = json_at(replies->back(), "/identifier"); id && id->is_string()) view->policy_script = id->get<std::string>();
    return view;
}

}  // namespace

Fallible<void> create_view(const ViewSpec& spec) {
    if (!spec.pipe || !spec.pipe->alive()) return std::unexpected(core::say("browser.not_running", "连 CDP 失败: 浏览器未运行"));
    watch_downloads(spec.route, spec.pipe);
    bool unanswered = false;
    auto view = make_view(spec, unanswered);
    // A page that never answered (its page process did not come up) is replaced once by a new one.
    if (!view && unanswered) view = make_view(spec, unanswered);
    if (!view) return std::unexpected(view.error());
    set_cdp_status(spec.label, {CdpStatus::Kind::Ready, {}});
    {
        std::lock_guard lock(g_views_mu);
        if (auto old = g_views.find(spec.label); old != g_views.end()) {
            old->second->closing = true;
            old->second->keeper->cancel();
        }
        (*view)->url = listed_url(spec.url);
        g_views[spec.label] = *view;
    }
    std::thread(keep_view, spec.label, *view).detach();
    return {};
}

bool view_alive(std::string_view label) {
    std::lock_guard lock(g_views_mu);
    return g_views.contains(label);
}

std::optional<std::string> view_url(std::string_view label) {
    std::lock_guard lock(g_views_mu);
    auto it = g_views.find(label);
    if (it == g_views.end()) return std::nullopt;
    return it->second->url;
}

std::optional<std::string> view_title(std::string_view label) {
    std::lock_guard lock(g_views_mu);
    auto it = g_views.find(label);
    if (it == g_views.end() || it->second->title.empty()) return std::nullopt;
    return it->second->title;
}

std::optional<Route> view_route(std::string_view label) {
    std::lock_guard lock(g_views_mu);
    auto it = g_views.find(label);
    if (it == g_views.end()) return std::nullopt;
    return it->second->route;
}

std::optional<std::string> view_target_id(std::string_view label) {
    std::lock_guard lock(g_views_mu);
    auto it = g_views.find(label);
    if (it == g_views.end()) return std::nullopt;
    return it->second->target_id;
}

std::optional<std::string> label_of_target(std::string_view target_id) {
    std::lock_guard lock(g_views_mu);
    for (const auto& [label, v] : g_views)
        if (v->target_id == target_id) return label;
    return std::nullopt;
}

std::vector<std::string> view_labels() {
    std::lock_guard lock(g_views_mu);
    std::vector<std::string> out;
    for (const auto& [label, v] : g_views) out.push_back(label);
    return out;
}

void close_view(std::string_view label) {
    std::shared_ptr<View> view;
    {
        std::lock_guard lock(g_views_mu);
        auto it = g_views.find(label);
        if (it == g_views.end()) return;
        view = it->second;
        view->closing = true;
        g_views.erase(it);
    }
    (void)cdp_read_reply(CdpTarget{view->pipe, {}}, "Target.closeTarget", {{"targetId", view->target_id}}, limits::kCdpRequestLimit);
    view->keeper->cancel();
}

void forget_views() {
    std::lock_guard lock(g_views_mu);
    for (auto& [label, view] : g_views) view->closing = true;
    g_views.clear();
}

void set_view_gone_handlers(std::function<void(const std::string&)> ending, std::function<void(const std::string&)> removed) {
    std::lock_guard lock(g_views_mu);
    g_on_ending = std::move(ending);
    g_on_removed = std::move(removed);
}

void embed_binding_called(const std::string& label, const std::string& payload) {
    // The page's text: bounded in size before parsing and in depth while parsing, so no script
    // can make the copy or the handler's work recurse without end.
    if (payload.size() > limits::kBindingPayloadBytes) {
        core::log::warn(kViewsLog, "[browser] {} 的页面调用过大（{} 字节，上限 {}），已忽略", label, payload.size(), limits::kBindingPayloadBytes);
        return;
    }
    auto call = core::parse_json(payload);
    if (call.is_discarded()) return;
    auto* cmd = json_at(call, "/cmd");
    if (!cmd || !cmd->is_string()) return;
    auto* args = json_at(call, "/args");
    EmbedCallHandler handler;
    {
        std::lock_guard lock(g_views_mu);
        handler = g_on_call;
    }
    if (handler) handler(label, cmd->get<std::string>(), args ? *args : nlohmann::json::object());
}

void set_embed_call_handler(EmbedCallHandler handler) {
    std::lock_guard lock(g_views_mu);
    g_on_call = std::move(handler);
}

void set_view_title_handler(std::function<void(const std::string& label, const std::string& title)> handler) {
    std::lock_guard lock(g_views_mu);
    g_on_title = std::move(handler);
}

void set_main_document_failure_handler(std::function<void(const std::string& label)> handler) {
    std::lock_guard lock(g_views_mu);
    g_on_document_failure = std::move(handler);
}

void set_view_url_handler(std::function<void(const std::string&, const std::string&)> handler) {
    std::lock_guard lock(g_views_mu);
    g_on_url = std::move(handler);
}

}  // namespace tarnlex::browser

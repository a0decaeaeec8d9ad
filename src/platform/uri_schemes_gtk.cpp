#include "platform/uri_schemes.h"

#include "platform/window.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "platform/gtk_internal.h"
#include "platform/limits.h"
#include "platform/main_loop.h"

namespace tarnlex::platform {
namespace {

constexpr std::string_view kUriSchemesLogTarget = "tarnlex_lib::platform";

std::map<std::string, SchemeHandler, std::less<>> g_scheme_handlers;
IpcHandler g_ipc_handler;

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
            bool cors) {
    // The stream owns the body: a reply of tens of MiB (pictures as data URLs) is not copied.
    const auto size = static_cast<gint64>(body.size());
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The page reads the type from the headers, which replace those the response had.
    soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (cors) {
        // Trust comes from the calling web view's label and page, which the access check and the
        // dispatcher's gate judge; the origin header only lets the page read the answer.
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
        soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
        soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    // The path with its query: everything after "tarnlex://localhost".
    std::string rest = path ? path : "/";
    if (auto q = uri.find('?'); q != std::string::npos) rest += uri.substr(q);
    auto it = g_scheme_handlers.find(webkit_uri_scheme_request_get_scheme(request));
    SchemeResponse r = it != g_scheme_handlers.end() ? it->second(rest) : SchemeResponse{500, "text/plain", "no handler"};
    finish(request, r.status, r.content_type, std::move(r.body), false);
}

// Reads the whole body; false when it is larger than the cap.
bool read_body(WebKitURISchemeRequest* request, std::string& out) {
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return true;
    char buf[limits::kIpcReadChunk];
    bool ok = true;
    for (;;) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        if (out.size() + static_cast<std::size_t>(n) > limits::kIpcMaxBodyBytes) {
            ok = false;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
    return ok;
}

}  // namespace

struct IpcReply::State {
    std::mutex mu;
    // Carries the answer back the way the call came; run once, on the main thread.
    Deliver deliver;
    std::string command;
};

IpcReply::IpcReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
IpcReply::IpcReply(IpcReply&&) noexcept = default;
IpcReply& IpcReply::operator=(IpcReply&&) noexcept = default;

IpcReply::~IpcReply() {
    if (!state_) return;
    bool pending;
    {
        std::lock_guard lock(state_->mu);
        pending = static_cast<bool>(state_->deliver);
    }
    if (pending) {
        core::log::error(kUriSchemesLogTarget, "[ipc] command {} was never answered", state_->command);
        finish(500, "application/json", R"("内部错误: 命令没有应答")");
    }
}

void IpcReply::json(std::string json_text) && { finish(200, "application/json", std::move(json_text)); }
void IpcReply::bytes(std::string data) && { finish(200, "application/octet-stream", std::move(data)); }
void IpcReply::reject(std::string value_json) && { finish(400, "application/json", std::move(value_json)); }

void IpcReply::finish(int status, std::string_view content_type, std::string body) {
    if (!state_) return;
    Deliver deliver;
    {
        std::lock_guard lock(state_->mu);
        deliver = std::exchange(state_->deliver, nullptr);
    }
    state_.reset();
    if (!deliver) return;
    if (on_main_thread()) return deliver(status, content_type, std::move(body));
    post_to_main([deliver = std::move(deliver), status, type = std::string(content_type), body = std::move(body)]() mutable {
        deliver(status, type, std::move(body));
    });
}

namespace {

// The call as the calling web view makes it: its window's label and the page it shows. Empty
// when a window bound to the application's pages shows another: such a page speaks for nobody.
std::optional<IpcCall> call_of_view(WebKitWebView* view) {
    IpcCall call;
    const std::string origin = detail::own_origin_of_view(view);
    const char* shown = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!origin.empty() && !is_on_origin(shown ? shown : "", origin)) return std::nullopt;
    call.label = detail::label_of_view(view);
    call.webview = call.label;
    // The application's pages, or the front-end origin the shell bound the window to.
    call.origin.url = shown ? shown : "";
    call.origin.local = is_on_origin(call.origin.url, kAppOrigin) || (!origin.empty() && is_on_origin(call.origin.url, origin));
    return call;
}

constexpr std::string_view kForeignPage = R"("IPC 只接受应用自身页面的调用")";
constexpr std::string_view kBodyTooLarge = R"("请求体过大")";

void dispatch(IpcCall call, IpcReply::Deliver deliver) {
    auto state = std::make_shared<IpcReply::State>();
    state->deliver = std::move(deliver);
    state->command = call.command;
    IpcReply reply(std::move(state));
    if (!g_ipc_handler) {
        std::move(reply).reject(R"("IPC 尚未就绪")");
        return;
    }
    g_ipc_handler(std::move(call), std::move(reply));
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && g_strcmp0(method, "OPTIONS") == 0) {
        finish(request, 204, "text/plain", {}, true);
        return;
    }
    if (!method || g_strcmp0(method, "POST") != 0) {
        finish(request, 405, "application/json", R"("IPC 只接受 POST")", true);
        return;
    }
    auto call = call_of_view(webkit_uri_scheme_request_get_web_view(request));
    if (!call) {
        finish(request, 403, "application/json", std::string(kForeignPage), true);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string raw_path = path ? path : "";
    if (!raw_path.empty() && raw_path.front() == '/') raw_path.erase(0, 1);
    char* decoded = g_uri_unescape_string(raw_path.c_str(), nullptr);
    call->command = decoded ? decoded : "";
    g_free(decoded);
    if (!read_body(request, call->body)) {
        finish(request, 413, "application/json", std::string(kBodyTooLarge), true);
        return;
    }
    // JSON bodies are strings, which fetch sends as text/plain; bytes go without a type.
    call->raw = true;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        const char* type = soup_message_headers_get_content_type(h, nullptr);
        call->raw = !type || g_strcmp0(type, "application/octet-stream") == 0;
    }
    auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    dispatch(std::move(*call), [held](int status, std::string_view type, std::string body) {
        finish(held, status, type, std::move(body), true);
        g_object_unref(held);
    });
}

// A message's answer as the page's bridge reads it: [status, content type, text], bytes as
// base64 (a script message carries no typed arrays; the commands that answer bytes are read by
// fetch, so this is the rare case).
JSCValue* answer_value(JSCContext* context, int status, std::string_view type, const std::string& body) {
    JSCValue* text = nullptr;
    if (type == "application/octet-stream") {
        gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(body.data()), body.size());
        text = jsc_value_new_string(context, encoded);
        g_free(encoded);
    } else {
        // All ASCII, the text stays one byte a character through the message and the page; one
        // character past ASCII would make it UTF-16 throughout, twice the bytes to copy.
        const std::string ascii = core::escape_non_ascii_json(body);
        GBytes* bytes = g_bytes_new_static(ascii.data(), ascii.size());
        text = jsc_value_new_string_from_bytes(context, bytes);
        g_bytes_unref(bytes);
    }
    GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
    g_ptr_array_add(items, jsc_value_new_number(context, status));
    g_ptr_array_add(items, jsc_value_new_string(context, std::string(type).c_str()));
    g_ptr_array_add(items, text);
    JSCValue* answer = jsc_value_new_array_from_garray(context, items);
    g_ptr_array_unref(items);
    return answer;
}

// The text of item i of a message array, or nothing when it is not a string.
std::optional<std::string> message_text(JSCValue* message, guint i) {
    JSCValue* item = jsc_value_object_get_property_at_index(message, i);
    std::optional<std::string> out;
    if (item && jsc_value_is_string(item)) {
        GBytes* bytes = jsc_value_to_string_as_bytes(item);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        out.emplace(data ? data : "", size);
        g_bytes_unref(bytes);
    }
    if (item) g_object_unref(item);
    return out;
}

// A call posted as [name, JSON text] to the view's message handler: one message each way, without
// the request, the response stream and its reads that a fetch of the scheme costs. The page and
// window checks are the scheme's.
gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    JSCContext* context = jsc_value_get_context(message);
    auto answer = [reply, context](int status, std::string_view type, const std::string& body) {
        JSCValue* value = answer_value(context, status, type, body);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    };
    auto call = call_of_view(WEBKIT_WEB_VIEW(data));
    if (!call) {
        answer(403, "application/json", std::string(kForeignPage));
        return TRUE;
    }
    auto name = jsc_value_is_array(message) ? message_text(message, 0) : std::nullopt;
    auto body = name ? message_text(message, 1) : std::nullopt;
    if (!name || !body) {
        answer(400, "application/json", R"("IPC 消息应为 [命令, JSON 文本]")");
        return TRUE;
    }
    if (body->size() > limits::kIpcMaxBodyBytes) {
        answer(413, "application/json", std::string(kBodyTooLarge));
        return TRUE;
    }
    call->command = std::move(*name);
    call->body = std::move(*body);
    call->raw = false;
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    dispatch(std::move(*call), [answer, reply, context](int status, std::string_view type, std::string body) {
        answer(status, type, body);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
    return TRUE;
}

}  // namespace

void add_scheme_handler(std::string scheme, SchemeHandler handler) {
    g_scheme_handlers.insert_or_assign(std::move(scheme), std::move(handler));
}
void set_ipc_handler(IpcHandler handler) { g_ipc_handler = std::move(handler); }

namespace detail {
void register_uri_schemes(WebKitWebContext* context) {
    for (auto& [scheme, handler] : g_scheme_handlers)
        webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(), on_ipc_request, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (auto& [scheme, handler] : g_scheme_handlers)
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kIpcScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kIpcScheme).c_str());
}

void accept_ipc_messages(WebKitWebView* view) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, std::string(kIpcMessageHandler).c_str(), nullptr);
    // Gone with the view: a message that arrives after it has no window to speak for.
    g_signal_connect_object(manager, fmt::format("script-message-with-reply-received::{}", kIpcMessageHandler).c_str(),
                            G_CALLBACK(on_ipc_message), view, GConnectFlags{});
}
}  // namespace detail

}  // namespace tarnlex::platform

#pragma once
// The two URI schemes every web view knows: the application scheme that serves the front-end,
// and the IPC scheme through which pages call commands, beside it the IPC message handler.
// Handlers run on the main thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnlex::platform {

inline constexpr std::string_view kAppScheme = "tarnlex";
inline constexpr std::string_view kAppOrigin = "tarnlex://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
// The script message handler every view has (window.webkit.messageHandlers.<name>): the same
// calls as the scheme's, posted as [command, JSON text] and answered as [status, body].
inline constexpr std::string_view kIpcMessageHandler = "tarnlexIpc";

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::string body;
};

// Given the request's path with its query (everything after the origin), answers it.
using SchemeHandler = std::function<SchemeResponse(std::string_view path)>;
// Adds a scheme served synchronously on the main thread; call before init_display.
void add_scheme_handler(std::string scheme, SchemeHandler handler);

// The page a call came from, taken from the calling web view (never from a header the page
// sets): local when it is one of the application's own pages, else remote with its URL.
struct CallOrigin {
    bool local = false;
    std::string url;
};

struct IpcCall {
    std::string label;     // the calling window, known from its web view, never from the page
    std::string webview;   // the calling web view (each window holds one, labelled as the window)
    CallOrigin origin;
    std::string command;
    std::string body;      // JSON text, or raw bytes when raw is set
    bool raw = false;
};

// The one answer of one call. Move-only; answering consumes it; a reply dropped unanswered
// rejects the call with an internal error and logs it. Any thread may answer.
class IpcReply {
public:
    struct State;
    // How the transport a call came by carries its answer back; run on the main thread.
    using Deliver = std::function<void(int status, std::string_view content_type, std::string body)>;
    explicit IpcReply(std::shared_ptr<State> state);
    IpcReply(IpcReply&&) noexcept;
    IpcReply& operator=(IpcReply&&) noexcept;
    IpcReply(const IpcReply&) = delete;
    IpcReply& operator=(const IpcReply&) = delete;
    ~IpcReply();

    void json(std::string json_text) &&;
    void bytes(std::string data) &&;
    // value_json is the rejection value as JSON (a string or an object).
    void reject(std::string value_json) &&;

private:
    void finish(int status, std::string_view content_type, std::string body);
    std::shared_ptr<State> state_;
};

using IpcHandler = std::function<void(IpcCall, IpcReply)>;
void set_ipc_handler(IpcHandler handler);

}  // namespace tarnlex::platform

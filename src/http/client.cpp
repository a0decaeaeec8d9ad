#include "http/client.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "core/descriptors.h"
#include "core/error.h"
#include "core/say.h"
#include "core/text.h"
#include "http/curl_library.h"
#include "http/curl_shared.h"
#include "http/host_scope.h"
#include "http/limits.h"
#include "http/url_parts.h"

namespace tarnlex::http {
namespace {


struct EasyDeleter {
    void operator()(CURL* c) const { libcurl().easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { libcurl().slist_free_all(l); }
};

// Receives body bytes; false stops the transfer (a write error for libcurl).
using Sink = std::function<bool(const char*, std::size_t)>;

struct SinkState {
    Sink sink;
    std::string failure;  // why the sink stopped
    bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<SinkState*>(user);
    const std::size_t n = size * count;
    return state->sink(data, n) ? n : 0;
}

struct HopCheck {
    CURL* curl;
    bool https = false;       // every hop must pass check_https
    bool kept_only = false;   // nothing goes over a connection opened for this exchange
    bool opened = false;      // a socket was opened for this exchange
    bool refused_new = false; // the request was stopped for that
    std::string refused;      // the URL a hop was refused for
};

// Called for each new socket only: a reused connection opens none.
int note_new_socket(void* user, curl_socket_t, curlsocktype) {
    static_cast<HopCheck*>(user)->opened = true;
    return CURL_SOCKOPT_OK;
}

// True when the hop about to be made may go on.
bool hop_allowed(HopCheck* hop) {
    char* url = nullptr;
    libcurl().easy_getinfo(hop->curl, CURLINFO_EFFECTIVE_URL, &url);
    if (url && check_https(url)) return true;
    hop->refused = url ? url : "<invalid url>";
    return false;
}

// Before a name is looked up (so a refused host is not even resolved)...
int check_hop_before_resolve(void*, void*, void* user) { return hop_allowed(static_cast<HopCheck*>(user)) ? 0 : 1; }

// ...and before any request is sent (hosts given as addresses are not resolved).
int check_hop_before_send(void* user, char*, char*, int, int) {
    auto* hop = static_cast<HopCheck*>(user);
    if (hop->kept_only && hop->opened) {
        hop->refused_new = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return !hop->https || hop_allowed(hop) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

struct AddressCheck {
    CURL* curl = nullptr;
    bool public_only = false;   // every connection goes to a public address
    bool https = false;         // a plain-http hop connects to a loopback address only
    std::string refused;        // the address a connection was refused to
    std::string refused_plain;  // the plain-http URL a connection was refused for
};

std::string address_text(const curl_sockaddr& address) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address.addr)->sin_addr, text, sizeof text);
    else if (address.family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address.addr)->sin6_addr, text, sizeof text);
    return text;
}

// Opens the socket of one connection unless the address is one the request may not reach. The
// address judged is the one connected to, so no spelling of a host, resolver answer or redirect
// gets past the rules.
curl_socket_t open_checked_socket(void* user, curlsocktype, struct curl_sockaddr* address) {
    auto* check = static_cast<AddressCheck*>(user);
    const std::string text = address_text(*address);
    const HostScope scope = text.empty() ? HostScope::Private : address_scope(text);
    if (check->public_only && scope != HostScope::Public) {
        check->refused = text.empty() ? "unknown address" : text;
        return CURL_SOCKET_BAD;
    }
    if (check->https && scope != HostScope::Loopback) {
        char* url = nullptr;
        libcurl().easy_getinfo(check->curl, CURLINFO_EFFECTIVE_URL, &url);
        if (!url || !std::string_view(url).starts_with("https://")) {
            check->refused_plain = url ? url : "<invalid url>";
            return CURL_SOCKET_BAD;
        }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

void sockets_close_on_exec(void* curl_handle) {
    auto mark = +[](void*, curl_socket_t fd, curlsocktype) -> int {
        core::close_on_exec(fd);
        return CURL_SOCKOPT_OK;
    };
    libcurl().easy_setopt(static_cast<CURL*>(curl_handle), CURLOPT_SOCKOPTFUNCTION, mark);
}

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { libcurl().global_init(CURL_GLOBAL_DEFAULT); });
}

ErrorKind kind_of(int curl_code) {
    const auto code = static_cast<CURLcode>(curl_code);
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::InvalidUrl;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::Resolve;
        case CURLE_COULDNT_CONNECT: return ErrorKind::Connect;
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE: return ErrorKind::Tls;
        case CURLE_WRITE_ERROR: return ErrorKind::Io;
        default: return ErrorKind::Other;
    }
}

namespace {

// The head of a streamed response as it arrives, and how the exchange ended.
struct HeadState {
    CURL* curl = nullptr;
    const StreamHandlers* handlers = nullptr;
    Headers headers;
    std::chrono::steady_clock::time_point deadline;
    bool done = false;
    bool stopped = false;  // a handler asked to stop
    bool timed_out = false;
    bool following = false;  // redirects are followed: a redirect's head is not the final one
    bool unbounded = false;  // no bound on the wait for the head
};

std::size_t header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto* head = static_cast<HeadState*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        head->headers.clear();
        return n;
    }
    if (line.empty()) {
        long status = 0;
        libcurl().easy_getinfo(head->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return n;  // an interim head; the final one follows
        if (head->following && status >= 300 && status < 400) {
            char* next = nullptr;
            libcurl().easy_getinfo(head->curl, CURLINFO_REDIRECT_URL, &next);
            if (next) return n;  // libcurl goes on to the next hop
        }
        head->done = true;
        if (!head->handlers->on_head(status, head->headers)) {
            head->stopped = true;
            return 0;
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    head->headers.emplace_back(std::move(name), std::string(value));
    return n;
}

// Bounds only the wait for the head: once it is in, the body may take its time.
int head_wait(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* head = static_cast<HeadState*>(user);
    if (head->done || head->unbounded) return 0;
    if (std::chrono::steady_clock::now() < head->deadline) return 0;
    head->timed_out = true;
    return 1;
}

}  // namespace

struct ConnectionPool::Impl {
    std::mutex mu;
    std::vector<CURL*> idle;
    ~Impl() {
        for (CURL* c : idle) libcurl().easy_cleanup(c);
    }
};

ConnectionPool::ConnectionPool() : impl_(std::make_unique<Impl>()) {}
ConnectionPool::~ConnectionPool() = default;

struct Waker::Impl {
    std::mutex mu;
    CURLM* multi = nullptr;  // the transfer waiting now, if any
    bool pending = false;    // a wake nobody has seen yet
};

Waker::Waker() : impl_(std::make_unique<Impl>()) {}
Waker::~Waker() = default;

void Waker::wake() {
    std::lock_guard lock(impl_->mu);
    if (impl_->multi) libcurl().multi_wakeup(impl_->multi);
    else impl_->pending = true;
}

struct WakerAccess {
    static Waker::Impl& of(Waker& waker) { return *waker.impl_; }
};

struct PoolAccess {
    static ConnectionPool::Impl& of(ConnectionPool& pool) { return *pool.impl_; }
};

namespace {

// One easy handle for one exchange: borrowed from the request's pool (its live connections come
// with it) and given back reset, or made and cleaned up on its own.
class EasyHandle {
public:
    explicit EasyHandle(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {
        if (pool_) {
            auto& impl = PoolAccess::of(*pool_);
            std::lock_guard lock(impl.mu);
            if (!impl.idle.empty()) {
                curl_ = impl.idle.back();
                impl.idle.pop_back();
            }
        }
        if (!curl_) curl_ = libcurl().easy_init();
    }
    ~EasyHandle() {
        if (!curl_) return;
        if (pool_) {
            libcurl().easy_reset(curl_);
            auto& impl = PoolAccess::of(*pool_);
            std::lock_guard lock(impl.mu);
            if (impl.idle.size() < limits::kPoolIdleHandles) {
                impl.idle.push_back(curl_);
                return;
            }
        }
        libcurl().easy_cleanup(curl_);
    }
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    CURL* get() const { return curl_; }
    // Not given back: its connections close with it.
    void discard() {
        if (curl_) libcurl().easy_cleanup(std::exchange(curl_, nullptr));
    }

private:
    std::shared_ptr<ConnectionPool> pool_;
    CURL* curl_ = nullptr;
};

// fail_on_error: a status of 400 or more ends the transfer before any body is written.
// final, when given, receives the effective URL and the content type.
// head: set for stream(), which reads the head itself and bounds only the wait for it.
struct MultiDeleter {
    void operator()(CURLM* m) const { libcurl().multi_cleanup(m); }
};

// Runs the exchange on a multi handle whose wait the waker can end early; on_wake is asked after
// every wake-up whether to go on.
CURLcode perform_wakeable(CURL* c, const StreamControl& control, HeadState& head) {
    std::unique_ptr<CURLM, MultiDeleter> multi(libcurl().multi_init());
    if (!multi || libcurl().multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    auto& waker = WakerAccess::of(*control.waker);
    {
        std::lock_guard lock(waker.mu);
        waker.multi = multi.get();
        if (waker.pending) libcurl().multi_wakeup(multi.get());
        waker.pending = false;
    }
    CURLcode rc = CURLE_OK;
    for (int running = 1;;) {
        if (libcurl().multi_perform(multi.get(), &running) != CURLM_OK) {
            rc = CURLE_RECV_ERROR;
            break;
        }
        int left = 0;
        bool finished = false;
        while (CURLMsg* msg = libcurl().multi_info_read(multi.get(), &left))
            if (msg->msg == CURLMSG_DONE) rc = msg->data.result, finished = true;
        if (finished || running == 0) break;
        if (control.on_wake && !control.on_wake()) {
            head.stopped = true;
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        libcurl().multi_poll(multi.get(), nullptr, 0, limits::kStreamPollMs, nullptr);
    }
    {
        std::lock_guard lock(waker.mu);
        waker.multi = nullptr;
    }
    libcurl().multi_remove_handle(multi.get(), c);
    return rc;
}

// The transfer's own bounds and sink: URL, time-outs, protocols, body size, TLS and redirects.
void set_transfer_options(CURL* c, const Request& request, std::chrono::milliseconds total, SinkState& body, bool fail_on_error, char* errbuf) {
    libcurl().easy_setopt(c, CURLOPT_URL, request.url.c_str());
    libcurl().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    libcurl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    sockets_close_on_exec(c);
    libcurl().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    if (request.low_speed_time.count() > 0) {
        libcurl().easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        libcurl().easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }
    if (request.connect_timeout.count() > 0)
        libcurl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    libcurl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    libcurl().easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    libcurl().easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (fail_on_error) libcurl().easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    if (request.max_body_bytes)
        libcurl().easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body_bytes));
    if (!request.ca_file.empty()) libcurl().easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
    if (!request.verify_tls) {
        libcurl().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        libcurl().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (request.follow_redirects) {
        libcurl().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        libcurl().easy_setopt(c, CURLOPT_MAXREDIRS, limits::kMaxRedirects);
        libcurl().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
}

// stream() reads the head itself and bounds only the wait for it.
void set_head_options(CURL* c, const Request& request, HeadState& head, const StreamControl& control) {
    head.curl = c;
    head.following = request.follow_redirects;
    head.unbounded = control.head_timeout.count() <= 0;
    head.deadline = std::chrono::steady_clock::now() + control.head_timeout;
    libcurl().easy_setopt(c, CURLOPT_HEADERFUNCTION, header_line);
    libcurl().easy_setopt(c, CURLOPT_HEADERDATA, &head);
    libcurl().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    libcurl().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, head_wait);
    libcurl().easy_setopt(c, CURLOPT_XFERINFODATA, &head);
    libcurl().easy_setopt(c, CURLOPT_BUFFERSIZE, control.read_bytes ? static_cast<long>(control.read_bytes) : limits::kStreamBufferBytes);
    libcurl().easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// The https rule holds for every hop: each request is checked just before it is sent.
void set_hop_checks(CURL* c, const Request& request, HopCheck& hop) {
    if (request.require_https) {
        libcurl().easy_setopt(c, CURLOPT_RESOLVER_START_FUNCTION, check_hop_before_resolve);
        libcurl().easy_setopt(c, CURLOPT_RESOLVER_START_DATA, &hop);
    }
    if (request.kept_connection_only) {
        libcurl().easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, note_new_socket);
        libcurl().easy_setopt(c, CURLOPT_SOCKOPTDATA, &hop);
    }
    if (request.require_https || request.kept_connection_only) {
        libcurl().easy_setopt(c, CURLOPT_PREREQFUNCTION, check_hop_before_send);
        libcurl().easy_setopt(c, CURLOPT_PREREQDATA, &hop);
    }
}

// False when a header line could not be made.
bool set_method_and_headers(CURL* c, const Request& request, std::unique_ptr<curl_slist, ListDeleter>& headers) {
    // Method and body. GET sends no body; any other method sends the given one.
    if (request.method == "GET") {
        libcurl().easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        libcurl().easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        libcurl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        libcurl().easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        libcurl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    auto add_header = [&](const std::string& line) {
        curl_slist* next = libcurl().slist_append(headers.get(), line.c_str());
        if (!next) return false;
        (void)headers.release();
        headers.reset(next);
        return true;
    };
    for (const auto& [name, value] : request.headers)
        if (!add_header(value.empty() ? name + ";" : name + ": " + value)) return false;
    // A body is sent at once: waiting for "100 Continue" costs a round trip, or a second with a
    // server that never sends it.
    if (request.method != "GET" && request.method != "HEAD" && !add_header("Expect:")) return false;
    if (headers) libcurl().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    return true;
}

void set_proxy(CURL* c, const Request& request) {
    // An empty proxy string turns off the proxy variables of the environment, so a request
    // without a configured proxy really goes direct; an empty no-proxy list likewise keeps the
    // environment's NO_PROXY from sending a proxied request around the proxy.
    if (request.proxy) {
        libcurl().easy_setopt(c, CURLOPT_PROXY, request.proxy->url.c_str());
        libcurl().easy_setopt(c, CURLOPT_NOPROXY, "");
        if (!request.proxy->username.empty()) {
            libcurl().easy_setopt(c, CURLOPT_PROXYUSERNAME, request.proxy->username.c_str());
            libcurl().easy_setopt(c, CURLOPT_PROXYPASSWORD, request.proxy->password.c_str());
        }
    } else {
        libcurl().easy_setopt(c, CURLOPT_PROXY, "");
    }
}

// What a finished transfer failed of, if anything: a refused address or hop, a body too large, a
// refused new connection, an error status, a bound or a stop, or libcurl's own failure.
std::optional<Error> transfer_failure(CURLcode rc, CURL* c, const Request& request, const std::string& shown, const SinkState& body,
                                      const AddressCheck& addresses, const HopCheck& hop, const HeadState* head, const char* errbuf) {
    if (rc != CURLE_OK && !addresses.refused.empty())
        return Error{ErrorKind::Forbidden, core::say("http.internal_refused", "拒绝访问内部网络地址 {address}: {url}", {addresses.refused, shown})};
    if (rc == CURLE_FILESIZE_EXCEEDED || (rc != CURLE_OK && body.too_large))
        return Error{ErrorKind::TooLarge, fmt::format("请求 {} 失败: 响应过大", shown), 0, "响应过大"};
    if (rc != CURLE_OK && hop.refused_new)
        return Error{ErrorKind::NewConnection, fmt::format("请求 {} 未发送：需要新建连接", shown), 0, "需要新建连接"};
    if (rc != CURLE_OK && !hop.refused.empty())
        return Error{ErrorKind::Insecure, "只允许 https 地址: " + redact_url(hop.refused)};
    if (rc != CURLE_OK && !addresses.refused_plain.empty())
        return Error{ErrorKind::Insecure, "只允许 https 地址: " + redact_url(addresses.refused_plain)};
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        libcurl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return Error{ErrorKind::HttpStatus, fmt::format("请求 {} 失败: HTTP {}", shown, status), status};
    }
    if (head && head->timed_out)
        return Error{ErrorKind::Timeout, fmt::format("请求 {} 失败: 等待响应超时", shown), 0, "等待响应超时"};
    if (head && head->stopped) return Error{ErrorKind::Io, fmt::format("请求 {} 已中止", shown), 0, "已中止"};
    if (rc != CURLE_OK) {
        std::string why = !body.failure.empty() ? body.failure
                          : rc == CURLE_TOO_MANY_REDIRECTS ? fmt::format("重定向次数过多（超过 {} 次）", limits::kMaxRedirects)
                          : (errbuf[0] ? errbuf : libcurl().easy_strerror(rc));
        ErrorKind kind = kind_of(rc);
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && request.require_https) kind = ErrorKind::Insecure;
        return Error{kind, fmt::format("请求 {} 失败: {}", shown, why), 0, why};
    }
    return std::nullopt;
}

// The effective URL, the content type and the headers of the final response.
void read_final(CURL* c, const Request& request, Response& final) {
    char* url = nullptr;
    libcurl().easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url);
    final.url = url ? url : request.url;
    char* type = nullptr;
    libcurl().easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    final.content_type = type ? type : "";
    for (curl_header* h = nullptr; (h = libcurl().easy_nextheader(c, CURLH_HEADER, -1, h)) != nullptr;)
        final.headers.emplace_back(core::ascii_lower(h->name), h->value);
}

std::expected<long, Error> perform(const Request& request, SinkState& body, bool fail_on_error, Response* final = nullptr,
                                   HeadState* head = nullptr, const StreamControl* control = nullptr) {
    global_init_once();
    const std::string shown = redact_url(request.url);
    if (request.require_https) {
        TRY(check_https(request.url));
    } else if (!parse_url(request.url)) {
        return std::unexpected(Error{ErrorKind::InvalidUrl, core::say("http.address_invalid", "无效的地址: {url}", {shown})});
    }
    EasyHandle easy(request.connections);
    if (!easy.get()) return std::unexpected(Error{ErrorKind::Other, core::say("http.request_uncreated", "无法创建 HTTP 请求: {url}", {shown})});
    CURL* c = easy.get();
    // What libcurl and the callbacks write lives as long as the transfer.
    char errbuf[CURL_ERROR_SIZE] = {0};
    set_transfer_options(c, request, head ? control->total_timeout : request.timeout, body, fail_on_error, errbuf);
    AddressCheck addresses{c, request.public_addresses_only, request.require_https};
    if (addresses.public_only || addresses.https) {
        libcurl().easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
        libcurl().easy_setopt(c, CURLOPT_OPENSOCKETDATA, &addresses);
    }
    if (head) set_head_options(c, request, *head, *control);
    HopCheck hop{c, request.require_https, request.kept_connection_only};
    set_hop_checks(c, request, hop);
    std::unique_ptr<curl_slist, ListDeleter> headers;
    if (!set_method_and_headers(c, request, headers)) return std::unexpected(Error{ErrorKind::Other, core::say("http.request_uncreated", "无法创建 HTTP 请求: {url}", {shown})});
    set_proxy(c, request);

    CURLcode rc = head && control->waker ? perform_wakeable(c, *control, *head) : libcurl().easy_perform(c);
    if (auto failure = transfer_failure(rc, c, request, shown, body, addresses, hop, head, errbuf)) {
        // A refused new connection has carried nothing; it goes, so no later request finds it kept.
        if (failure->kind == ErrorKind::NewConnection) easy.discard();
        return std::unexpected(std::move(*failure));
    }
    long status = 0;
    libcurl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (final) read_final(c, request, *final);
    return status;
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
    const std::string lower = core::ascii_lower(name);
    for (const auto& [key, value] : headers)
        if (key == lower) return &value;
    return nullptr;
}

std::expected<Response, Error> send(const Request& request) {
    Response response;
    SinkState body;
    const std::size_t cap = std::min(request.max_body_bytes.value_or(limits::kMaxMemoryBody), limits::kMaxMemoryBody);
    // A capped body grows in place up to its cap: the reservation costs address space, not
    // memory, until bytes arrive, and no regrowth copies a large body.
    if (request.max_body_bytes) response.body.reserve(cap);
    body.sink = [&](const char* data, std::size_t n) {
        if (response.body.size() + n > cap) {
            body.failure = fmt::format("响应超过 {} 字节", cap);
            body.too_large = request.max_body_bytes.has_value();
            return false;
        }
        response.body.append(data, n);
        return true;
    };
    auto status = TRY(perform(request, body, false, &response));
    response.status = status;
    return response;
}

std::expected<long, Error> stream(const Request& request, std::chrono::milliseconds head_timeout,
                                  const StreamHandlers& handlers) {
    Request plain = request;
    plain.follow_redirects = false;
    return stream(plain, StreamControl{head_timeout, {}, nullptr, {}}, handlers);
}

std::expected<long, Error> stream(const Request& request, const StreamControl& control, const StreamHandlers& handlers) {
    HeadState head;
    head.handlers = &handlers;
    SinkState body;
    body.sink = [&](const char* data, std::size_t n) {
        if (handlers.on_body(std::string_view(data, n))) return true;
        head.stopped = true;
        return false;
    };
    return perform(request, body, false, nullptr, &head, &control);
}

std::expected<long, Error> download(const Request& request, const std::filesystem::path& destination) {
    std::error_code ec;
    std::filesystem::remove(destination, ec);
    // O_EXCL after the removal: a link planted in between is refused, never followed.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(Error{ErrorKind::Io, core::say("http.file_uncreated", "无法创建文件 {path}: {reason}",
                                                               {destination.string(), std::strerror(errno)})});
    auto discard = [&](Error e) -> std::expected<long, Error> {
        ::close(fd);
        std::filesystem::remove(destination, ec);
        return std::unexpected(std::move(e));
    };

    SinkState body;
    body.sink = [&](const char* data, std::size_t n) {
        while (n > 0) {
            ssize_t put = ::write(fd, data, n);
            if (put < 0) {
                if (errno == EINTR) continue;
                body.failure = fmt::format("写入 {} 失败: {}", destination.string(), std::strerror(errno));
                return false;
            }
            data += put;
            n -= static_cast<std::size_t>(put);
        }
        return true;
    };
    auto status = perform(request, body, true);
    if (!status) return discard(status.error());
    if (::fsync(fd) != 0)
        return discard(Error{ErrorKind::Io, fmt::format("写入 {} 失败: {}", destination.string(), std::strerror(errno))});
    ::close(fd);
    return *status;
}

}  // namespace tarnlex::http

/*
 * Submits one message over SMTP with a libcurl easy handle, blocking the calling thread until the
 * transfer ends or times out. send_mail builds the URL, the options and the recipient list, then
 * easy_perform pulls the message through read_mail. The read position lives in a MailUpload on
 * send_mail's stack, so concurrent calls share none of it. A failure returns an Error that names
 * the server and the reason.
 */
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "core/say.h"
#include "http/client.h"
#include "http/curl_library.h"
#include "http/curl_shared.h"

namespace tarnlex::http {
namespace {

struct MailEasyDeleter {
    void operator()(CURL* c) const { libcurl().easy_cleanup(c); }
};
struct MailListDeleter {
    void operator()(curl_slist* l) const { libcurl().slist_free_all(l); }
};

// Borrows the message, which must outlive the transfer; `sent` counts the bytes already handed
// over.
struct MailUpload {
    const std::string* message;
    std::size_t sent = 0;
};

// A message of 10,000 bytes read through a 4,096-byte buffer goes out as 4,096, 4,096 and 1,808; a
// further call returns 0, which libcurl takes as the end.
std::size_t read_mail(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<MailUpload*>(user);
    const std::size_t n = std::min(size * count, upload->message->size() - upload->sent);
    std::memcpy(buffer, upload->message->data() + upload->sent, n);
    upload->sent += n;
    return n;
}

// An IPv6 address goes into the URL in brackets.
std::string url_host_part(const std::string& host) {
    // "::1" becomes "[::1]"; a host already in brackets stays as it is.
    return host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
}

}  // namespace

std::expected<void, Error> send_mail(const MailRequest& request) {
    global_init_once();
    const std::string server = fmt::format("{}:{}", request.host, request.port);
    auto fail = [&](ErrorKind kind, std::string why) {
        return std::unexpected(Error{kind, core::say("smtp.failed", "SMTP {server} 失败: {reason}", {server, why}), 0, why});
    };
    // These characters would change how the URL splits: in "a@b" the "a" would become user
    // information, and "a/b" would start the path early.
    if (request.host.empty() || request.host.find_first_of("/?#@ \r\n") != std::string::npos)
        return fail(ErrorKind::InvalidUrl, "无效的主机名");
    std::unique_ptr<CURL, MailEasyDeleter> easy(libcurl().easy_init());
    if (!easy) return fail(ErrorKind::Other, "无法创建 SMTP 会话");
    CURL* c = easy.get();
    // Starts empty, so that after a failure an empty buffer means libcurl left no detail and the
    // code's general text is used.
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The URL's path is the name of the greeting (EHLO <name>).
    const std::string url = fmt::format("{}://{}:{}/{}", request.implicit_tls ? "smtps" : "smtp", url_host_part(request.host),
                                        request.port, request.helo_name);
    libcurl().easy_setopt(c, CURLOPT_URL, url.c_str());
    libcurl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    libcurl().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    libcurl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    sockets_close_on_exec(c);
    libcurl().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // No proxy variable of the environment reroutes the submission.
    libcurl().easy_setopt(c, CURLOPT_PROXY, "");
    // STARTTLS is required, not just tried: a server without it fails the transfer before the
    // credentials are sent.
    if (!request.implicit_tls) libcurl().easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    libcurl().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    libcurl().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) libcurl().easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
    libcurl().easy_setopt(c, CURLOPT_USERNAME, request.username.c_str());
    libcurl().easy_setopt(c, CURLOPT_PASSWORD, request.password.c_str());
    const std::string from = "<" + request.from + ">";
    libcurl().easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    std::unique_ptr<curl_slist, MailListDeleter> recipients;
    for (const auto& to : request.recipients) {
        // Append returns the list's head, the same pointer from the second recipient on. Ownership
        // is therefore released before reset, which would otherwise free the list it is given. On
        // null the old list is still owned and freed.
        curl_slist* next = libcurl().slist_append(recipients.get(), ("<" + to + ">").c_str());
        if (!next) return fail(ErrorKind::Other, "无法创建 SMTP 会话");
        (void)recipients.release();
        recipients.reset(next);
    }
    libcurl().easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    MailUpload upload{&request.message};
    libcurl().easy_setopt(c, CURLOPT_READFUNCTION, read_mail);
    libcurl().easy_setopt(c, CURLOPT_READDATA, &upload);
    libcurl().easy_setopt(c, CURLOPT_UPLOAD, 1L);
    libcurl().easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.message.size()));
    const CURLcode rc = libcurl().easy_perform(c);
    if (rc != CURLE_OK) return fail(kind_of(rc), errbuf[0] ? errbuf : libcurl().easy_strerror(rc));
    return {};
}

}  // namespace tarnlex::http

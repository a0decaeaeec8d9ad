#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests that stand in for a cloud service: every
// request is recorded and answered by the test's handler, one thread per connection.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnlex::testing {

struct StubRequest {
    std::string method;
    std::string target;                         // as sent: origin form, or absolute form via a proxy
    std::map<std::string, std::string> headers;  // names lower-cased
    std::vector<std::pair<std::string, std::string>> header_list;  // the same, in the order sent
    std::string body;
};

struct StubResponse {
    int status = 200;
    std::string body;
    // "Transfer-Encoding: chunked" sends the body in chunks without a Content-Length.
    std::vector<std::pair<std::string, std::string>> headers;
};

class HttpStub {
public:
    using Handler = std::function<StubResponse(const StubRequest&)>;
    explicit HttpStub(Handler handler);
    ~HttpStub();
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    unsigned short port() const;
    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    std::vector<StubRequest> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnlex::testing

#pragma once
// A loopback HTTP/1.1 server for download tests: each request (its path and the start of its
// "Range: bytes=<n>-" header) is answered by a script the test writes: the status, the body
// from an offset, the length announced or none, a cut after some bytes, a hold until released.
// One connection per request, closed after the answer.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnlex::testing {

struct RangeRequest {
    std::string path;
    std::optional<std::uint64_t> range_start;  // from "Range: bytes=<n>-" (or "<n>-<m>")
    std::string range;                         // the header as sent, empty when none
};

struct RangeScript {
    int status = 200;
    std::shared_ptr<const std::string> body;  // none: an empty body
    std::uint64_t offset = 0;                 // the body is sent from here
    // The Content-Length sent; none sends no length and ends the body by closing.
    std::optional<std::uint64_t> announced;
    bool announce = true;                     // false: no Content-Length at all
    std::uint64_t cut_after = UINT64_MAX;     // body bytes sent before the connection is dropped
    std::uint64_t hold_after = UINT64_MAX;    // body bytes sent before waiting for release()
    std::string content_type = "application/octet-stream";
};

// The usual answer to a request for data: 206 from the range start when there is one and it
// lies inside, 416 past the end, 200 with everything otherwise (or always, when ignore_range).
RangeScript serve_data(std::shared_ptr<const std::string> data, const RangeRequest& request, bool ignore_range = false);

class RangeServer {
public:
    using Handler = std::function<RangeScript(const RangeRequest&)>;
    explicit RangeServer(Handler handler);
    ~RangeServer();
    RangeServer(const RangeServer&) = delete;
    RangeServer& operator=(const RangeServer&) = delete;

    std::string url(const std::string& path) const;
    std::vector<RangeRequest> requests() const;
    // Lets every held answer go on (and later ones pass their hold at once).
    void release();
    // True once an answer has sent its bytes up to its hold and waits.
    bool holding() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnlex::testing

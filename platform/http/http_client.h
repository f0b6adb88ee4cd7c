#pragma once

#include "platform/base/result.h"
#include "platform/http/answer_budget.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

struct HttpHeader {
    std::string Name;
    std::string Value;
};

// One part of a multipart/form-data body: a plain field, or a file streamed from an open
// descriptor the caller owns (it is read from its current offset, never closed here).
struct MultipartPart {
    std::string Name;
    std::string Value;       // plain fields
    std::string ContentType; // declared type; empty leaves it out
    std::string FileName;    // file parts: sent as given, callers escape it
    int FileFd = -1;         // file parts: >= 0
};

// Receives a response body chunk by chunk; an error aborts the transfer and is returned.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual Error Write(std::string_view chunk) = 0;
};

struct HttpRequest {
    std::string Method = "GET";
    std::string Url;
    std::vector<HttpHeader> Headers;
    std::string Body;                 // sent as is when Parts is empty and Method is not GET
    std::vector<MultipartPart> Parts; // non-empty: a multipart/form-data body
    // Whole-transfer limit. Zero: none for downloads (a Sink) and uploads (Parts), the
    // client's AnswerTimeLimit for anything else.
    std::chrono::milliseconds Timeout{0};
    bool DetectStall = true; // abort a transfer that stalls or trickles (see HttpSettings)
    // Largest body accepted, counted after gzip decoding. Zero: none with a Sink, the
    // client's MaxAnswerBytes for a body held in memory.
    std::uint64_t MaxBodyBytes = 0;
    int MaxRedirects = 0;     // redirects followed; 0 follows none
    bool AcceptGzip = false;  // ask for gzip and hand out the body decoded
    BodySink* Sink = nullptr; // when set, the body goes there instead of Response.Body
    // A body held in memory takes its bytes from here while it arrives and gives them back
    // when Perform returns; past the budget the transfer fails. Null: no shared budget.
    AnswerBudget* Budget = nullptr;
    std::stop_token Cancel; // a stop request aborts the transfer within about a second
    // Called once the connection is up (made or reused) and the request is about to go out: the
    // server took the connection. On the calling thread; must not throw.
    std::function<void()> OnConnected;
};

struct HttpResponse {
    long Status = 0;
    std::string Reason; // reason phrase as sent, or the standard one when the server sent none
    std::vector<HttpHeader> Headers; // of the final response, in order
    std::string Body;

    // First value of a header (name compared without case), empty when absent.
    std::string Header(std::string_view name) const;
};

struct HttpSettings {
    std::chrono::seconds ConnectTimeout{30};
    // A transfer that moves no byte for this long, or fewer than MinBytesPerWindow within it,
    // is aborted: a peer sending a byte now and then must not hold a relay for hours.
    std::chrono::seconds StallTimeout{60};
    std::uint64_t MinBytesPerWindow = 1024;
    // Total limit of a request that is neither a download nor an upload and names none.
    std::chrono::seconds AnswerTimeLimit{60};
    // Largest body held in memory when the request names none.
    std::uint64_t MaxAnswerBytes = 16ull << 20;
};

// libcurl-backed client. Every transfer gets the connect limit and stall detection; TLS
// certificates are always verified (SSL_CERT_FILE / SSL_CERT_DIR honoured); proxies come from
// the usual environment variables. Connections are kept alive and reused. Safe for concurrent
// use: each transfer borrows an idle handle from a pool.
class HttpClient {
public:
    // Fails when libcurl cannot be initialised.
    static Result<std::shared_ptr<HttpClient>> Create(HttpSettings settings = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Performs one request. Transport failures (unparsable URL, refused connection, no
    // descriptor left for a socket, TLS, stall or trickle, timeout, a body past its limit, too
    // many redirects, a sink error) come back as errors; any HTTP status is a response.
    Result<HttpResponse> Perform(const HttpRequest& request);

    // For a stop that gave up waiting: every transfer in progress ends within about a second,
    // and every later one fails at once, with the error "cancelled". Safe from any thread.
    void CancelAll();

    // Closes the idle handles and the connections they keep (each holds descriptors: its
    // connections and a wake-up pair), for when descriptors run short. Safe from any thread.
    void ReleaseIdle();

    struct Impl;

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Standard reason phrase of a status code ("Forbidden"), empty for an unknown code.
std::string_view StandardReason(long status);

// A URL path segment with everything but unreserved characters and ":" percent-encoded.
std::string EscapePathSegment(std::string_view segment);

// application/x-www-form-urlencoded form of the fields, in order.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

} // namespace velmora::platform

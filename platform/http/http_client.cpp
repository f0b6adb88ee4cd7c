#include "platform/http/http_client.h"

#include "platform/base/ca_store.h"
#include "platform/http/curl_handles.h"
#include "platform/http/transport_error.h"

#include <fmt/core.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velmora::platform {
namespace {

std::string asciiLower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trimAscii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Why a transfer was cut short by the client itself.
enum class Cut {
    None,
    Stalled,   // no byte moved for stallLimit
    Trickled,  // fewer than minBytesPerWindow moved within stallLimit
    Declared,  // Content-Length above maxBody
    Grew,      // the (decoded) body grew past maxBody
    NoMemory,  // storing the body ran out of memory
    NoSocket,  // no socket could be opened (socketErrno)
    Headers,   // the header lines grew past kMaxHeaderBytes
    Budget,    // the answers in flight together hold their whole budget
    Cancelled, // a stop asked for it
};

// State of one transfer, reached from curl's callbacks.
struct Transfer {
    HttpResponse response;
    BodySink* sink = nullptr;
    Error sinkError;
    Cut cut = Cut::None;
    // Stall and rate floor over the same window.
    std::chrono::seconds stallLimit{0};
    curl_off_t minBytesPerWindow = 0;
    std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
    curl_off_t lastMoved = 0;
    std::chrono::steady_clock::time_point windowStart = lastMove;
    curl_off_t windowStartMoved = 0;
    // Body limit; zero means none.
    std::uint64_t maxBody = 0;
    std::uint64_t received = 0;
    std::uint64_t declared = 0;
    bool decodes = false; // curl decodes gzip, so Content-Length counts the wire bytes only
    bool lengthChecked = false;
    int socketErrno = 0;
    std::size_t headerBytes = 0;
    AnswerBudget* budget = nullptr;
    std::uint64_t taken = 0; // from budget
    std::stop_token cancel;
    const std::atomic<bool>* cancelAll = nullptr;
    std::function<void()> onConnected;
};

int onConnected(void* userdata, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(userdata);
    if (transfer->onConnected)
        transfer->onConnected();
    return CURL_PREREQFUNC_OK;
}

int onProgress(void* userdata, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(userdata);
    if (transfer->cancel.stop_requested() || transfer->cancelAll->load()) {
        transfer->cut = Cut::Cancelled;
        return 1;
    }
    if (transfer->stallLimit.count() == 0)
        return 0;
    auto now = std::chrono::steady_clock::now();
    curl_off_t moved = downloaded + uploaded;
    if (moved != transfer->lastMoved) {
        transfer->lastMoved = moved;
        transfer->lastMove = now;
    } else if (now - transfer->lastMove >= transfer->stallLimit) {
        transfer->cut = Cut::Stalled;
        return 1; // aborts the transfer
    }
    if (now - transfer->windowStart >= transfer->stallLimit) {
        if (moved - transfer->windowStartMoved < transfer->minBytesPerWindow) {
            transfer->cut = Cut::Trickled;
            return 1;
        }
        transfer->windowStart = now;
        transfer->windowStartMoved = moved;
    }
    return 0;
}

std::uint64_t declaredLength(const HttpResponse& response) {
    std::string value = response.Header("Content-Length");
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    return ec == std::errc() && end == value.data() + value.size() ? length : 0;
}

void storeHeader(Transfer& transfer, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // A new status line (after a redirect or 100 Continue) starts a new header set.
        transfer.response.Headers.clear();
        std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
        rest = trimAscii(rest);
        std::size_t space = rest.find(' ');
        transfer.response.Reason =
            space == std::string_view::npos ? "" : std::string(trimAscii(rest.substr(space + 1)));
        return;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer.response.Headers.push_back({std::string(trimAscii(line.substr(0, colon))),
                                             std::string(trimAscii(line.substr(colon + 1)))});
    }
}

// Far above any real header set; an endless stream of header lines must not grow without end.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
    auto* transfer = static_cast<Transfer*>(userdata);
    std::string_view line(data, size * count);
    transfer->headerBytes += line.size();
    if (transfer->headerBytes > kMaxHeaderBytes) {
        transfer->cut = Cut::Headers;
        return 0; // aborts the transfer
    }
    try {
        storeHeader(*transfer, line);
    } catch (const std::bad_alloc&) {
        transfer->cut = Cut::NoMemory;
        return 0;
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
    auto* transfer = static_cast<Transfer*>(userdata);
    std::string_view chunk(data, size * count);
    if (transfer->maxBody > 0) {
        // Refused before the first byte is stored when the server says up front.
        if (!transfer->lengthChecked) {
            transfer->lengthChecked = true;
            std::string encoding = transfer->response.Header("Content-Encoding");
            if (!transfer->decodes || encoding.empty() || encoding == "identity") {
                transfer->declared = declaredLength(transfer->response);
                if (transfer->declared > transfer->maxBody) {
                    transfer->cut = Cut::Declared;
                    return 0; // aborts the transfer
                }
            }
        }
        if (chunk.size() > transfer->maxBody - transfer->received) {
            transfer->cut = Cut::Grew;
            return 0;
        }
    }
    if (transfer->budget && !transfer->sink) {
        if (!transfer->budget->Take(chunk.size())) {
            transfer->cut = Cut::Budget;
            return 0;
        }
        transfer->taken += chunk.size();
    }
    transfer->received += chunk.size();
    // Nothing may be thrown through libcurl.
    try {
        if (transfer->sink) {
            transfer->sinkError = transfer->sink->Write(chunk);
            if (transfer->sinkError)
                return 0;
        } else {
            transfer->response.Body.append(chunk);
        }
    } catch (const std::bad_alloc&) {
        transfer->cut = Cut::NoMemory;
        return 0;
    } catch (const std::exception& e) {
        transfer->sinkError = Error::Fail(std::string("cannot store the answer: ") + e.what());
        return 0;
    }
    return chunk.size();
}

// Opens connection sockets itself so that a failure names its cause ("Too many open files")
// instead of passing for a refused connection.
curl_socket_t openSocket(void* userdata, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(userdata);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        transfer->socketErrno = errno;
        transfer->cut = Cut::NoSocket;
        return CURL_SOCKET_BAD;
    }
    return fd;
}

// The error of a transfer the client (or its sink) cut short; empty for any other failure.
// The error of a transfer our callbacks ended; transportKind is what curl's own failure means for
// a repeat.
Error cutShort(const Transfer& transfer, const HttpRequest& request, ErrorKind transportKind) {
    if (transfer.sinkError)
        return transfer.sinkError;
    auto fail = [&](std::string why, ErrorKind kind = ErrorKind::Other) {
        return Error::Fail(fmt::format("{} \"{}\": {}", request.Method, request.Url, why), kind);
    };
    switch (transfer.cut) {
    case Cut::None:
        return {};
    case Cut::Stalled:
        return fail(fmt::format("no data moved for {} s", transfer.stallLimit.count()),
                    transportKind);
    case Cut::Trickled:
        return fail(fmt::format("fewer than {} bytes moved in {} s", transfer.minBytesPerWindow,
                                transfer.stallLimit.count()),
                    transportKind);
    case Cut::Declared:
        return fail(fmt::format("the answer is {} bytes (Content-Length), above the limit of {}",
                                transfer.declared, transfer.maxBody));
    case Cut::Grew:
        return fail(fmt::format("the answer grew past the limit of {} bytes", transfer.maxBody));
    case Cut::NoMemory:
        return fail("out of memory");
    case Cut::Headers:
        return fail("the answer's header lines grew past their limit");
    case Cut::Budget:
        return fail(fmt::format("the answers arriving at once hold {} bytes, their limit together",
                                transfer.budget->Limit()));
    case Cut::Cancelled:
        return fail("cancelled");
    case Cut::NoSocket:
        // The request never left: safe to repeat once descriptors are free again.
        return fail(fmt::format("cannot open a socket: {}", std::strerror(transfer.socketErrno)),
                    ErrorKind::NotSent);
    }
    return {};
}

// Streams a multipart file part from a descriptor the caller owns.
struct FdSource {
    int fd;
    off_t start;
};

size_t readFd(char* buffer, size_t size, size_t count, void* arg) {
    auto* source = static_cast<FdSource*>(arg);
    for (;;) {
        ssize_t n = ::read(source->fd, buffer, size * count);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            return CURL_READFUNC_ABORT;
    }
}

int seekFd(void* arg, curl_off_t offset, int origin) {
    auto* source = static_cast<FdSource*>(arg);
    if (origin != SEEK_SET)
        return CURL_SEEKFUNC_CANTSEEK;
    return ::lseek(source->fd, source->start + static_cast<off_t>(offset), SEEK_SET) < 0
               ? CURL_SEEKFUNC_FAIL
               : CURL_SEEKFUNC_OK;
}

// Hands every TLS connection the one shared store instead of letting each handle parse the CA
// bundle again; it is loaded at the first TLS connection.
CURLcode useSharedStore(CURL*, void* sslContext, void*) {
    auto store = SharedCaStore();
    if (!store)
        return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), *store);
    return CURLE_OK;
}

} // namespace

struct HttpClient::Impl {
    HttpSettings settings;
    std::atomic<bool> cancelAll{false};
    std::mutex poolMu;
    std::vector<CurlEasy> idle; // handles keep their connection caches between transfers

    CurlEasy borrow() {
        {
            std::lock_guard lock(poolMu);
            if (!idle.empty()) {
                CurlEasy handle = std::move(idle.back());
                idle.pop_back();
                curl_easy_reset(handle.get());
                return handle;
            }
        }
        return CurlEasy(curl_easy_init());
    }

    // Past a burst, extra handles (and their connections) are let go.
    static constexpr std::size_t kMaxIdle = 8;

    void giveBack(CurlEasy handle) {
        std::lock_guard lock(poolMu);
        if (idle.size() < kMaxIdle)
            idle.push_back(std::move(handle));
    }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::Create(HttpSettings settings) {
    static std::once_flag once;
    static CURLcode initResult = CURLE_OK;
    std::call_once(once, [] { initResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (initResult != CURLE_OK) {
        return Error::Fail(
            fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(initResult)));
    }
    auto impl = std::make_unique<Impl>();
    impl->settings = settings;
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

namespace {

// Applies options until one fails; that first failure is what the request reports.
struct OptionSetter {
    CURL* curl;
    CURLcode setup = CURLE_OK;
    template <typename T> void operator()(CURLoption option, T value) {
        if (setup == CURLE_OK)
            setup = curl_easy_setopt(curl, option, value);
    }
};

// Everything but the headers and the body: limits, callbacks, TLS and redirects.
void setTransferOptions(OptionSetter& set, Transfer& transfer, const HttpRequest& request,
                        const HttpSettings& settings, char* errorBuffer) {
    set(CURLOPT_URL, request.Url.c_str());
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::milliseconds(settings.ConnectTimeout).count()));
    // The progress callback also carries cancellation, so it is always on.
    transfer.cancel = request.Cancel;
    if (request.DetectStall) {
        transfer.stallLimit = settings.StallTimeout;
        transfer.minBytesPerWindow = static_cast<curl_off_t>(settings.MinBytesPerWindow);
    }
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, onProgress);
    set(CURLOPT_XFERINFODATA, &transfer);
    transfer.onConnected = request.OnConnected;
    set(CURLOPT_PREREQFUNCTION, onConnected);
    set(CURLOPT_PREREQDATA, &transfer);
    // Downloads and uploads may take long while they move; an API answer gets a total limit.
    const bool streamed = request.Sink != nullptr || !request.Parts.empty();
    std::chrono::milliseconds timeout = request.Timeout;
    if (timeout.count() == 0 && !streamed)
        timeout = settings.AnswerTimeLimit;
    if (timeout.count() > 0) {
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    }
    transfer.maxBody = request.MaxBodyBytes > 0 ? request.MaxBodyBytes
                       : request.Sink           ? 0
                                                : settings.MaxAnswerBytes;
    transfer.decodes = request.AcceptGzip;
    set(CURLOPT_OPENSOCKETFUNCTION, openSocket);
    set(CURLOPT_OPENSOCKETDATA, &transfer);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, useSharedStore);
    if (request.MaxRedirects > 0) {
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, static_cast<long>(request.MaxRedirects));
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    if (request.AcceptGzip)
        set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, &transfer);
}

void setHeaders(OptionSetter& set, CurlSlist& headers, const HttpRequest& request) {
    auto addHeader = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) {
            set.setup = CURLE_OUT_OF_MEMORY;
            return;
        }
        // next is the same list with the new line appended: ownership stays with it.
        (void)headers.release();
        headers.reset(next);
    };
    for (const auto& header : request.Headers)
        addHeader(header.Name + ": " + header.Value);
    // No 100-continue round trip before uploads.
    addHeader("Expect:");
}

// The multipart parts (files are read from their descriptors as curl sends them) or the plain
// body, and the method.
Error setBody(OptionSetter& set, CurlMime& mime, std::vector<FdSource>& sources,
              const HttpRequest& request) {
    CURL* curl = set.curl;
    sources.reserve(request.Parts.size());
    if (!request.Parts.empty()) {
        mime.reset(curl_mime_init(curl));
        if (!mime)
            return Error::Fail("cannot create a multipart body");
        for (const auto& part : request.Parts) {
            curl_mimepart* mp = curl_mime_addpart(mime.get());
            if (!mp)
                return Error::Fail("cannot add a multipart part");
            CURLcode rc = curl_mime_name(mp, part.Name.c_str());
            if (rc == CURLE_OK && !part.ContentType.empty()) {
                rc = curl_mime_type(mp, part.ContentType.c_str());
            }
            if (rc == CURLE_OK && part.FileFd >= 0) {
                struct stat info {};
                off_t start = ::lseek(part.FileFd, 0, SEEK_CUR);
                if (::fstat(part.FileFd, &info) != 0 || start < 0) {
                    return Error::Fail(fmt::format("cannot read file for part {}: {}", part.Name,
                                                   std::strerror(errno)));
                }
                sources.push_back({part.FileFd, start});
                // curl would percent-escape quotes in a file name it writes itself; callers
                // escape names already, so the disposition header is written here as is.
                curl_slist* disposition = curl_slist_append(
                    nullptr, fmt::format("Content-Disposition: form-data; name=\"{}\"; "
                                         "filename=\"{}\"",
                                         part.Name, part.FileName)
                                 .c_str());
                rc = disposition ? curl_mime_headers(mp, disposition, 1) : CURLE_OUT_OF_MEMORY;
                if (rc != CURLE_OK)
                    curl_slist_free_all(disposition);
                if (rc == CURLE_OK) {
                    rc = curl_mime_data_cb(mp, static_cast<curl_off_t>(info.st_size - start),
                                           readFd, seekFd, nullptr, &sources.back());
                }
            } else if (rc == CURLE_OK) {
                rc = curl_mime_data(mp, part.Value.data(), part.Value.size());
            }
            if (rc != CURLE_OK) {
                return Error::Fail(
                    fmt::format("cannot build multipart body: {}", curl_easy_strerror(rc)));
            }
        }
        set(CURLOPT_MIMEPOST, mime.get());
        if (request.Method != "POST")
            set(CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    } else if (request.Method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDS, request.Body.data());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
        if (request.Method != "POST")
            set(CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    }
    return {};
}

} // namespace

Result<HttpResponse> HttpClient::Perform(const HttpRequest& request) {
    CurlEasy handle = impl_->borrow();
    if (!handle)
        return Error::Fail("cannot create a libcurl handle");
    CURL* curl = handle.get();

    Transfer transfer;
    transfer.sink = request.Sink;
    transfer.budget = request.Budget;
    // What the body took of the shared budget goes back however this returns.
    struct BudgetReturn {
        Transfer& transfer;
        ~BudgetReturn() {
            if (transfer.budget)
                transfer.budget->Give(transfer.taken);
        }
    } budgetReturn{transfer};
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    if (impl_->cancelAll.load())
        return Error::Fail(fmt::format("{} \"{}\": cancelled", request.Method, request.Url));
    transfer.cancelAll = &impl_->cancelAll;
    OptionSetter set{curl};
    setTransferOptions(set, transfer, request, impl_->settings, errorBuffer);
    CurlSlist headers;
    setHeaders(set, headers, request);
    CurlMime mime;
    std::vector<FdSource> sources;
    if (Error error = setBody(set, mime, sources, request))
        return error;
    set(CURLOPT_HTTPHEADER, headers.get());
    if (set.setup != CURLE_OK) {
        return Error::Fail(
            fmt::format("cannot configure request: {}", curl_easy_strerror(set.setup)));
    }

    CURLcode rc = curl_easy_perform(curl);
    // Neither the body nor the header list may outlive the handle's reference to them.
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (rc != CURLE_OK) {
        // Whether a whole request head went out decides if the server may have acted on it.
        long requestBytes = 0;
        curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestBytes);
        const ErrorKind kind = TransportErrorKind(rc, requestBytes > 0);
        impl_->giveBack(std::move(handle));
        if (Error error = cutShort(transfer, request, kind))
            return error;
        std::string detail = errorBuffer[0] ? std::string(errorBuffer) : curl_easy_strerror(rc);
        while (!detail.empty() && detail.back() == '\n')
            detail.pop_back();
        return Error::Fail(fmt::format("{} \"{}\": {}", request.Method, request.Url, detail), kind);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    impl_->giveBack(std::move(handle));
    transfer.response.Status = status;
    if (transfer.response.Reason.empty()) {
        transfer.response.Reason = std::string(StandardReason(status));
    }
    return std::move(transfer.response);
}

std::string HttpResponse::Header(std::string_view name) const {
    std::string wanted = asciiLower(name);
    for (const auto& header : Headers) {
        if (asciiLower(header.Name) == wanted)
            return header.Value;
    }
    return "";
}

void HttpClient::CancelAll() {
    impl_->cancelAll = true;
}

void HttpClient::ReleaseIdle() {
    std::vector<CurlEasy> idle;
    {
        std::lock_guard lock(impl_->poolMu);
        idle.swap(impl_->idle);
    }
}

std::string_view StandardReason(long status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Request Entity Too Large";
    case 415:
        return "Unsupported Media Type";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

namespace {

// Percent-encodes all but unreserved characters and those in alsoKept; a space becomes "+" in
// form bodies.
void appendEscaped(std::string& out, std::string_view text, std::string_view alsoKept,
                   bool spaceAsPlus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
            alsoKept.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && spaceAsPlus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

} // namespace

std::string EscapePathSegment(std::string_view segment) {
    std::string out;
    appendEscaped(out, segment, ":", false);
    return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty())
            out.push_back('&');
        appendEscaped(out, name, "", true);
        out.push_back('=');
        appendEscaped(out, value, "", true);
    }
    return out;
}

} // namespace velmora::platform

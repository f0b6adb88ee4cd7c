/*
 * Checks how a libcurl error code, together with whether the request was sent, becomes an
 * ErrorKind that tells if the server may have acted.
 */
#include "platform/http/transport_error.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(TransportErrorKind, SaysWhetherTheServerMayHaveActed) {
    struct Case {
        CURLcode code;
        bool requestSent;
        ErrorKind kind;
    };
    // For a time-out or a send error the flag decides: the same code gives NotSent without it and
    // Interrupted with it. It does not decide alone, since a malformed address gives Other though
    // nothing was sent, and a read or write error gives Other though the request was.
    const Case cases[] = {
        {CURLE_COULDNT_CONNECT, false, ErrorKind::NotSent},
        {CURLE_COULDNT_RESOLVE_HOST, false, ErrorKind::NotSent},
        {CURLE_COULDNT_RESOLVE_PROXY, false, ErrorKind::NotSent},
        {CURLE_SSL_CONNECT_ERROR, false, ErrorKind::NotSent},
        // A connect time-out has sent nothing; a time-out waiting for the answer has.
        {CURLE_OPERATION_TIMEDOUT, false, ErrorKind::NotSent},
        {CURLE_OPERATION_TIMEDOUT, true, ErrorKind::Interrupted},
        {CURLE_SEND_ERROR, false, ErrorKind::NotSent},
        {CURLE_SEND_ERROR, true, ErrorKind::Interrupted},
        {CURLE_RECV_ERROR, true, ErrorKind::Interrupted},
        {CURLE_GOT_NOTHING, true, ErrorKind::Interrupted},
        {CURLE_PARTIAL_FILE, true, ErrorKind::Interrupted},
        {CURLE_ABORTED_BY_CALLBACK, true, ErrorKind::Interrupted},
        {CURLE_URL_MALFORMAT, false, ErrorKind::Other},
        {CURLE_PEER_FAILED_VERIFICATION, false, ErrorKind::Other},
        {CURLE_READ_ERROR, true, ErrorKind::Other},
        {CURLE_WRITE_ERROR, true, ErrorKind::Other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TransportErrorKind(c.code, c.requestSent), c.kind)
            << curl_easy_strerror(c.code) << " sent=" << c.requestSent;
    }
}

} // namespace
} // namespace velmora::platform

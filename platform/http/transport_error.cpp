/*
 * Sorts libcurl codes by whether the request may have reached the server, using requestSent only
 * where the code alone cannot tell.
 */
#include "platform/http/transport_error.h"

#include <curl/curl.h>

namespace velmora::platform {

ErrorKind TransportErrorKind(int curlCode, bool requestSent) {
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PROXY:
        return ErrorKind::NotSent;
    case CURLE_OPERATION_TIMEDOUT: // connect time-out, or no answer in time
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_ABORTED_BY_CALLBACK: // our stall detection
        // A time-out while connecting yields NotSent; the same code while awaiting an answer
        // yields Interrupted.
        return requestSent ? ErrorKind::Interrupted : ErrorKind::NotSent;
    default:
        // CURLE_OK would land here too, as Other.
        return ErrorKind::Other;
    }
}

} // namespace velmora::platform

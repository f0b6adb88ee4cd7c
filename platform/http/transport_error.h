#pragma once

#include "platform/base/result.h"

namespace velmora::platform {

// What a failed libcurl transfer means for repeating it: NotSent when the request cannot have
// reached the server (refused, unresolved, connect time-out, TLS handshake failure, broken
// before a whole request went out), Interrupted when it broke after the request went out (the
// server may have carried it out), Other for failures a repeat does not mend (bad URL,
// certificate refused, a local read error). requestSent: a whole request head was written.
ErrorKind TransportErrorKind(int curlCode, bool requestSent);

} // namespace velmora::platform

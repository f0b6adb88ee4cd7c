#pragma once

#include "platform/base/result.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace velmora::platform {

// Opens acceptor (closed) listening on host:port: a name is resolved, the first address that
// binds is used. Errors: resolution, bind or listen failures, naming the address. Kept apart
// from the serving code because Asio's resolver is costly to compile.
Error ListenOn(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host,
               std::uint16_t port);

} // namespace velmora::platform

// Sending messages.

#include "platform/discord/gateway/ws_transport_impl.h"

namespace velmora::platform::gateway_transport_detail {

// The buffer only points into text, which the coroutine holds by reference, so the caller must
// keep the string alive and unchanged until this completes.
asio::awaitable<Error> WsTransport::WriteText(const std::string& text) {
    error_code ec;
    co_await ws_.async_write(asio::buffer(text), onError(ec));
    if (ec) {
        co_return failure("sending to the gateway", ec);
    }
    co_return Error{};
}

} // namespace velmora::platform::gateway_transport_detail

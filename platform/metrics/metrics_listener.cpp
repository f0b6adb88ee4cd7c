#include "platform/metrics/metrics_listener.h"

namespace velmora::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Error ListenOn(tcp::acceptor& acceptor, const std::string& host, std::uint16_t port) {
    const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                              ":" + std::to_string(port);
    boost::system::error_code ec;
    tcp::resolver resolver(acceptor.get_executor());
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec)
        return Error::Fail("cannot resolve " + where + ": " + ec.message());
    boost::system::error_code lastError = asio::error::host_not_found;
    for (const auto& entry : results) {
        boost::system::error_code step;
        acceptor.open(entry.endpoint().protocol(), step);
        if (!step)
            acceptor.set_option(tcp::acceptor::reuse_address(true), step);
        if (!step)
            acceptor.bind(entry.endpoint(), step);
        if (!step)
            acceptor.listen(asio::socket_base::max_listen_connections, step);
        if (!step)
            return {};
        lastError = step;
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return Error::Fail("cannot listen on " + where + ": " + lastError.message());
}

} // namespace velmora::platform

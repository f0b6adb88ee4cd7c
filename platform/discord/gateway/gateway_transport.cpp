/*
 * Builds the gateway connection object for either plain or TLS use. The endpoint's Secure flag
 * decides: a plain endpoint goes straight to MakeWsTransport with a null context, while a secure
 * one first gets a client TLS context with the shared trust store attached. A failure at any step
 * of that setup is returned as an Error and no transport is made. The certificate store is touched
 * only on the secure path, so an unreadable one does not stop a plain connection.
 */
#include "platform/discord/gateway/gateway_transport.h"

#include "platform/base/ca_store.h"
#include "platform/discord/gateway/ws_transport.h"

#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

namespace velmora::platform {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;

Error failure(std::string_view what, const error_code& ec) {
    return Error::Fail(std::string(what) + ": " + ec.message());
}

// Trust store: the process's shared one (SSL_CERT_FILE and SSL_CERT_DIR honoured).
Result<std::shared_ptr<ssl::context>> makeTlsContext() {
    std::shared_ptr<ssl::context> context;
    try {
        // The constructor reports failure by throwing, so it is turned into an Error here; the
        // later steps report through return values.
        context = std::make_shared<ssl::context>(ssl::context::tls_client);
    } catch (const boost::system::system_error& e) {
        return Error::Fail(std::string("creating the TLS context: ") + e.what());
    }
    error_code ec;
    // With these versions switched off, the handshake can settle only on TLS 1.2 or newer.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1,
                         ec);
    if (ec) {
        return failure("setting TLS options", ec);
    }
    auto store = SharedCaStore();
    if (!store) {
        return Error::Fail("TLS trust store: " + store.error().Text());
    }
    // The set1 form takes its own reference to the store, so the context keeps it alive
    // independently of the shared handle.
    SSL_CTX_set1_cert_store(context->native_handle(), *store);
    return context;
}

} // namespace

Result<std::unique_ptr<GatewayTransport>> MakeGatewayTransport(asio::any_io_executor executor,
                                                               GatewayEndpoint endpoint,
                                                               GatewayTransportOptions options) {
    if (!endpoint.Secure) {
        return MakeWsTransport(executor, std::move(endpoint), std::move(options), nullptr);
    }
    auto tls = makeTlsContext();
    if (!tls) {
        return tls.error();
    }
    return MakeWsTransport(executor, std::move(endpoint), std::move(options), std::move(*tls));
}

} // namespace velmora::platform

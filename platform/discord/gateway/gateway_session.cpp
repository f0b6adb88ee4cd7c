#include "platform/discord/gateway/gateway_session.h"

#include "platform/base/exception_text.h"
#include "platform/base/log.h"
#include "platform/discord/gateway/guild_payload.h"
#include "platform/discord/gateway/proxy_tunnel.h"
#include "platform/discord/gateway/zlib_inflate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace velmora::platform {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// For payloads that are skipped while the connection goes on; errors that finish it go through
// end() instead.
void logDropped(const Error& error) {
    log::Errorf("[Discord] dropped a gateway payload: {}", error.Text());
}

// How often a paused reader looks whether the handlers caught up.
constexpr std::chrono::milliseconds kRoomPoll{50};

} // namespace

// Starts nothing. Settings and resume state are kept as references, so both must outlive the
// connection.
GatewayConnection::GatewayConnection(asio::any_io_executor executor,
                                     const GatewaySettings& settings, GatewayResumeState& resume,
                                     Hooks hooks, bool resuming, double jitter)
    : executor_(executor), settings_(settings), resume_(resume), hooks_(std::move(hooks)),
      resuming_(resuming), jitter_(jitter), watchdog_(executor), heartbeatTimer_(executor),
      roomTimer_(executor) {}

asio::awaitable<GatewayAttempt> GatewayConnection::Run(GatewayEndpoint endpoint,
                                                       Clock::time_point deadline) {
    auto self = shared_from_this();
    if (ended_) {
        co_return outcome_;
    }
    auto proxy = SelectProxy(endpoint.Secure, endpoint.Host, SystemEnvironment());
    if (!proxy) {
        outcome_.Failure = proxy.error();
        co_return outcome_;
    }
    GatewayTransportOptions options;
    options.HandshakeTimeout = settings_.HandshakeTimeout;
    options.UserAgent = "DiscordBot (velmora, " VELMORA_VERSION ")";
    auto transport = MakeGatewayTransport(executor_, endpoint, std::move(options));
    if (!transport) {
        outcome_.Failure = transport.error();
        co_return outcome_;
    }
    transport_ = std::move(*transport);

    watchdog_.expires_at(deadline);
    watchdog_.async_wait([self](error_code ec) {
        if (ec || self->ended_ || self->outcome_.Established) {
            return;
        }
        const auto limit = std::to_string(self->settings_.HandshakeTimeout.count());
        self->end(Error::Fail(self->outcome_.ReachedHello
                                  ? "no READY or RESUMED within " + limit + " s"
                                  : "handshake not finished within " + limit + " s"),
                  Next::Resume);
    });

    Error connectError = co_await transport_->Connect(std::move(*proxy));
    if (connectError) {
        if (!ended_) {
            end(std::move(connectError), Next::Resume);
        }
        co_return outcome_;
    }
    while (!ended_) {
        if (hooks_.Backlog && hooks_.Backlog().Full(hooks_.BacklogLimit)) {
            co_await waitForRoom();
            if (ended_) {
                break;
            }
        }
        GatewayFrame frame;
        Error readError = co_await transport_->Read(frame);
        if (ended_) {
            break;
        }
        if (readError) {
            endFromRead(readError);
            break;
        }
        handlePayload(std::move(frame));
    }
    co_return outcome_;
}

void GatewayConnection::Shutdown() {
    // Next::Resume leaves the session ID and sequence untouched.
    end(Error::Fail("the gateway client is stopping"), Next::Resume);
}

void GatewayConnection::Close(std::function<void()> done) {
    // With no transport yet, or one already aborted, there is no close handshake to do, and `done`
    // runs before this function returns.
    if (ended_ || !transport_) {
        Shutdown();
        done();
        return;
    }
    // Does by hand what end() does, except for the abort, which would cut the socket before the
    // close frame could leave. Setting the flag first makes the read loop, writer and heartbeat
    // stop when they next wake.
    ended_ = true;
    outcome_.Failure = Error::Fail("the gateway client is stopping");
    watchdog_.cancel();
    heartbeatTimer_.cancel();
    roomTimer_.cancel();
    auto self = shared_from_this();
    asio::co_spawn(
        executor_,
        [self]() -> asio::awaitable<void> {
            co_await self->transport_->Close();
            self->transport_->Abort();
        },
        [self, done = std::move(done)](const std::exception_ptr&) {
            // Reached also when the coroutine threw, so the transport is aborted before `done` in
            // either case.
            self->transport_->Abort();
            done();
        });
}

// The handlers are behind: leave further events in the socket, so the server slows down,
// rather than holding them here. Heartbeats go on meanwhile.
asio::awaitable<void> GatewayConnection::waitForRoom() {
    const GatewayBacklog backlog = hooks_.Backlog();
    log::Warnf("[Discord] {} events wait for a handler ({} MiB held); reading from the gateway "
               "paused",
               backlog.Events, (backlog.Bytes + (1 << 19)) >> 20);
    readsPaused_ = true;
    while (!ended_ && !hooks_.Backlog().Room(hooks_.BacklogLimit)) {
        error_code ec;
        roomTimer_.expires_after(kRoomPoll);
        co_await roomTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    readsPaused_ = false;
    // Acknowledgements waited in the socket too; they get a fresh allowance.
    ackPending_ = false;
    if (!ended_) {
        log::Logf("[Discord] reading from the gateway resumed");
    }
}

// A background coroutine of the connection failed unexpectedly (memory exhaustion): the
// connection cannot be trusted any more, so it ends and the client reconnects.
void GatewayConnection::taskFailed(const std::exception_ptr& exception) {
    // The completion handler also runs when a coroutine finishes normally, with a null exception.
    if (!exception) {
        return;
    }
    const std::string what = ExceptionText(exception);
    log::Errorf("[Discord] gateway task failed: {}", what);
    end(Error::Fail("gateway task failed: " + what), Next::Resume);
}

void GatewayConnection::handlePayload(GatewayFrame frame) {
    if (frame.Oversized) {
        logDropped(Error::Fail("a message longer than " + std::to_string(kMaxGatewayMessage >> 20) +
                               " MiB"));
        return;
    }
    std::string text;
    if (frame.Binary) {
        // With "compress": true each binary message is one complete zlib stream.
        auto inflated = InflateZlib(frame.Data);
        if (!inflated) {
            logDropped(inflated.error());
            return;
        }
        text = std::move(*inflated);
    } else {
        text = std::move(frame.Data);
    }
    auto envelope = DecodeGatewayEnvelope(text);
    if (!envelope) {
        logDropped(envelope.error());
        return;
    }
    switch (envelope->Op) {
    case kOpDispatch:
        // A number lower than one seen (a server's mistake) must not move the resume point
        // back: the server would replay everything after it.
        if (envelope->Sequence && (!resume_.Sequence || *envelope->Sequence > *resume_.Sequence)) {
            resume_.Sequence = envelope->Sequence;
        }
        handleDispatch(*envelope);
        break;
    case kOpHello:
        handleHello(*envelope);
        break;
    case kOpHeartbeatAck:
        ackPending_ = false;
        break;
    case kOpHeartbeat: // the server wants a heartbeat now
        send(EncodeHeartbeat(resume_.Sequence));
        break;
    case kOpReconnect:
        end(Error::Fail("the gateway asked the client to reconnect"), Next::Resume);
        break;
    case kOpInvalidSession:
        outcome_.InvalidSession = true;
        if (DecodeInvalidSession(envelope->Data)) {
            end(Error::Fail("the gateway invalidated the session; resuming"), Next::Resume);
        } else {
            end(Error::Fail("the gateway invalidated the session; starting a new one"),
                Next::Identify);
        }
        break;
    default:
        break;
    }
}

void GatewayConnection::handleHello(const GatewayEnvelope& envelope) {
    if (outcome_.ReachedHello) {
        return;
    }
    auto interval = DecodeHello(envelope.Data);
    if (!interval) {
        end(interval.error(), Next::Resume);
        return;
    }
    outcome_.ReachedHello = true;
    interval_ = *interval;
    ackPending_ = false;
    if (resuming_ && resume_.CanResume()) {
        send(EncodeResume(settings_.Token, resume_.SessionID, *resume_.Sequence));
    } else {
        // A new session numbers its events from 1 again.
        resume_.Forget();
        hooks_.OnIdentify();
        send(EncodeIdentify({settings_.Token, settings_.Intents, settings_.LargeThreshold}));
    }
    asio::co_spawn(
        executor_, heartbeat(shared_from_this()),
        [self = shared_from_this()](const std::exception_ptr& e) { self->taskFailed(e); });
}

void GatewayConnection::handleDispatch(GatewayEnvelope& envelope) {
    if (envelope.Type == "MESSAGE_CREATE") {
        auto message = DecodeMessageCreate(envelope.Data);
        if (!message) {
            logDropped(message.error());
            return;
        }
        hooks_.OnMessage(std::move(*message));
    } else if (settings_.MessageChanges &&
               (envelope.Type == "MESSAGE_UPDATE" || envelope.Type == "MESSAGE_DELETE" ||
                envelope.Type == "MESSAGE_DELETE_BULK")) {
        auto message = envelope.Type == "MESSAGE_UPDATE"
                           ? DecodeMessageUpdate(envelope.Data)
                           : DecodeMessageDelete(envelope.Data, envelope.Type.size() > 14);
        if (!message) {
            logDropped(message.error());
            return;
        }
        hooks_.OnMessage(std::move(*message));
    } else if (settings_.Reactions && IsReactionEvent(envelope.Type)) {
        auto reaction = DecodeReaction(envelope.Data, envelope.Type);
        if (!reaction) {
            logDropped(reaction.error());
            return;
        }
        // The bridge's own reactions are relays of the other side's: they never go back.
        if (!resume_.UserID.empty() && reaction->Reaction->UserID == resume_.UserID)
            return;
        hooks_.OnMessage(std::move(*reaction));
    } else if (envelope.Type == "READY") {
        auto ready = DecodeReady(envelope.Data);
        if (ready) {
            resume_.SessionID = std::move(ready->SessionID);
            resume_.ResumeUrl = std::move(ready->ResumeGatewayUrl);
            resume_.UserID = std::move(ready->UserID);
        } else {
            // Identified all the same; only resuming this session will not be possible.
            logDropped(ready.error());
            resume_.Forget();
        }
        if (!outcome_.Established) {
            log::Logf("[Discord] gateway session started");
        }
        markEstablished(false);
    } else if (envelope.Type == "RESUMED") {
        if (!outcome_.Established) {
            log::Logf("[Discord] gateway session resumed");
        }
        markEstablished(true);
    } else if (hooks_.OnGuildEvent && IsGuildEvent(envelope.Type)) {
        auto event = DecodeGuildEvent(envelope.Type, envelope.Data);
        if (!event) {
            logDropped(event.error());
            return;
        }
        hooks_.OnGuildEvent(*event);
    }
}

void GatewayConnection::markEstablished(bool resumed) {
    if (outcome_.Established) {
        return;
    }
    // Set before the cancel, so a watchdog handler already queued does nothing. The early return
    // above limits the hook to one call per connection.
    outcome_.Established = true;
    watchdog_.cancel();
    hooks_.OnEstablished(resumed);
}

void GatewayConnection::endFromRead(const Error& readError) {
    const int code = transport_->CloseCode();
    // Zero means no close code is available, so the read error itself is the reason.
    if (code == 0) {
        end(readError, Next::Resume);
        return;
    }
    const GatewayCloseVerdict verdict = ClassifyGatewayClose(code);
    // Code 4009 gives "gateway closed with code 4009 (session timed out); starting a new session";
    // 1006 has no name and gives just the number.
    std::string text = "gateway closed with code " + std::to_string(code);
    if (!verdict.Name.empty()) {
        text += " (" + std::string(verdict.Name) + ")";
    }
    switch (verdict.Action) {
    case GatewayCloseAction::Stop:
        text += ": " + std::string(verdict.Advice) + "; not reconnecting";
        end(Error::Fail(std::move(text)), Next::Stop);
        break;
    case GatewayCloseAction::Identify:
        end(Error::Fail(text + "; starting a new session"), Next::Identify);
        break;
    case GatewayCloseAction::Resume:
        end(Error::Fail(std::move(text)), Next::Resume);
        break;
    }
}

// The first caller wins: later reasons are ignored, so errors caused by the abort itself do not
// hide the real one.
void GatewayConnection::end(Error reason, Next next) {
    if (ended_) {
        return;
    }
    // Must precede the cancels and the abort, so that whatever they wake finds the connection
    // ended.
    ended_ = true;
    outcome_.Failure = std::move(reason);
    if (next == Next::Identify) {
        resume_.Forget();
    }
    outcome_.Final = next == Next::Stop;
    watchdog_.cancel();
    heartbeatTimer_.cancel();
    roomTimer_.cancel();
    if (transport_) {
        // An abrupt close keeps the session resumable (a 1000 close frame would end it).
        transport_->Abort();
    }
}

void GatewayConnection::send(std::string text) {
    if (ended_) {
        return;
    }
    // Only queues, so callers never wait. writing_ is set before the writer is spawned, so further
    // sends just add to the queue it drains.
    outbox_.push_back(std::move(text));
    if (!writing_) {
        writing_ = true;
        asio::co_spawn(executor_, writeQueued(shared_from_this()),
                       [self = shared_from_this()](const std::exception_ptr& e) {
                           self->writing_ = false;
                           self->taskFailed(e);
                       });
    }
}

// The only writer: frames leave one at a time, in the order they were queued.
asio::awaitable<void>
GatewayConnection::writeQueued(std::shared_ptr<GatewayConnection> /*keepAlive*/) {
    while (!ended_ && !outbox_.empty()) {
        // The text stays at the front until its write is done; appending to a deque does not move
        // it meanwhile.
        Error error = co_await transport_->WriteText(outbox_.front());
        if (ended_) {
            break;
        }
        if (error) {
            end(std::move(error), Next::Resume);
            break;
        }
        outbox_.pop_front();
    }
    writing_ = false;
}

asio::awaitable<void>
GatewayConnection::heartbeat(std::shared_ptr<GatewayConnection> /*keepAlive*/) {
    heartbeatTimer_.expires_after(
        std::chrono::duration_cast<std::chrono::milliseconds>(interval_ * jitter_));
    for (;;) {
        hooks_.Progress->Tick(interval_);
        error_code ec;
        co_await heartbeatTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || ended_) {
            co_return;
        }
        // Discord's rule: no acknowledgement between two heartbeats means a zombie connection,
        // to be closed and resumed. A whole interval (about 41 s) is far beyond any round trip,
        // so waiting for a second one would only leave a dead link unseen for longer.
        if (!readsPaused_ && ackPending_) {
            end(Error::Fail("no heartbeat acknowledgement within one interval"), Next::Resume);
            co_return;
        }
        ackPending_ = true;
        send(EncodeHeartbeat(resume_.Sequence));
        heartbeatTimer_.expires_after(interval_);
    }
}

} // namespace velmora::platform

#include "src/app/startup.h"

#include "platform/base/log.h"
#include "platform/base/text.h"
#include "platform/base/unique_fd.h"
#include "platform/http/http_client.h"
#include "platform/metrics/metrics_server.h"
#include "platform/state/state_store.h"
#include "src/app/check.h"
#include "src/app/command_line.h"
#include "src/app/emoji.h"
#include "src/app/health.h"
#include "src/app/message_cache.h"
#include "src/app/relay_tracker.h"
#include "src/app/router.h"
#include "src/app/settings.h"
#include "src/app/stop.h"
#include "src/app/stop_signals.h"
#include "src/bridge/bridge.h"
#include "src/delivery/outbox.h"
#include "src/discord_listener/discord_catchup.h"

#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace velmora {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Each relay in flight holds sockets and temporary files; the soft descriptor limit (often
// 1024) is raised to the hard one. A file size limit makes a download fail with EFBIG instead
// of killing the process with SIGXFSZ.
void raiseProcessLimits() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    (void)std::signal(SIGXFSZ, SIG_IGN);
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

platform::GatewayObserver gatewayMetrics(const std::shared_ptr<platform::Metrics>& metrics) {
    platform::GatewayObserver observer;
    observer.OnSessionResumed = [metrics] { metrics->GatewayResume(); };
    observer.OnReconnecting = [metrics] { metrics->GatewayReconnect(); };
    return observer;
}

int runBridge() {
    // Before any thread exists, so that every thread inherits the blocked signals.
    auto signals = StopSignals::Block();
    log::Write("Velmora запущен.");
    raiseProcessLimits();
    // Tokens are taken exactly as set: a token of spaces is still a token.
    std::string telegramToken = environment("TELEGRAM_TOKEN");
    std::string discordToken = environment("DISCORD_TOKEN");
    if (telegramToken.empty() || discordToken.empty()) {
        log::Write("Необходимо задать переменные окружения TELEGRAM_TOKEN, DISCORD_TOKEN");
        return 1;
    }
    // Checked before they become the log's secrets: a blank token would redact every space.
    for (auto [definition, token] : {std::pair{&setting::TelegramToken, &telegramToken},
                                     std::pair{&setting::DiscordToken, &discordToken}}) {
        if (Error error = checkToken(*definition, *token)) {
            log::Errorf("Ошибка конфигурации: {}", error.Text());
            return 1;
        }
    }
    // Method URLs carry the Telegram token escaped, so that form is secret too.
    log::SetSecrets({telegramToken, discordToken, platform::EscapePathSegment(telegramToken)});

    auto settings = readServiceSettings(environment);
    if (!settings) {
        log::Logf("Ошибка конфигурации: {}", settings.error().Text());
        return 1;
    }
    if (!signals) {
        log::Logf("Velmora cannot run without a clean stop: {}", signals.error().Text());
        return 1;
    }
    std::shared_ptr<platform::Metrics> metrics = std::make_shared<platform::Metrics>();
    if (settings->MetricsAddr) {
        auto enabled = platform::Metrics::Create();
        if (!enabled) {
            log::Logf("Ошибка конфигурации: METRICS_ADDR: {}", enabled.error().Text());
            return 1;
        }
        metrics = std::move(*enabled);
    }
    settings->Bridge.Metrics = metrics;

    // Opened before anything is relayed: a file that is not ours, or is held by another
    // bridge, ends start-up and is left as it was.
    std::unique_ptr<platform::StateStore> state;
    if (!settings->StateFile.empty()) {
        platform::StateOptions options;
        options.MessageCacheLimit = settings->MessageCacheLimit;
        options.Secrets = {telegramToken, discordToken, platform::EscapePathSegment(telegramToken)};
        auto opened = platform::StateStore::Open(settings->StateFile, std::move(options));
        if (!opened) {
            log::Errorf("Ошибка конфигурации: {}", opened.error().Text());
            return 1;
        }
        state = std::move(*opened);
    }

    auto created = NewBridge(telegramToken, discordToken, settings->Bridge);
    if (!created) {
        log::Logf("Ошибка инициализации Bridge: {}", created.error().Text());
        return 1;
    }
    Bridge& bridge = **created;
    log::Write("Bridge успешно инициализирован: " + bridge.Rendering());

    RouterConfig config;
    config.telegramChatID = settings->TelegramChatID;
    config.discordChannelID = settings->DiscordChannelID;
    config.discordReactionChannelID = settings->DiscordReactionChannelID;
    config.telegramDuplicateReactionEmoji = settings->TelegramDuplicateReaction;
    config.normalizedDuplicateReaction = normalizeEmoji(config.telegramDuplicateReactionEmoji);
    std::string discordChannelID = config.discordChannelID;

    std::optional<MessageCache> messageCache;
    if (state)
        messageCache.emplace(*state);
    else
        messageCache.emplace(settings->MessageCacheLimit);
    RelayTracker tracker(*metrics);
    // One ordered outbox per destination: a delivery being repeated holds up only its own.
    Outbox mainOutbox("main Discord channel");
    Outbox reactionOutbox("reaction Discord channel");
    Outbox telegramOutbox("Telegram chat");
    Router router({bridge.Media, bridge.DiscordOut, bridge.TelegramOut, *metrics, *messageCache,
                   tracker, state.get()},
                  {mainOutbox, reactionOutbox, telegramOutbox}, std::move(config));

    metrics->SetOutboxSource([&router] { return router.outboxGauges(); });

    // Bound before the listeners start, so a taken port ends start-up before anything is relayed.
    std::unique_ptr<platform::MetricsServer> metricsServer;
    if (const auto& address = settings->MetricsAddr) {
        auto started = std::chrono::steady_clock::now();
        auto server = platform::MetricsServer::Start(
            address->Host, address->Port, metrics, [&bridge, metrics, started] {
                return judgeHealth(std::chrono::steady_clock::now(), started, metrics->LastPoll(),
                                   bridge.DiscordSessionReady());
            });
        if (!server) {
            log::Logf("Ошибка конфигурации: METRICS_ADDR: {}", server.error().Text());
            return 1;
        }
        metricsServer = std::move(*server);
    }

    // What waited in the state file goes first, in the order it was taken in.
    (void)router.resumeStoredRelays();
    bridge.StartTelegramListener(
        [&](const std::string& text, const std::string& sender, const std::vector<MediaItem>& media,
            std::int64_t messageID, std::int64_t chatID, RelayTicketPtr ticket) {
            router.forward(text, "telegram", sender, media, messageID, chatID, std::move(ticket));
        },
        [&](std::int64_t chatID, std::int64_t messageID, const std::string& reaction,
            std::int64_t updateID, std::size_t index, RelayTicketPtr ticket) {
            router.onReactionAdded(chatID, messageID, reaction, updateID, index, std::move(ticket));
        });
    CatchupSettings catchup;
    catchup.ChannelID = discordChannelID;
    catchup.Limit = settings->CatchupLimit;
    catchup.State = state.get();
    bridge.StartDiscordListener(
        discordChannelID,
        [&](const std::string& text, const std::string& sender,
            const std::vector<std::string>& media, const std::string& messageID) {
            router.forwardFromDiscord(text, sender, media, messageID);
        },
        gatewayMetrics(metrics), &catchup);
    log::Write("Velmora запущен и работает");
    // Start-up's buffers (the media-type files, the first answers) are freed by now; hand
    // their pages back, since the bridge may then idle for days.
    ::malloc_trim(0);

    int signal = signals->Wait();
    const auto timeout = settings->StopTimeout;
    log::Logf("Stopping on {}: taking no new messages, waiting up to {} s for {} relay(s) in "
              "flight",
              signalName(signal), timeout.count(), tracker.InFlight().size());
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    platform::UniqueFd done(::eventfd(0, EFD_CLOEXEC));
    StopOutcome outcome;
    std::thread stopper([&] {
        outcome = stopBridge(bridge, tracker, deadline, timeout, [&] {
            for (Outbox* outbox : {&mainOutbox, &reactionOutbox, &telegramOutbox})
                (void)outbox->Close();
        });
        std::uint64_t one = 1;
        if (done)
            (void)!::write(done.Get(), &one, sizeof one);
    });
    // Without an eventfd the stop still runs; only a second signal cannot cut it short.
    if (done) {
        if (auto again = signals->WaitOr(done.Get())) {
            log::Logf("Second {} during the stop: exiting at once", signalName(*again));
            std::_Exit(1);
        }
    }
    stopper.join();

    std::string summary = fmt::format(
        "Velmora stopped on {}: {}, {}", signalName(signal),
        outcome.Abandoned == 0 ? std::string("every relay in flight finished")
                               : fmt::format("{} relay(s) abandoned", outcome.Abandoned),
        outcome.OffsetConfirmed ? "Telegram updates confirmed" : "Telegram updates not confirmed");
    if (!outcome.Quiet) {
        // A relay is stuck outside any transfer: its thread cannot be joined, so leave now.
        log::Write(summary + "; a relay did not end, its temporary files may remain");
        std::_Exit(0);
    }
    log::Write(summary);
    return 0;
}

} // namespace

int RunVelmora(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    CommandLine commandLine = parseCommandLine(args);
    switch (commandLine.What) {
    case Command::Version:
        writeAll(STDOUT_FILENO, versionText());
        return 0;
    case Command::Help:
        writeAll(STDOUT_FILENO, helpText());
        return 0;
    case Command::Usage:
        writeAll(STDERR_FILENO, "velmora: " + commandLine.Problem + "\n" + usageText());
        return 2;
    case Command::Check:
        return runCheck(environment);
    case Command::Run:
        break;
    }
    return runBridge();
}

} // namespace velmora

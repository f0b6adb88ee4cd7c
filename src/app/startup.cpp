#include "src/app/startup.h"

#include "platform/base/code_pages.h"
#include "platform/base/log.h"
#include "platform/base/temp_folder.h"
#include "platform/base/text.h"
#include "platform/base/unique_fd.h"
#include "platform/http/http_client.h"
#include "platform/metrics/metrics_server.h"
#include "platform/metrics/process_metrics.h"
#include "platform/state/state_store.h"
#include "src/app/check.h"
#include "src/app/command_line.h"
#include "src/app/exit_status.h"
#include "src/app/hangup_signal.h"
#include "src/app/health.h"
#include "src/app/route_reload.h"
#include "src/app/service_notify.h"
#include "src/app/settings.h"
#include "src/app/startup_gate.h"
#include "src/app/stop.h"
#include "src/app/stop_signals.h"
#include "src/app/watchdog.h"
#include "src/bridge/bridge.h"
#include "src/cache/message_cache.h"
#include "src/delivery/outbox.h"
#include "src/delivery/route_table.h"
#include "src/discord_listener/discord_catchup.h"
#include "src/relay/destinations.h"
#include "src/relay/emoji.h"
#include "src/relay/pair_state.h"
#include "src/relay/relay_tracker.h"
#include "src/relay/reply_target.h"
#include "src/relay/router.h"
#include "velmora_build_info.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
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

// Everything a run builds, owned by the main thread and filled in by the start-up thread.
// Declared in the order they are built, so they are taken down in reverse.
struct Running {
    ServiceSettings settings;
    // The route table in force, from the settings; a reload (SIGHUP) replaces it.
    std::unique_ptr<CurrentRoutes> routes;
    std::shared_ptr<platform::Metrics> metrics = std::make_shared<platform::Metrics>();
    std::unique_ptr<platform::StateStore> state;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<MessageCache> messageCache;
    // only with RELAY_EDITS, RELAY_REPLIES or RELAY_REACTIONS
    std::unique_ptr<MessageMap> messageMap;
    std::unique_ptr<RelayTracker> tracker;
    std::unique_ptr<DescriptorReserve> descriptors;
    std::unique_ptr<WebhookSenders> webhooks; // the routes' with webhook=on
    std::unique_ptr<Router> router;           // owns the outboxes
    std::unique_ptr<platform::MetricsServer> metricsServer;
    std::shared_ptr<LoopProgress> gatewayProgress = std::make_shared<LoopProgress>();
    // SIGHUP's reloads, once running; last, so it ends before what it reads.
    std::unique_ptr<HangupWatcher> reloads;
};

platform::GatewayObserver gatewayObserver(Running& run, StartupGate& gate) {
    platform::GatewayObserver observer;
    auto metrics = run.metrics;
    observer.OnSessionStarted = [metrics] { metrics->GatewaySessionStarted(); };
    observer.OnSessionResumed = [metrics] { metrics->GatewayResume(); };
    observer.OnDisconnected = [metrics] { metrics->GatewayDisconnected(); };
    observer.OnReconnecting = [metrics] { metrics->GatewayReconnect(); };
    observer.OnFinal = [&gate](const std::string& reason) { gate.Final(reason); };
    observer.Progress = run.gatewayProgress;
    return observer;
}

// The tokens, checked and made the log's secrets. False once the gate was told the failure.
bool readTokens(StartupGate& gate, std::string& telegramToken, std::string& discordToken) {
    // Tokens are taken exactly as set: a token of spaces is still a token.
    telegramToken = environment("TELEGRAM_TOKEN");
    discordToken = environment("DISCORD_TOKEN");
    if (telegramToken.empty() || discordToken.empty()) {
        log::Write(log::Level::Error,
                   "Необходимо задать переменные окружения TELEGRAM_TOKEN, DISCORD_TOKEN");
        gate.Fail(kExitConfig);
        return false;
    }
    // Checked before they become the log's secrets: a blank token would redact every space.
    for (auto [definition, token] : {std::pair{&setting::TelegramToken, &telegramToken},
                                     std::pair{&setting::DiscordToken, &discordToken}}) {
        if (Error error = checkToken(*definition, *token)) {
            log::Errorf("Ошибка конфигурации: {}", error.Text());
            gate.Fail(kExitConfig);
            return false;
        }
    }
    // Method URLs carry the Telegram token escaped, so that form is secret too.
    log::SetSecrets({telegramToken, discordToken, platform::EscapePathSegment(telegramToken)});
    return true;
}

// With routes, the listeners hand on edits and replies when a route of the table carries them,
// whatever the global settings say; each route then takes what its options ask for. Telegram
// texts come in both forms when a route's formatting differs from RELAY_FORMATTING, and always
// with ROUTES_FILE: a reload may bring such a route while a message (an album gathered for a
// second) is on its way, and the poller then need not know the table.
void listenForRouteOptions(ServiceSettings& settings) {
    if (isPairTable(*settings.Routes))
        return;
    settings.Bridge.BothTextForms = !settings.RoutesFile.empty();
    for (const Route& route : settings.Routes->Routes()) {
        settings.Bridge.RelayEdits = settings.Bridge.RelayEdits || route.Edits;
        settings.Bridge.RelayReplies = settings.Bridge.RelayReplies || route.Replies;
        if (route.Formatting != settings.Bridge.RelayFormatting)
            settings.Bridge.BothTextForms = true;
    }
}

// The service settings, and the metrics registry when METRICS_ADDR asks for one.
bool readSettings(Running& run, StartupGate& gate) {
    auto settings = readServiceSettings(environment);
    if (!settings) {
        log::Errorf("Ошибка конфигурации: {}", settings.error().Text());
        gate.Fail(kExitConfig);
        return false;
    }
    run.settings = std::move(*settings);
    run.routes = std::make_unique<CurrentRoutes>(run.settings.Routes);
    listenForRouteOptions(run.settings);
    if (run.settings.MetricsAddr) {
        auto enabled = platform::Metrics::Create();
        if (!enabled) {
            log::Errorf("Ошибка конфигурации: METRICS_ADDR: {}", enabled.error().Text());
            gate.Fail(kExitFailure);
            return false;
        }
        run.metrics = std::move(*enabled);
        run.metrics->AppendToText(
            [] { return platform::ProcessMetricsText(VELMORA_FULL_VERSION, VELMORA_GIT_COMMIT); });
        run.metrics->SetVersion(VELMORA_FULL_VERSION);
    }
    run.settings.Bridge.Metrics = run.metrics;
    return true;
}

bool openState(Running& run, StartupGate& gate, const std::string& telegramToken,
               const std::string& discordToken) {
    // Opened before anything is relayed: a file that is not ours, or is held by another
    // bridge, ends start-up and is left as it was.
    if (!run.settings.StateFile.empty()) {
        platform::StateOptions options;
        options.MessageCacheLimit = run.settings.MessageCacheLimit;
        options.Secrets = {telegramToken, discordToken, platform::EscapePathSegment(telegramToken)};
        auto opened = platform::StateStore::Open(run.settings.StateFile, std::move(options));
        if (!opened) {
            log::Errorf("Ошибка конфигурации: {}", opened.error().Text());
            // Not 78: a lock held by a bridge on its way out, or a disk made writable again,
            // is mended without touching the settings, so a restart may succeed.
            gate.Fail(kExitFailure);
            return false;
        }
        run.state = std::move(*opened);
        adoptPairState(*run.state, *run.routes->Get());
    }
    return true;
}

// The folder every temporary file goes to; what a run killed mid-relay left there goes now.
bool openTempFolder(Running& run, StartupGate& gate, const std::string& telegramToken) {
    auto folder = platform::TempFolder::Open(environment("TMPDIR"), tempInstance(telegramToken));
    if (!folder) {
        log::Errorf("Ошибка конфигурации: TMPDIR: {}", folder.error().Text());
        gate.Fail(kExitConfig);
        return false;
    }
    if (folder->Shared()) {
        log::Warnf("[Temp] another running Velmora of this bot uses {}; the files there are left "
                   "to it",
                   folder->Path());
    } else if (folder->LeftoversRemoved() > 0) {
        log::Logf("[Temp] removed {} file(s) an earlier run left in {}", folder->LeftoversRemoved(),
                  folder->Path());
    }
    run.settings.Bridge.TempFolder =
        std::make_shared<const platform::TempFolder>(std::move(*folder));
    return true;
}

bool createBridge(Running& run, StartupGate& gate, const std::string& telegramToken,
                  const std::string& discordToken) {
    // A stop while the token is checked cancels the check's transfer.
    run.settings.Bridge.ClientMade = [&gate](const std::shared_ptr<platform::HttpClient>& http) {
        gate.CutShortBy([client = std::weak_ptr(http)] {
            if (auto held = client.lock())
                held->CancelAll();
        });
    };
    auto created = NewBridge(telegramToken, discordToken, run.settings.Bridge);
    if (!created && gate.StopRequested())
        return false; // cut short by the stop: not a failure
    if (!created) {
        log::Errorf("Ошибка инициализации Bridge: {}", created.error().Text());
        gate.Fail(created.error().Kind() == ErrorKind::Refused ? kExitRefused : kExitFailure);
        return false;
    }
    run.bridge = std::move(*created);
    log::Write("Bridge успешно инициализирован: " + run.bridge->Rendering());
    return true;
}

// DISCORD_WEBHOOK: the main channel's webhook, found or created again at each start (its token
// is never stored). Without it the bot posts as before: nothing is held back for it.
bool prepareWebhook(Running& run, const StartupGate& gate) {
    const std::string& channelID = run.settings.DiscordChannelID;
    if (!run.settings.Bridge.DiscordWebhook || channelID.empty())
        return false;
    if (Error error = run.bridge->PrepareWebhook(channelID)) {
        if (gate.StopRequested())
            return false; // cut short by the stop
        log::Errorf("[Discord] no webhook in channel {}: {}; Telegram messages are posted by the "
                    "bot as \"[TG] name: text\" (velmora --check tells what the bot lacks)",
                    channelID, error.Text());
        return false;
    }
    return true;
}

// The cache, the tracker, the outboxes and the router that ties them to the bridge.
void buildRouter(Running& run, bool webhook) {
    Bridge& bridge = *run.bridge;
    // The router reads the routes in force (run.routes) message by message; the global settings
    // are the pair's, and the options of a route a reload removed while its relays wait.
    RouterConfig config;
    config.telegramChat = run.settings.TelegramChat;
    config.discordChannelID = run.settings.DiscordChannelID;
    config.discordReactionChannelID = run.settings.DiscordReactionChannelID;
    config.telegramDuplicateReactionEmoji = run.settings.TelegramDuplicateReaction;
    config.normalizedDuplicateReaction = normalizeEmoji(config.telegramDuplicateReactionEmoji);
    config.relayFormatting = run.settings.Bridge.RelayFormatting;
    config.relayStickers = run.settings.Bridge.RelayStickers;
    config.discordMediaUrl = run.settings.Bridge.DiscordMediaUrl;
    config.relayEdits = run.settings.Bridge.RelayEdits;
    config.relayReplies = run.settings.Bridge.RelayReplies;
    config.relayReactions = run.settings.Bridge.RelayReactions;
    if (config.relayEdits || config.relayReplies || config.relayReactions) {
        run.messageMap = run.state ? std::make_unique<MessageMap>(*run.state)
                                   : std::make_unique<MessageMap>(run.settings.MessageCacheLimit);
    }

    run.messageCache = run.state ? std::make_unique<MessageCache>(*run.state)
                                 : std::make_unique<MessageCache>(run.settings.MessageCacheLimit);
    run.tracker = std::make_unique<RelayTracker>(*run.metrics);
    // One ordered outbox per destination: a delivery being repeated holds up only its own.
    // With a state file the relays past a short window wait on disk rather than in memory.
    const std::size_t bound = run.state ? StoredBacklog::kInMemory : Outbox::kDefaultBound;
    // Their files are fetched ahead within one descriptor reserve for the three; idle
    // connections give way when descriptors run short.
    run.descriptors = std::make_unique<DescriptorReserve>(
        DescriptorReserve::ProcessReading, [&bridge] { bridge.ReleaseIdleConnections(); });
    const PrepareWindow window{kRelaysAhead, kBytesAhead, run.descriptors.get()};
    OutboxMaker makeOutbox = [bound, window](const Destination& where) {
        // The pair's three run from the start, as they always did; a route's idle outbox
        // costs no thread.
        return std::make_unique<Outbox>(outboxName(where), bound, window,
                                        !isPairDestination(where));
    };
    run.webhooks =
        std::make_unique<WebhookSenders>([&bridge] { return bridge.NewWebhookSender(); });
    bridge.IgnoreWebhooks(
        [webhooks = run.webhooks.get()](std::string_view id) { return webhooks->Owns(id); });
    RouterParts parts{bridge.Media(),       bridge.DiscordOut(),
                      bridge.TelegramOut(), *run.metrics,
                      *run.messageCache,    *run.tracker,
                      run.state.get(),      webhook ? &bridge.WebhookOut() : nullptr,
                      run.messageMap.get()};
    parts.Routes = run.routes.get();
    parts.Webhooks = run.webhooks.get();
    run.router = std::make_unique<Router>(parts, std::move(makeOutbox), std::move(config));
    Router* router = run.router.get();
    run.metrics->SetOutboxSource([router] { return router->outboxGauges(); });
}

bool startMetricsServer(Running& run, StartupGate& gate) {
    Bridge& bridge = *run.bridge;
    auto metrics = run.metrics;
    // Bound before the listeners start, so a taken port ends start-up before anything is relayed.
    if (const auto& address = run.settings.MetricsAddr) {
        auto started = std::chrono::steady_clock::now();
        auto server = platform::MetricsServer::Start(
            address->Host, address->Port, metrics, [&bridge, metrics, started] {
                const auto now = std::chrono::steady_clock::now();
                return withCatchup(judgeHealth(now, started, metrics->LastPoll(),
                                               metrics->OpenPollSince(),
                                               bridge.DiscordSessionReady()),
                                   now, metrics->CatchupHeldSince());
            });
        if (!server) {
            // A port still held by a process on its way out is free again after a restart.
            log::Errorf("Ошибка конфигурации: METRICS_ADDR: {}", server.error().Text());
            gate.Fail(kExitFailure);
            return false;
        }
        run.metricsServer = std::move(*server);
    }
    return true;
}

// The stored relays, then the Telegram poller and the Discord listener.
void startListeners(Running& run, StartupGate& gate) {
    // The listeners' closures outlive this thread: they hold pointers into `run`, never
    // references to locals.
    Bridge& bridge = *run.bridge;
    Router* router = run.router.get();
    const std::string& discordChannelID = run.settings.DiscordChannelID;
    // The poller starts under the gate, so a stop sees it either not started or started.
    const bool reactions = run.settings.Bridge.RelayReactions;
    auto startPoller = [&bridge, router, reactions] {
        ReactionChangeHandler onReactionChange;
        if (reactions) {
            onReactionChange = [router](const TelegramReactionChange& change,
                                        const RelayTicketPtr& ticket) {
                return router->takeTelegramReaction(change, ticket);
            };
        }
        bridge.StartTelegramListener(
            [router](const TelegramIncoming& message, const RelayTicketPtr& ticket) {
                router->takeTelegramMessage(message, ticket);
            },
            [router](std::int64_t chatID, std::int64_t messageID, const std::string& reaction,
                     std::int64_t updateID, std::size_t index, const RelayTicketPtr& ticket) {
                router->onReactionAdded(chatID, messageID, reaction, updateID, index, ticket);
            },
            std::move(onReactionChange));
    };
    // What waited in the state file goes first, in the order it was taken in.
    (void)router->resumeStoredRelays();
    if (!gate.Enter(StartupGate::Phase::Starting, startPoller))
        return;
    CatchupSettings catchup;
    catchup.ChannelID = discordChannelID;
    if (const auto routes = run.routes->Get(); !isPairTable(*routes)) {
        // Each routed channel is read back with its own newest message; a reload's new channel
        // is listened to at once, and read back after the sessions that follow.
        catchup.Channels = routes->SourceChannels();
        catchup.CurrentChannels = [current = run.routes.get()] {
            return current->Get()->SourceChannels();
        };
        bridge.ListenTo([current = run.routes.get()](const std::string& channel) {
            const std::vector<std::string> listened = current->Get()->SourceChannels();
            return std::ranges::find(listened, channel) != listened.end();
        });
    }
    catchup.Limit = run.settings.CatchupLimit;
    catchup.State = run.state.get();
    catchup.RetryLimit = run.settings.Bridge.DeliveryRetryLimit;
    catchup.OnHeld = [metrics =
                          run.metrics](std::optional<std::chrono::steady_clock::time_point> since) {
        metrics->CatchupHeld(since);
    };
    if (run.messageMap && run.settings.Bridge.RelayEdits) {
        catchup.RelayedIDs = [map = run.messageMap.get()] {
            const std::string prefix = discordMessageKey("");
            std::vector<std::uint64_t> ids;
            for (const std::string& source : map->Sources(prefix)) {
                if (auto id = platform::ParseSnowflake(messageKeyOf(source).substr(prefix.size())))
                    ids.push_back(*id);
            }
            return ids;
        };
    }
    bridge.StartDiscordListener(
        discordChannelID,
        [router](const platform::DiscordMessageRecord& message) {
            router->takeDiscordMessage(message);
        },
        gatewayObserver(run, gate), &catchup, run.settings.Bridge.RelayEdits, reactions);
    // The main thread announces the run, once this thread is gone.
    (void)gate.Enter(StartupGate::Phase::Running);
}

// Start-up up to the running line, on a thread of its own. On failure it logs the fatal line and
// tells the gate the exit status; it stops going further once a stop was asked for.
void startBridge(Running& run, StartupGate& gate) {
    raiseProcessLimits();
    std::string telegramToken;
    std::string discordToken;
    if (!readTokens(gate, telegramToken, discordToken) || !readSettings(run, gate) ||
        !openState(run, gate, telegramToken, discordToken) ||
        !openTempFolder(run, gate, telegramToken) ||
        !createBridge(run, gate, telegramToken, discordToken))
        return;
    const bool webhook = prepareWebhook(run, gate);
    // A stop while Preparing: nothing is taken in, not even what waits in the state file.
    if (gate.StopRequested())
        return;
    buildRouter(run, webhook);
    if (!startMetricsServer(run, gate))
        return;
    startListeners(run, gate);
}

// The running line and readiness, on the main thread after start-up's thread ended.
void announceRunning(const ServiceNotifier& notifier) {
    log::Write("Velmora запущен и работает");
    notifier.Send("READY=1");
    // Start-up's buffers (the media-type files, the first answers) are freed by now, and most
    // of the code it ran (settings, checks, the state file's opening) is not run again; hand
    // their pages back, since the bridge may then idle for days.
    ::malloc_trim(0);
    platform::ReleaseCodePages();
}

// The writes waiting in the state file, committed before the process leaves without
// destructors.
void flushState(Running& run) {
    if (!run.state)
        return;
    if (Error error = run.state->Flush())
        log::Errorf("[State] writes waiting in {} were not committed: {}", run.state->Path(),
                    error.Text());
}

// The clean stop (stop.h) of what this run built. `opening`: start-up was still opening the
// gateway; `announced`: the running line was logged.
int stopRunning(Running& run, StopSignals& signals, const ServiceNotifier& notifier,
                Watchdog* watchdog, std::string_view cause, bool opening, bool announced,
                int status) {
    StopWork work{
        .bridge = *run.bridge,
        .tracker = *run.tracker,
        .timeout = run.settings.StopTimeout,
        .stopFeeding =
            [&run] {
                if (run.router)
                    run.router->stopFeeding();
            },
        .abandonQueued =
            [&run] {
                if (run.router)
                    (void)run.router->closeOutboxes();
            },
        .flushState = [&run] { flushState(run); },
    };
    return stopProcess(work, signals, notifier, watchdog, cause, opening, announced, status);
}

// The service manager's watchdog over the two loops, when it asks for one.
std::unique_ptr<Watchdog> startWatchdog(const Running& run, const ServiceNotifier& notifier) {
    auto interval = notifier.WatchdogInterval();
    if (!interval)
        return nullptr;
    return std::make_unique<Watchdog>(
        notifier, *interval,
        std::vector<WatchedLoop>{{"the Telegram poller", run.settings.Bridge.PollerProgress},
                                 {"the Discord gateway's I/O thread", run.gatewayProgress}});
}

// SIGHUP reads ROUTES_FILE again, on the watcher's thread; the routes in force are replaced
// whole, so a message is routed by one table from start to end.
std::unique_ptr<HangupWatcher> watchReloads(Running& run) {
    return std::make_unique<HangupWatcher>([&run] {
        ReloadOutcome outcome =
            reloadRoutes(run.settings.RoutesFile, run.settings.RouteOptions, *run.routes);
        log::Write(outcome.Level, outcome.Line);
    });
}

int runBridge() {
    // Before any thread exists, so that every thread inherits the blocked signals.
    auto signals = StopSignals::Block();
    const Error hangup = BlockHangup(); // untaken, it would end the process abruptly
    log::Write("Velmora запущен.");
    if (!signals || hangup) {
        log::Errorf("Velmora cannot run without a clean stop: {}",
                    (signals ? hangup : signals.error()).Text());
        return kExitFailure;
    }
    const ServiceNotifier notifier(environment);
    StartupGate gate;
    if (gate.WakeFd() < 0) {
        log::Errorf("Velmora cannot run without a clean stop: cannot open an eventfd: {}",
                    std::strerror(errno));
        return kExitFailure;
    }
    Running run;
    std::promise<void> startEnds;
    std::future<void> startEnded = startEnds.get_future();
    std::thread starter([&, ends = std::move(startEnds)]() mutable {
        startBridge(run, gate);
        ends.set_value();
    });
    bool starterJoined = false;
    auto joinStarter = [&] {
        if (!starterJoined)
            starter.join();
        starterJoined = true;
    };
    std::unique_ptr<Watchdog> watchdog;
    bool announced = false;

    for (;;) {
        auto signal = signals->WaitOr(gate.WakeFd());
        gate.Drain();
        if (signal) {
            const std::string cause = fmt::format("on {}", signalName(*signal));
            switch (gate.RequestStop()) {
            case StartupGate::Phase::Preparing:
                // The token check's transfer was cut short (RequestStop), so start-up's thread
                // ends at once; then everything is taken down in order.
                stopWhilePreparing(notifier, cause, startEnded);
                joinStarter();
                return kExitStopped;
            case StartupGate::Phase::Starting:
                return stopRunning(run, *signals, notifier, nullptr, cause, true, false,
                                   kExitStopped);
            case StartupGate::Phase::Running:
                joinStarter();
                return stopRunning(run, *signals, notifier, watchdog.get(), cause, false, announced,
                                   kExitStopped);
            case StartupGate::Phase::Failed:
                joinStarter();
                return gate.FailureStatus();
            }
        }
        const auto phase = gate.Current();
        if (phase == StartupGate::Phase::Failed) {
            joinStarter();
            return gate.FailureStatus();
        }
        if (phase != StartupGate::Phase::Running)
            continue;
        joinStarter();
        // The gateway has logged why (at its first attempt, or later); a restart would be
        // refused the same way.
        if (gate.FinalReason()) {
            return stopRunning(run, *signals, notifier, watchdog.get(),
                               "as the Discord gateway refused the session for good", false, true,
                               kExitRefused);
        }
        if (!announced) {
            announceRunning(notifier);
            announced = true;
            run.reloads = watchReloads(run);
        }
        if (!watchdog)
            watchdog = startWatchdog(run, notifier);
    }
}

} // namespace

int RunVelmora(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // Under systemd, standard error may be the journal's stream: lines then carry their level.
    log::DetectJournal(environment("JOURNAL_STREAM"));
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
        return kExitUsage;
    case Command::Check:
        return runCheck(environment);
    case Command::Run:
        break;
    }
    return runBridge();
}

} // namespace velmora

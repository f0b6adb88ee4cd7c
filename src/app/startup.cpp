#include "src/app/startup.h"

#include "platform/http/http_client.h"
#include "platform/base/log.h"
#include "platform/base/text.h"
#include "src/bridge/bridge.h"
#include "src/app/emoji.h"
#include "src/app/message_cache.h"
#include "src/app/router.h"
#include "src/app/settings.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace velmora {
namespace {

constexpr std::string_view kDefaultDuplicateReaction = "\u270D\uFE0F";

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

} // namespace

int RunVelmora() {
    log::Write("Velmora запущен.");
    raiseProcessLimits();
    // Tokens are taken exactly as set: a token of spaces is still a token.
    std::string telegramToken = environment("TELEGRAM_TOKEN");
    std::string discordToken = environment("DISCORD_TOKEN");
    if (telegramToken.empty() || discordToken.empty()) {
        log::Write("Необходимо задать переменные окружения TELEGRAM_TOKEN, DISCORD_TOKEN");
        return 1;
    }
    // Method URLs carry the Telegram token escaped, so that form is secret too.
    log::SetSecrets({telegramToken, discordToken, platform::EscapePathSegment(telegramToken)});

    auto settings = readServiceSettings(environment);
    if (!settings) {
        log::Logf("Ошибка конфигурации: {}", settings.error().Text());
        return 1;
    }
    auto created = NewBridge(telegramToken, discordToken, settings->Bridge);
    if (!created) {
        log::Logf("Ошибка инициализации Bridge: {}", created.error().Text());
        return 1;
    }
    Bridge& bridge = **created;
    log::Write("Bridge успешно инициализирован: " + bridge.Rendering());

    RouterConfig config;
    config.telegramChatID = text::TrimSpace(environment("TELEGRAM_CHAT_ID"));
    config.discordChannelID = text::TrimSpace(environment("DISCORD_CHANNEL_ID"));
    config.discordReactionChannelID = text::TrimSpace(environment("DISCORD_REACTION_CHANNEL_ID"));
    config.telegramDuplicateReactionEmoji =
        text::TrimSpace(environment("TELEGRAM_DUPLICATE_REACTION"));
    if (config.telegramDuplicateReactionEmoji.empty()) {
        config.telegramDuplicateReactionEmoji = kDefaultDuplicateReaction;
    }
    config.normalizedDuplicateReaction = normalizeEmoji(config.telegramDuplicateReactionEmoji);
    std::string discordChannelID = config.discordChannelID;

    MessageCache messageCache(settings->MessageCacheLimit);
    Router router(bridge, messageCache, std::move(config));

    bridge.StartTelegramListener(
        [&router](const std::string& text, const std::string& sender,
                  const std::vector<std::string>& media, std::int64_t messageID,
                  std::int64_t chatID) {
            router.forward(text, "telegram", sender, media, messageID, chatID);
        },
        [&router](std::int64_t chatID, std::int64_t messageID, const std::string& reaction) {
            router.onReactionAdded(chatID, messageID, reaction);
        });
    bridge.StartDiscordListener(discordChannelID,
                                [&router](const std::string& text, const std::string& sender,
                                          const std::vector<std::string>& media) {
                                    router.forward(text, "discord", sender, media, 0, 0);
                                });
    log::Write("Velmora запущен и работает");

    // Nothing ends the process from here on; it runs until it is killed.
    for (;;)
        ::pause();
}

} // namespace velmora

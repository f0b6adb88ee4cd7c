// The bridge as it runs today, with a state file opened beside it before start-up, so that
// bench/idle_memory.py can measure what holding the state costs an idle bridge before the store
// is wired in. The file is "$TMPDIR/velmora-state.db" (the harness gives each run a fresh
// TMPDIR). Built twice: velmora_state_idle opens it empty; velmora_state_idle_full
// (VELMORA_STATE_IDLE_FILL) first caches MESSAGE_CACHE_LIMIT messages in it.

#include "platform/state/state_store.h"
#include "src/app/startup.h"

#include <fmt/core.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    mallopt(M_ARENA_MAX, 2); // as the bridge's main
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string path = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/velmora-state.db";
    const char* limitText = std::getenv("MESSAGE_CACHE_LIMIT");
    velmora::platform::StateOptions options;
    options.MessageCacheLimit = limitText ? std::strtoul(limitText, nullptr, 10) : 10'000;
    options.Secrets = {std::getenv("TELEGRAM_TOKEN") ? std::getenv("TELEGRAM_TOKEN") : ""};
    auto store = velmora::platform::StateStore::Open(path, options);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().Text().c_str());
        return 1;
    }
#ifdef VELMORA_STATE_IDLE_FILL
    for (std::size_t i = 0; i < options.MessageCacheLimit; ++i) {
        const auto id = static_cast<std::int64_t>(i);
        if (velmora::Error error = (*store)->StoreMessage(
                -1001234567890, id,
                {fmt::format("message {} of a busy group chat, of an ordinary length", i),
                 "First User (@first_user)",
                 {fmt::format("https://api.telegram.org/file/bot{}/photos/file_{}.jpg",
                              options.Secrets[0], i)}})) {
            std::fprintf(stderr, "%s\n", error.Text().c_str());
            return 1;
        }
    }
#endif
    return velmora::RunVelmora(argc, argv);
}

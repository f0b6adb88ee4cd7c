// The state store's outbox rates, measured in-process (bench/state_bench.py runs it):
//
//   velmora_state_bench throughput FOLDER COUNT
//
// COUNT relays appended and removed one at a time, as a Telegram message's whole cycle (queued,
// cached, removed), and as a burst queued behind a held destination then drained. Prints one
// JSON object on standard output. FOLDER must exist and be empty.

#include "platform/state/state_store.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using velmora::platform::OutboxRelay;
using velmora::platform::StateOptions;
using velmora::platform::StateStore;
using Clock = std::chrono::steady_clock;

// A relay as the core would serialise one: a Telegram text with one photo.
const std::string kPayload =
    R"({"kind":"text","sender":"First User","text":"a message of ordinary length, the kind )"
    R"(people write in a group chat, with a few more words","media":[{"kind":"photo",)"
    R"("file_id":"AgACAgIAAxkBAAIBQ2Zxyz_abcdefghijklmnopqrstuvwxyz0123","size":123456}]})";

std::unique_ptr<StateStore> open(const std::string& path, std::size_t cacheLimit = 10'000) {
    StateOptions options;
    options.MessageCacheLimit = cacheLimit;
    options.Secrets = {"123456:AAE-bench-token"};
    auto store = StateStore::Open(path, options);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().Text().c_str());
        std::exit(1);
    }
    return std::move(*store);
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

OutboxRelay relay(int i) {
    OutboxRelay out;
    out.Destination = "discord:111111111111111111";
    out.SourceKey = fmt::format("tg:-1001234567890:{}", i);
    out.Nonce = fmt::format("tg-1001234567890-{}", i);
    out.Payload = kPayload;
    return out;
}

double perSecond(int count, Clock::duration elapsed) {
    return count / std::chrono::duration<double>(elapsed).count();
}

int throughput(const std::string& folder, int count) {
    auto store = open(folder + "/throughput.db");
    // One relay at a time, as an outbox that keeps up: append, deliver, remove.
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto appended = store->Append(relay(i));
        check(appended.has_value(), "append");
        check(store->Remove(appended->Sequence).has_value(), "remove");
    }
    const double pairs = perSecond(count, Clock::now() - start);

    // A Telegram message's whole cycle: queued, cached, delivered.
    start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto appended = store->Append(relay(count + i));
        check(appended.has_value(), "append");
        check(!store->StoreMessage(-1001234567890, count + i,
                                   {"a message of ordinary length", "First User", {}}),
              "cache");
        check(store->Remove(appended->Sequence).has_value(), "remove");
    }
    const double cycles = perSecond(count, Clock::now() - start);

    // A burst queued behind a held destination, then drained oldest first.
    start = Clock::now();
    for (int i = 0; i < count; ++i)
        check(store->Append(relay(2 * count + i)).has_value(), "append");
    const double burstAppends = perSecond(count, Clock::now() - start);
    start = Clock::now();
    for (int drained = 0; drained < count;) {
        auto batch = store->Peek("discord:111111111111111111", 100);
        check(batch.has_value() && !batch->empty(), "peek");
        for (const auto& r : *batch) {
            check(store->Remove(r.Sequence).has_value(), "remove");
            ++drained;
        }
    }
    const double drains = perSecond(count, Clock::now() - start);
    std::printf("{\"count\": %d, \"append_remove_per_s\": %.0f, \"relay_cycle_per_s\": %.0f, "
                "\"burst_append_per_s\": %.0f, \"drain_per_s\": %.0f}\n",
                count, pairs, cycles, burstAppends, drains);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s throughput FOLDER COUNT\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const int count = std::atoi(argv[3]);
    if (mode == "throughput")
        return throughput(argv[2], count);
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}

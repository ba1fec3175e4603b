/*
 * Keeps the latest requests in a ring that writers and readers share without a lock. A writer
 * draws a ticket from a shared counter, which picks its slot, and brackets its relaxed word stores
 * with two version stores. A reader walks the tickets back from the counter and keeps a slot's
 * copy only if the version names the expected ticket both before and after copying.
 */
#include "metrics/recent_requests.hpp"

#include <cstring>

#include "base/utf8.hpp"

namespace vestibar {
namespace {

// words[4]: status in bits 0-15, route in 16-23, intent + 1 in 24-31 (0: none), model length in 32-39.
std::uint64_t pack(const RequestRecord& r, std::size_t model_length) {
    const std::uint64_t intent = r.intent ? static_cast<std::uint64_t>(*r.intent) + 1 : 0;
    return (r.status & 0xFFFFu) | (static_cast<std::uint64_t>(r.route) << 16) | (intent << 24) |
           (static_cast<std::uint64_t>(model_length) << 32);
}

}  // namespace

void RecentRequests::add(std::int64_t time_ms, const RequestRecord& r) {
    constexpr auto relaxed = std::memory_order_relaxed;
    const std::uint64_t ticket = next_ticket_.fetch_add(1, relaxed);
    // Ticket 205 goes to slot 5, whose version is 411 during the write and 412 after it.
    Slot& slot = slots_[ticket % capacity];
    // Two writers meet in one slot only if `capacity` requests end while one of them writes; the reader
    // would then show one mixed row, nothing worse.
    slot.version.store(2 * ticket + 1, relaxed);
    // Orders the odd version before the word stores: a reader that picks up one of the new words
    // then finds the version changed at its second check.
    std::atomic_thread_fence(std::memory_order_release);

    const std::string_view model = utf8_prefix(r.model, model_bytes);
    std::array<std::uint64_t, kModelWords> text{};
    std::memcpy(text.data(), model.data(), model.size());
    auto& w = slot.words;
    w[0].store(static_cast<std::uint64_t>(time_ms), relaxed);
    w[1].store(r.input_tokens, relaxed);
    w[2].store(r.output_tokens, relaxed);
    const auto added_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(r.added).count();
    w[3].store(static_cast<std::uint64_t>(added_ns), relaxed);
    w[4].store(pack(r, model.size()), relaxed);
    for (std::size_t i = 0; i < kModelWords; ++i) w[5 + i].store(text[i], relaxed);
    slot.version.store(2 * ticket + 2, std::memory_order_release);
}

std::vector<RecentRequest> RecentRequests::snapshot() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    std::vector<RecentRequest> out;
    const std::uint64_t end = next_ticket_.load(std::memory_order_acquire);
    const std::uint64_t count = end < capacity ? end : capacity;
    out.reserve(count);
    // With `end` at 205 this visits tickets 204 down to 105; with `end` at 0 the test fails at
    // once.
    for (std::uint64_t ticket = end; ticket-- > end - count;) {
        const Slot& slot = slots_[ticket % capacity];
        const std::uint64_t done = 2 * ticket + 2;
        // Skips a slot still being written or already reused by a later ticket; an untouched slot
        // has version 0, which matches no ticket.
        if (slot.version.load(std::memory_order_acquire) != done) continue;
        std::array<std::uint64_t, kWords> w;
        for (std::size_t i = 0; i < kWords; ++i) w[i] = slot.words[i].load(relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.version.load(relaxed) != done) continue;

        RecentRequest r;
        r.time_ms = static_cast<std::int64_t>(w[0]);
        r.input_tokens = w[1];
        r.output_tokens = w[2];
        r.added_ns = w[3];
        r.status = static_cast<unsigned>(w[4] & 0xFFFF);
        r.route = static_cast<RequestRoute>((w[4] >> 16) & 0xFF);
        const auto intent = (w[4] >> 24) & 0xFF;
        if (intent != 0) r.intent = static_cast<Intent>(intent - 1);
        // Keeps the `assign` below within the bytes of `text`.
        const auto length = std::min<std::size_t>((w[4] >> 32) & 0xFF, model_bytes);
        char text[model_bytes];
        std::memcpy(text, &w[5], model_bytes);
        r.model.assign(text, length);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace vestibar

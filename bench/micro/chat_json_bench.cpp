// Reading a client's request and writing it back for the upstream: the cost every request pays.

#include <benchmark/benchmark.h>

#include "corpus.hpp"
#include "types/chat_json.hpp"

namespace vestibar::bench {
namespace {

ChatCompletionRequest decoded(const std::string& body, benchmark::State& state) {
    auto read = read_chat_request(body);
    if (!read.ok()) {
        state.SkipWithError(read.error().display().c_str());
        return {};
    }
    return std::move(read).value();
}

// Escape sequences per KiB of body, to tell how hard the text is for the string scanners.
double escape_density(std::string_view body) {
    std::size_t escapes = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\') continue;
        ++escapes;
        ++i;
    }
    return static_cast<double>(escapes) * 1024.0 / static_cast<double>(body.size());
}

void decode(benchmark::State& state, Escapes escapes) {
    const std::string body = chat_request_body(static_cast<std::size_t>(state.range(0)), escapes);
    decoded(body, state);
    for (auto _ : state) {
        auto read = read_chat_request(body);
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetComplexityN(static_cast<std::int64_t>(body.size()));
}

void encode(benchmark::State& state, Escapes escapes) {
    const std::string body = chat_request_body(static_cast<std::size_t>(state.range(0)), escapes);
    const ChatCompletionRequest request = decoded(body, state);
    for (auto _ : state) {
        std::string out = write_chat_request(request);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetComplexityN(static_cast<std::int64_t>(body.size()));
}

// What the proxy does with every body: read it into records and write it back out. Bytes are the
// client's body once, so the rate is the body size the proxy keeps up with.
void round_trip(benchmark::State& state, Escapes escapes) {
    const std::string body = chat_request_body(static_cast<std::size_t>(state.range(0)), escapes);
    if (write_chat_request(decoded(body, state)) != body) state.SkipWithError("the body did not round-trip");
    for (auto _ : state) {
        auto read = read_chat_request(body);
        std::string out = write_chat_request(read.value());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetComplexityN(static_cast<std::int64_t>(body.size()));
    state.counters["escapes_per_KiB"] = escape_density(body);
}

// The client's body read with its layout and passed on: as it came (the bypass, which checks it without
// building its records), or with one message written anew (a route that cut it), which is what the routes
// that write pay.
void pass_on(benchmark::State& state, Escapes escapes, bool change_a_message) {
    const std::string body = chat_request_body(static_cast<std::size_t>(state.range(0)), escapes);
    const auto keep = change_a_message ? ClientBody::changeable : ClientBody::unchanged;
    auto first = read_client_request(body, keep);
    if (!first.ok() || first.value().record.messages.empty()) {
        state.SkipWithError("the body did not read");
        return;
    }
    auto messages = first.value().record.messages;
    if (change_a_message) messages.back().content = MessageContent("cut");
    for (auto _ : state) {
        auto read = read_client_request(body, keep);
        RequestChanges changes;
        if (change_a_message) changes.messages = &messages;
        std::string out = write_chat_request(std::move(read).value(), changes);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetComplexityN(static_cast<std::int64_t>(body.size()));
}

// The end-to-end bench's request on the bypass, a system and a user turn in about 200 bytes: what a read
// costs whatever the size.
void bypass_short_turn(benchmark::State& state) {
    const std::string body =
        R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are a helpful coding assistant."},)"
        R"({"role":"user","content":"Design a caching layer for the billing service, with invalidation."}]})";
    if (!read_client_request(body, ClientBody::unchanged).ok()) {
        state.SkipWithError("the body did not read");
        return;
    }
    for (auto _ : state) {
        auto read = read_client_request(body, ClientBody::unchanged);
        std::string out = write_chat_request(std::move(read).value(), {});
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(bypass_short_turn);

void sizes(benchmark::internal::Benchmark* b) {
    for (const std::int64_t kib : {1, 4, 16, 64, 256, 1024}) b->Arg(kib * 1024);
    b->Complexity(benchmark::oN);
}

BENCHMARK_CAPTURE(pass_on, bypass_escape_heavy, Escapes::heavy, false)->Apply(sizes);
BENCHMARK_CAPTURE(pass_on, one_message_cut_escape_heavy, Escapes::heavy, true)->Apply(sizes);
BENCHMARK_CAPTURE(round_trip, escape_heavy, Escapes::heavy)->Apply(sizes);
BENCHMARK_CAPTURE(round_trip, escape_light, Escapes::light)->Apply(sizes);
BENCHMARK_CAPTURE(decode, escape_heavy, Escapes::heavy)->Apply(sizes);
BENCHMARK_CAPTURE(decode, escape_light, Escapes::light)->Apply(sizes);
BENCHMARK_CAPTURE(encode, escape_heavy, Escapes::heavy)->Apply(sizes);
BENCHMARK_CAPTURE(encode, escape_light, Escapes::light)->Apply(sizes);

}  // namespace
}  // namespace vestibar::bench

// The streaming tap, the /stats reply and the usage reader of non-streaming replies.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "corpus.hpp"
#include "stats/sse_tap.hpp"
#include "stats/stats.hpp"
#include "stats/usage.hpp"

namespace vestibar::bench {
namespace {

// Times three steps on inputs built before the loop: a tap fed a stream in fixed-size chunks, the
// stats body for a growing number of models, and the usage reader on a JSON reply. The tap and
// usage benchmarks also check what was read, so a run that reads nothing shows up as an error and
// not as a fast time.
constexpr std::size_t kMiB = 1024 * 1024;

// One stream through one tap, delivered in chunks of range(0) bytes.
void sse_tap(benchmark::State& state, bool usage_null) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const std::string stream = sse_stream(static_cast<std::size_t>(state.range(1)), usage_null);
    std::uint64_t counted = 0;
    for (auto _ : state) {
        // The tap gathers usage across chunks, so each pass starts a new one.
        SseTap tap;
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            tap.on_chunk(std::string_view(stream).substr(at, chunk));
        counted += tap.usage().output;
    }
    // Each pass should read 4100 output tokens from the stream's usage event, so ten passes make
    // 41,000; a missed event breaks the equality.
    if (counted != 4100 * static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("usage not counted");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.SetComplexityN(static_cast<std::int64_t>(stream.size()));
}

void chunk_sizes(benchmark::internal::Benchmark* b) {
    // One-byte chunks cut the stream at every position; the other end hands over 64 KiB at a time.
    for (const std::int64_t chunk : {1, 1024, 64 * 1024}) b->Args({chunk, kMiB});
}
BENCHMARK_CAPTURE(sse_tap, plain, false)->Apply(chunk_sizes);
BENCHMARK_CAPTURE(sse_tap, usage_null, true)->Apply(chunk_sizes);
// Chunks stay at 1024 bytes while the stream grows from 64 KiB to 4 MiB, so the fit sees stream
// length alone.
BENCHMARK_CAPTURE(sse_tap, plain_1k_chunks, false)
    ->Args({1024, kMiB / 16})->Args({1024, kMiB / 4})->Args({1024, kMiB})->Args({1024, 4 * kMiB})
    ->Complexity(benchmark::oN);

void stats_reply(benchmark::State& state) {
    Stats stats;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        const auto n = static_cast<std::uint64_t>(i);
        // Each `n` makes a distinct name under one of seven vendors: 8 gives
        // `vendor-1/model-8-instruct`.
        stats.record_remote(fmt::format("vendor-{}/model-{}-instruct", n % 7, n), 1000 + n, 200 + n);
        stats.record_stream(fmt::format("vendor-{}/model-{}-instruct", n % 7, n));
    }
    const Config config;
    for (auto _ : state) benchmark::DoNotOptimize(stats_body(stats, 123456, config));
    state.SetComplexityN(state.range(0));
}
// Sorting the names makes it n log n.
BENCHMARK(stats_reply)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oNLogN);

void usage_reply(benchmark::State& state) {
    const std::string reply = completion_reply(static_cast<std::size_t>(state.range(0)));
    if (!usage_from_reply(reply).is_json) state.SkipWithError("reply is not JSON");
    for (auto _ : state) benchmark::DoNotOptimize(usage_from_reply(reply));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
    state.SetComplexityN(static_cast<std::int64_t>(reply.size()));
}
// 20 bytes of answer make the typical ~400-byte reply.
BENCHMARK(usage_reply)->Arg(20)->Arg(16 * 1024)->Arg(64 * 1024)->Arg(256 * 1024)->Arg(kMiB)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace vestibar::bench

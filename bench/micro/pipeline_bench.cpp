// Shortening a long user message to its first lines.

#include <benchmark/benchmark.h>

#include "corpus.hpp"
#include "pipeline/context_compressor.hpp"

namespace vestibar::bench {
namespace {

// Builds the listing once, outside the timed loop, and compresses that same text on each pass, so
// the byte rate and the linear fit cover the compressor alone.
void compress(benchmark::State& state) {
    const std::string text = listing(static_cast<std::size_t>(state.range(0)));
    const ContextCompressor compressor{TextCompressionConfig{}};
    for (auto _ : state) benchmark::DoNotOptimize(compressor.compress(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
// The arguments count lines, while the fit runs on the bytes of text they produce.
BENCHMARK(compress)->Arg(2'500)->Arg(5'000)->Arg(10'000)->Arg(20'000)->Arg(40'000)->Complexity(benchmark::oN);

}  // namespace
}  // namespace vestibar::bench

// What the metrics add to each chat completion: recording it at its end, the Server-Timing header and
// the trace around them; and what a scrape costs.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/chat_trace.hpp"
#include "metrics/metrics.hpp"

namespace vestibar::bench {
namespace {

using namespace std::chrono_literals;

RequestRecord bypass_record(std::string_view model) {
    RequestRecord r;
    r.route = RequestRoute::bypass;
    r.status = 200;
    r.model = model;
    r.input_tokens = 42;
    r.output_tokens = 31;
    r.added = 45us;
    r.upstream_head = 1200us;
    r.upstream_last_byte = 1300us;
    return r;
}

// One request of a model whose series exist; with several threads, all on the same series.
void record_request(benchmark::State& state) {
    static Metrics* metrics = nullptr;
    if (state.thread_index() == 0) metrics = new Metrics("0.1.0");
    const RequestRecord record = bypass_record("gpt-4o-mini");
    for (auto _ : state) metrics->record_request(record);
    if (state.thread_index() == 0) {
        delete metrics;
        metrics = nullptr;
    }
}
BENCHMARK(record_request)->Threads(1)->Threads(2);

// Names beyond the thousand labels: the lookup that finds no label and counts under "other".
void record_request_many_models(benchmark::State& state) {
    Metrics metrics("0.1.0");
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) names.push_back("vendor/model-" + std::to_string(i));
    for (const auto& n : names) metrics.record_request(bypass_record(n));
    std::size_t i = 0;
    for (auto _ : state) {
        metrics.record_request(bypass_record(names[i]));
        i = (i + 1) % names.size();
    }
}
BENCHMARK(record_request_many_models);

// Everything a bypassed request does for the metrics and its header: the trace, one upstream call,
// the header value and the record at the end.
void bypass_trace(benchmark::State& state) {
    Metrics metrics("0.1.0");
    for (auto _ : state) {
        const auto start = Clock::now();
        ChatTrace trace(metrics, start);
        trace.set_model("gpt-4o-mini");
        trace.record().route = RequestRoute::bypass;
        const auto sent = Clock::now();
        trace.upstream_call(sent, sent, Clock::now(), true);
        trace.record().input_tokens = 42;
        trace.record().output_tokens = 31;
        const auto now = Clock::now();
        benchmark::DoNotOptimize(trace.server_timing(now));
        trace.record().status = 200;
        trace.finish(now);
    }
}
BENCHMARK(bypass_trace);

// A scrape with range(0) models, each seen on two routes.
void exposition(benchmark::State& state) {
    Metrics metrics("0.1.0");
    std::vector<std::string> names;
    for (std::int64_t i = 0; i < state.range(0); ++i) names.push_back("vendor/model-" + std::to_string(i));
    for (const auto& n : names) {
        auto r = bypass_record(n);
        metrics.record_request(r);
        r.route = RequestRoute::stream;
        metrics.record_request(r);
    }
    for (auto _ : state) benchmark::DoNotOptimize(metrics.exposition());
}
BENCHMARK(exposition)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vestibar::bench

// The Messages API on the local route: a client's request made the chat request the local model is
// asked, and the local model's stream made the client's events.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include "corpus.hpp"
#include "types/chat_json.hpp"
#include "wire/messages_answer.hpp"
#include "wire/messages_request.hpp"

namespace vestibar::bench {
namespace {

// From the client's bytes to the local model's: parse, translate, write.
void messages_request(benchmark::State& state) {
    const std::string body = messages_request_body(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const boost::json::value parsed = boost::json::parse(body);
        auto request = chat_request_from_messages(parsed.as_object());
        if (!request) {
            state.SkipWithError(request.error().c_str());
            return;
        }
        std::string out = write_chat_request(*request);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(messages_request)->Arg(10 * 1024)->Arg(1024 * 1024);

// A 1,000-event stream read as the local model's body arrives, in pieces of range(0) bytes.
void messages_stream(benchmark::State& state) {
    constexpr std::size_t kEvents = 1000;
    const std::string stream = chat_stream_events(kEvents);
    const auto piece = static_cast<std::size_t>(state.range(0));
    const auto request = boost::json::parse(R"({"model":"claude-haiku-4-5","messages":[]})").as_object();
    for (auto _ : state) {
        auto events = messages_events(request, "qwen3-coder", AnswerIds(1, 2));
        std::string out;
        for (std::size_t at = 0; at < stream.size(); at += piece)
            if (!events->feed(std::string_view(stream).substr(at, piece), out)) state.SkipWithError("a piece failed");
        if (!events->finish(out)) state.SkipWithError("the stream did not finish");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(messages_stream)->Arg(256)->Arg(16 * 1024);

}  // namespace
}  // namespace vestibar::bench

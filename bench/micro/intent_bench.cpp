// Keyword classification of the last user message, and cutting the local model's answer.

#include <benchmark/benchmark.h>

#include "corpus.hpp"
#include "intent/classification_reply.hpp"
#include "intent/fast_classifier.hpp"

namespace vestibar::bench {
namespace {

std::vector<ChatMessage> conversation(std::string last_user_text) {
    std::vector<ChatMessage> messages(3);
    messages[0].role = MessageRole::system;
    messages[0].content = MessageContent("You are a coding assistant.");
    messages[1].role = MessageRole::user;
    messages[1].content = MessageContent(std::move(last_user_text));
    messages[2].role = MessageRole::assistant;
    messages[2].content = MessageContent("Working on it.");
    return messages;
}

// A short question that the last keyword group decides: most groups are searched first.
void classify_short(benchmark::State& state) {
    const auto messages = conversation("Can you explain what the retry loop in this handler is for?");
    if (FastClassifier::classify_fast(messages).intent != Intent::EXPLORATION)
        state.SkipWithError("unexpected intent");
    for (auto _ : state) benchmark::DoNotOptimize(FastClassifier::classify_fast(messages));
}
BENCHMARK(classify_short);

// A long message with no keyword: every keyword is looked for across the whole text.
void classify_long(benchmark::State& state) {
    const std::string text = unmatched_user_text(static_cast<std::size_t>(state.range(0)));
    const auto messages = conversation(text);
    if (FastClassifier::classify_fast(messages).intent != Intent::UNKNOWN) state.SkipWithError("a keyword matched");
    for (auto _ : state) benchmark::DoNotOptimize(FastClassifier::classify_fast(messages));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
BENCHMARK(classify_long)->RangeMultiplier(4)->Range(1024, 1024 * 1024)->Complexity(benchmark::oN);

void reply_cut(benchmark::State& state) {
    const std::string reply = classification_reply(static_cast<std::size_t>(state.range(0)));
    const auto parsed = parse_classification_response(reply);
    if (!parsed.ok() || parsed.value().intent != Intent::DEBUG) state.SkipWithError("reply not read");
    for (auto _ : state) benchmark::DoNotOptimize(parse_classification_response(reply));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
    state.SetComplexityN(static_cast<std::int64_t>(reply.size()));
}
// 0: the typical answer, the fenced JSON alone; then a model that talks at length before it.
BENCHMARK(reply_cut)->Arg(0)->Arg(16 * 1024)->Arg(64 * 1024)->Arg(256 * 1024)->Arg(1024 * 1024)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace vestibar::bench

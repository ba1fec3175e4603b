// A local answer on the Responses API beyond the local model's own time: the client's request made the chat
// completion the local model is asked, and the local model's stream made the client's events.

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "corpus.hpp"
#include "json/writer.hpp"
#include "types/chat_json.hpp"
#include "wire/responses_answer.hpp"
#include "wire/responses_request.hpp"

namespace vestibar::bench {
namespace {

// Times the two translations behind a local Responses API answer, on inputs built before each
// timed loop. `request_to_chat` parses a body, translates it and writes the chat request;
// `stream_to_events` feeds a made-up chunk stream through a new translator on each pass. Both take
// their request from `responses_request_body`, which fills the history with turns up to a size.
// The JSON helpers write into a container their caller has opened.
constexpr std::string_view kInstructions =
    "You are a coding agent running in a terminal. Keep going until the task is solved; use the tools to read "
    "files and run commands, and apply_patch to edit. Quote paths with backticks. ";

// Adds a member, so `w` must be inside an open object. The three entries differ in shape: a
// function with a schema, a freeform tool without one, and a bare type.
void write_tools(json::Writer& w) {
    w.key("tools");
    w.begin_array();
    w.begin_object();
    w.key("type");
    w.string("function");
    w.key("name");
    w.string("shell");
    w.key("description");
    w.string("Runs a shell command and returns its output.");
    w.key("strict");
    w.boolean(false);
    w.key("parameters");
    // Going through a parsed value keeps the literal's line break and indentation out of the body.
    w.value(boost::json::parse(R"({"type":"object","properties":{"command":{"type":"array","items":{"type":"string"}},
        "workdir":{"type":"string"},"timeout_ms":{"type":"number"}},"required":["command"]})"));
    w.end_object();
    w.begin_object();
    w.key("type");
    w.string("custom");
    w.key("name");
    w.string("apply_patch");
    w.key("description");
    w.string("Edits files with a patch. This is a freeform tool: do not wrap the patch in JSON.");
    w.end_object();
    w.begin_object();
    w.key("type");
    w.string("web_search");
    w.end_object();
    w.end_array();
}

// One turn of the history: the user's ask, the model's call of the shell and its output (a listing), the
// model's answer.
void write_turn(json::Writer& w, std::size_t n) {
    // The call and its output share this id, which ties them together; turn 12 gives
    // `call_00000012`.
    const std::string call_id = fmt::format("call_{:08}", n);
    w.begin_object();
    w.key("role");
    w.string("user");
    w.key("content");
    w.begin_array();
    w.begin_object();
    w.key("type");
    w.string("input_text");
    w.key("text");
    w.string(fmt::format("Step {}: list the sources and tell me which file holds \"parse_line\".", n));
    w.end_object();
    w.end_array();
    w.end_object();
    w.begin_object();
    w.key("type");
    w.string("function_call");
    w.key("call_id");
    w.string(call_id);
    w.key("name");
    w.string("shell");
    w.key("arguments");
    // The arguments are a string that holds JSON, not an object, so the writer escapes them once
    // more: the `\"` before `parse_line` becomes `\\\"` in the body.
    w.string(R"({"command":["bash","-lc","ls -la src && grep -rn \"parse_line\" src"],"workdir":"/repo"})");
    w.end_object();
    w.begin_object();
    w.key("type");
    w.string("function_call_output");
    w.key("call_id");
    w.string(call_id);
    w.key("output");
    w.string(listing(24));
    w.end_object();
    w.begin_object();
    w.key("type");
    w.string("message");
    w.key("role");
    w.string("assistant");
    w.key("content");
    w.begin_array();
    w.begin_object();
    w.key("type");
    w.string("output_text");
    w.key("text");
    w.string("`src/parse.py` holds `parse_line`; it splits `key = \"value\"` pairs.");
    w.end_object();
    w.end_array();
    w.end_object();
}

// A coding agent's request of about `bytes` (never much more): instructions, tools, and turns up to the size.
std::string responses_request_body(std::size_t bytes) {
    std::string turns;
    json::Writer t(turns);
    t.begin_array();
    std::string turn;
    for (std::size_t n = 0;; ++n) {
        turn.clear();
        // Each turn is first written alone to learn its length, inside an array of its own because
        // its four items need a container.
        json::Writer one(turn);
        one.begin_array();
        write_turn(one, n);
        one.end_array();
        // `n > 0` keeps one turn however small `bytes` is. Only the turns are held to the limit:
        // with 9,000 bytes written and a 2,000-byte turn next, a limit of 10,240 stops here, and
        // the instructions and tools come on top.
        if (turns.size() + turn.size() > bytes && n > 0) break;
        write_turn(t, n);
    }
    t.end_array();
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("model");
    w.string("gpt-5-codex");
    w.key("instructions");
    w.string(kInstructions);
    w.key("input");
    // The turns are JSON text by now; `string` would quote them as one long string, so they are
    // parsed back into an array.
    w.value(boost::json::parse(turns));
    write_tools(w);
    w.key("tool_choice");
    w.string("auto");
    w.key("parallel_tool_calls");
    w.boolean(false);
    w.key("stream");
    w.boolean(true);
    w.key("store");
    w.boolean(false);
    w.end_object();
    return body;
}

void request_to_chat(benchmark::State& state) {
    const std::string body = responses_request_body(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const boost::json::value parsed = boost::json::parse(body);
        auto chat = chat_request_from_responses(parsed.as_object());
        if (!chat) {
            state.SkipWithError(chat.error().c_str());
            // `chat` holds no value here, so the loop has to be left before `*chat` is read;
            // `SkipWithError` does not leave it by itself.
            break;
        }
        std::string out = write_chat_request(*chat);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The local model's stream of `events` text chunks, its finish, its usage and [DONE].
std::string chat_stream(std::size_t events) {
    std::string out;
    // `fmt` turns `{{` and `}}` into single braces and puts `i` in the lone `{}`: event 7 carries
    // the text `word 7 "q" `, its quotes escaped in the JSON.
    for (std::size_t i = 0; i < events; ++i)
        out += fmt::format(R"(data: {{"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
                           R"("model":"qwen3","choices":[{{"index":0,"delta":{{"content":"word {} \"q\" "}},)"
                           R"("finish_reason":null}}]}})"
                           "\n\n",
                           i);
    out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"qwen3",)"
           R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
           "\n\n";
    // Usage comes with an empty `choices`, and its counts are fixed, whatever `events` is.
    out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"qwen3",)"
           R"("choices":[],"usage":{"prompt_tokens":2000,"completion_tokens":3000,"total_tokens":5000}})"
           "\n\ndata: [DONE]\n\n";
    return out;
}

// The stream arrives in pieces of a socket read's size, cut anywhere.
void stream_to_events(benchmark::State& state) {
    const std::size_t events = static_cast<std::size_t>(state.range(0));
    const std::string stream = chat_stream(events);
    const auto request = boost::json::parse(responses_request_body(10 * 1024)).as_object();
    constexpr std::size_t kPiece = 1400;
    std::size_t written = 0;
    for (auto _ : state) {
        // The translator carries state from piece to piece, so each pass needs a new one.
        auto translator = responses_events(request, "qwen3", AnswerIds(1, 2));
        std::string out;
        // `substr` shortens the last piece: 3,000 bytes would go in as 1,400, 1,400 and 200.
        for (std::size_t at = 0; at < stream.size(); at += kPiece)
            if (!translator->feed(std::string_view(stream).substr(at, kPiece), out)) state.SkipWithError("feed failed");
        if (!translator->finish(out)) state.SkipWithError("finish failed");
        // Overwritten rather than summed, so the counter reports the output of one stream.
        written = out.size();
        benchmark::DoNotOptimize(out);
    }
    // Items are the text chunks alone; the finish, the usage and [DONE] are not counted.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["bytes_out"] = static_cast<double>(written);
}

}  // namespace

BENCHMARK(request_to_chat)->Arg(10 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(stream_to_events)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace vestibar::bench

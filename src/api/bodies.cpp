/*
 * Builds small JSON bodies as strings, from fixed literals or through a json::Writer that appends
 * to the string being built. The whole local answer and its event stream share the helpers for
 * message, identity and usage, so both carry the same text, id and token counts. Keys are written
 * by hand in alphabetical order within each object, and the writer calls must stay properly nested
 * for the output to be valid JSON. The prompt estimate is computed separately and passed in by the
 * caller.
 */
#include "api/bodies.hpp"

#include "base/utf8.hpp"
#include "json/writer.hpp"

namespace vestibar {
namespace {

// A constant rather than the current time, so the list for a given model is the same on each call.
constexpr std::uint64_t kModelListCreated = 1700000000;
// A fixed figure reported as the completion's tokens. It is not computed from kLocalAnswer, so a
// new text does not change it.
constexpr std::uint64_t kLocalCompletionTokens = 8;
constexpr std::string_view kLocalAnswer = "Task handled locally by VESTIBAR.";

// text_content().size() without building the text: text parts joined by one line feed.
std::size_t text_length(const ChatMessage& message) {
    if (!message.content) return 0;
    if (message.content->is_text()) return message.content->text().size();
    std::size_t length = 0;
    std::size_t texts = 0;
    for (const auto& part : message.content->parts()) {
        if (const auto* text = std::get_if<TextPart>(&part)) {
            length += text->text.size();
            ++texts;
        }
    }
    // The line feeds number one fewer than the texts. Parts "ab", an image and "cde" give 5 + 2 -
    // 1 = 6. Without any text the result is 0, which also keeps the unsigned subtraction from
    // wrapping.
    return texts == 0 ? 0 : length + texts - 1;
}

// {"content":"Task handled locally by VESTIBAR.","role":"assistant"}
void write_answer(json::Writer& w) {
    w.begin_object();
    w.key("content");
    w.string(kLocalAnswer);
    w.key("role");
    w.string("assistant");
    w.end_object();
}

// The members between "choices" and "usage", in their order.
void write_identity(json::Writer& w, const std::string& llm_model, std::uint64_t created, std::string_view object) {
    w.key("created");
    w.uint(created);
    w.key("id");
    w.string("vestibar-local");
    w.key("model");
    w.string(llm_model);
    w.key("object");
    w.string(object);
}

// The total is derived here, so it always agrees with the two parts: an estimate of 12 gives 8, 12
// and 20.
void write_usage(json::Writer& w, std::uint64_t prompt_estimate) {
    w.key("usage");
    w.begin_object();
    w.key("completion_tokens");
    w.uint(kLocalCompletionTokens);
    w.key("prompt_tokens");
    w.uint(prompt_estimate);
    w.key("total_tokens");
    w.uint(prompt_estimate + kLocalCompletionTokens);
    w.end_object();
}

}  // namespace

std::string health_body() { return R"({"service":"vestibar","status":"healthy","version":"0.1.0"})"; }

std::string models_body(const std::string& model) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("data");
    w.begin_array();
    w.begin_object();
    w.key("created");
    w.uint(kModelListCreated);
    w.key("id");
    w.string(model);
    w.key("object");
    w.string("model");
    w.key("owned_by");
    w.string("vestibar");
    w.end_object();
    w.end_array();
    w.key("object");
    w.string("list");
    w.end_object();
    return out;
}

std::string local_reply_body(const std::string& llm_model, std::uint64_t created, std::uint64_t prompt_estimate) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("choices");
    w.begin_array();
    w.begin_object();
    w.key("finish_reason");
    w.string("stop");
    w.key("index");
    w.uint(0);
    w.key("message");
    write_answer(w);
    w.end_object();
    w.end_array();
    write_identity(w, llm_model, created, "chat.completion");
    write_usage(w, prompt_estimate);
    w.end_object();
    return out;
}

std::string local_reply_events(const std::string& llm_model, std::uint64_t created, std::uint64_t prompt_estimate,
                               bool with_usage) {
    std::string out;
    // Each event a chunk object whose choices hold what the complete answer's choice does, piece by piece.
    const auto event = [&](auto&& choices, bool usage) {
        out += "data: ";
        json::Writer w(out);
        w.begin_object();
        w.key("choices");
        w.begin_array();
        choices(w);
        w.end_array();
        write_identity(w, llm_model, created, "chat.completion.chunk");
        if (usage) write_usage(w, prompt_estimate);
        w.end_object();
        out += "\n\n";
    };
    const auto choice = [](json::Writer& w, bool delta_has_answer, std::string_view finish_reason) {
        w.begin_object();
        w.key("delta");
        if (delta_has_answer) write_answer(w);
        else {
            w.begin_object();
            w.end_object();
        }
        w.key("finish_reason");
        // An empty reason stands for "not finished yet" and is written as null, as the chunk
        // format expects until the last choice.
        if (finish_reason.empty()) w.null();
        else w.string(finish_reason);
        w.key("index");
        w.uint(0);
        w.end_object();
    };
    // The order matters to clients: the whole text with a null reason, then an empty delta with
    // "stop", then usage if asked for, and last the end marker, which is not JSON and so bypasses
    // the writer.
    event([&](json::Writer& w) { choice(w, true, ""); }, false);
    event([&](json::Writer& w) { choice(w, false, "stop"); }, false);
    if (with_usage) event([](json::Writer&) {}, true);
    out += "data: [DONE]\n\n";
    return out;
}

std::uint64_t prompt_estimate(const std::vector<ChatMessage>& messages) {
    std::uint64_t estimate = 0;
    // Rounding per message makes many short messages count for less: lengths 7 and 9 give 1 + 2 =
    // 3, while their sum of 16 would give 4. A message of under 4 bytes adds nothing.
    for (const auto& message : messages) estimate += text_length(message) / 4;
    return estimate;
}

std::string cached_route_body() {
    return R"({"error":{"code":"CACHE_NOT_IMPLEMENTED","message":"Caching is not yet implemented"}})";
}

std::string modified_model_name(std::string_view model) {
    // A name of 255 ASCII bytes followed by a three-byte character keeps 255 bytes, since the
    // character would not fit whole.
    return std::string(utf8_prefix(model, kCountedModelBytes));
}

}  // namespace vestibar

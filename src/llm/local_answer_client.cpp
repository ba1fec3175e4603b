/*
 * Builds one request from the client's chat request and sends it, then checks that what comes back
 * is a chat completion before handing it over. Both answer paths go through outgoing and turn
 * transport failures into text with failure. The whole-reply path parses the complete body, while
 * the streaming path reads pieces until first_event can judge them and then passes on the open
 * stream with the bytes already read.
 */
#include "llm/local_answer_client.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/sse.hpp"
#include "types/chat_json.hpp"

namespace vestibar {
namespace {

using Clock = std::chrono::steady_clock;

// A stream that has not finished its first event within this many bytes is not a chat-completion stream.
constexpr std::size_t kFirstEventLimit = 64 * 1024;

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// The error_code overload makes malformed JSON set `ec` instead of throwing, so a payload such as
// [DONE] simply yields false. An empty array still counts: {"choices":[]} is a chunk.
bool is_chat_chunk(std::string_view payload) {
    boost::system::error_code ec;
    const auto value = boost::json::parse(payload, ec);
    if (ec || !value.is_object()) return false;
    const auto* choices = value.as_object().if_contains("choices");
    return choices && choices->is_array();
}

}  // namespace

// Works on complete lines only, so a data line cut off between two network pieces is incomplete
// until its newline arrives. The caller passes the whole buffer again each time, so no state is
// kept between calls. For ": hi", a blank line and then a data line with a "choices" array, the
// first two are skipped and the third decides.
FirstEvent first_event(std::string_view received) {
    for (std::size_t end = received.find('\n'); end != std::string_view::npos; end = received.find('\n')) {
        std::string_view line = received.substr(0, end);
        received.remove_prefix(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Comments, "event:" and "id:" lines and the blank lines between events come before data.
        // An empty data line carries no event.
        const auto payload = sse_data(line);
        if (!payload || payload->empty()) continue;
        return is_chat_chunk(*payload) ? FirstEvent::chat_chunk : FirstEvent::other;
    }
    return FirstEvent::incomplete;
}

Expected<std::shared_ptr<upstream::Client>> local_model_http_client(const LlmConfig& config) {
    upstream::ClientSettings settings;
    settings.total_timeout = configured_seconds(config.timeout_secs);
    auto client = upstream::Client::create(settings);
    if (!client) return fail(Error::config(ConfigError::validation(client.error())));
    return std::move(*client);
}

Expected<LocalAnswerClient> LocalAnswerClient::create(LlmConfig config) {
    auto client = local_model_http_client(config);
    if (!client) return fail(std::move(client).error());
    return LocalAnswerClient(std::move(config), std::move(*client));
}

upstream::Request LocalAnswerClient::outgoing(const ChatRequest& request) const {
    RequestChanges changes;
    changes.model = &config_.model;
    changes.ask_for_usage = request.record.stream.value_or(false);
    return upstream::Request{config_.endpoint, write_chat_request(request, changes), {}};
}

// The timeout is tested before the stage, so running out of time reads the same whether it struck
// while sending or while reading.
AnswerFailure LocalAnswerClient::failure(const upstream::Failure& failure) const {
    if (failure.timed_out) return {fmt::format("no answer within {}s", config_.timeout_secs)};
    if (failure.stage == upstream::Failure::Stage::Send) return {"it did not answer: " + failure.text};
    return {"its reply broke off: " + failure.text};
}

boost::asio::awaitable<Result<upstream::Response, AnswerFailure>> LocalAnswerClient::answer(
    const ChatRequest& request) const {
    // Named first: g++ 12 destroys a prvalue argument of a coroutine call twice.
    auto sent = outgoing(request);
    auto reply = co_await client_->post(std::move(sent));
    if (!reply) co_return fail(failure(reply.error()));
    if (!is_success(reply->head.status)) co_return fail(AnswerFailure{"it answered " + reply->head.status_text()});
    // Parsed only as a check: the reply is returned with its body as received, not rewritten from
    // the parsed form.
    auto completion = read_chat_response(reply->body);
    if (!completion)
        co_return fail(AnswerFailure{"its reply is not a chat completion: " + completion.error().display()});
    co_return std::move(*reply);
}

boost::asio::awaitable<Result<AnswerStream, AnswerFailure>> LocalAnswerClient::answer_streaming(
    const ChatRequest& request, std::chrono::milliseconds stream_limit) const {
    // Taken before the request goes out, so the later limit also covers connecting and waiting.
    // With a 30s timeout, a 10s `stream_limit` and a first event after 25s, the stream may run
    // until 30s after this point.
    const auto started = Clock::now();
    auto sent = outgoing(request);
    auto stream = co_await client_->post_streaming(std::move(sent));
    if (!stream) co_return fail(failure(stream.error()));
    const auto& head = (*stream)->head();
    if (!is_success(head.status)) co_return fail(AnswerFailure{"it answered " + head.status_text()});
    // A missing content type is let through, since the first event is checked anyway. Matching the
    // prefix accepts parameters, as in "text/event-stream; charset=utf-8".
    if (head.content_type && !ascii_istarts_with(*head.content_type, "text/event-stream"))
        co_return fail(AnswerFailure{"it answered " + *head.content_type + ", not an event stream"});

    AnswerStream out;
    for (;;) {
        auto piece = co_await (*stream)->next();
        if (!piece) co_return fail(failure(piece.error()));
        if (piece->empty()) co_return fail(AnswerFailure{"its stream ended before its first event"});
        out.received.append(*piece);
        const auto first = first_event(out.received);
        if (first == FirstEvent::chat_chunk) break;
        // The size is tested only after the event, so a chunk completed by a large piece is still
        // accepted. While the event is incomplete, 65,536 bytes keep the loop reading and 65,537
        // end it.
        if (first == FirstEvent::other || out.received.size() > kFirstEventLimit)
            co_return fail(AnswerFailure{"its stream is not a chat-completion stream"});
    }
    // Never less than the first event was allowed: a shorter limit would cut the stream right after it.
    (*stream)->set_time_limit(started + std::max(stream_limit, client_->settings().total_timeout));
    out.body = std::move(*stream);
    co_return out;
}

}  // namespace vestibar

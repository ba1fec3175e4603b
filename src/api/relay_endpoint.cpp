#include "api/relay_endpoint.hpp"

#include "api/agent_route.hpp"
#include "api/chat_trace.hpp"
#include "api/relay_rules.hpp"
#include "api/request_rules.hpp"
#include "api/tapped_stream.hpp"
#include "api/upstream_failure.hpp"
#include "base/ascii.hpp"
#include "log/logging.hpp"
#include "stats/usage.hpp"

namespace vestibar {
namespace {

namespace asio = boost::asio;

// Usage is read only from the replies of POST: a GET of a stored response, or a stream resumed by GET,
// repeats usage that was counted when the response was made.
bool counts_usage(std::string_view method) { return method == "POST"; }

upstream::Request outgoing_request(const AppState& state, const RelayUpstream& upstream, Request& request,
                                   std::string target) {
    upstream::Request out;
    out.url = upstream.url;
    out.target = std::move(target);
    out.method = std::string(request.method);
    const auto content_type = request.field("content-type");
    out.content_type = content_type && is_safe_field_value(*content_type) ? std::string(*content_type) : "";
    out.headers = upstream_headers(request, state.config.server.forward_unknown_members);
    out.body = std::move(request.body);
    return out;
}

Answer failed(ChatTrace& trace, std::string_view path, const upstream::Failure& failure) {
    const Error error = upstream_error(failure);
    logging::server().error("Relayed request failed (path={}): {}", path, error.display());
    return timed(trace, error_reply(error));
}

// One relayed request on its way: what it is counted as, and when it went upstream.
struct RelayedCall {
    std::string model;
    std::string path;  // without the query, for the log
    bool with_usage;
    Clock::time_point sent;
    Clock::time_point head_at;
};

// The upstream's content type, when it can go into a head as it is.
std::string content_type_of(const upstream::Head& head) {
    auto type = head.content_type.value_or("");
    if (!is_safe_field_value(type)) type.clear();
    return type;
}

// A JSON reply is read whole, as the bypass reads it, for the usage at its end.
asio::awaitable<Answer> whole_reply(const AppState& state, const upstream::Client& client,
                                    upstream::BodyStream& body, const RelayedCall& call, ChatTrace& trace) {
    auto whole = co_await body.read_rest(client.settings().max_body_bytes);
    trace.upstream_call(call.sent, call.head_at, Clock::now(), whole.ok());
    if (!whole) co_return failed(trace, call.path, whole.error());
    const auto usage = call.with_usage ? usage_from_reply(*whole, UsageShapes::any) : ReplyUsage{};
    state.stats->update([&](Stats& s) { s.record_bypass(call.model); });
    trace.set_usage(usage.tokens);
    trace.count_tokens_in(*state.stats, TokenTotals::remote);
    const auto& head = body.head();
    Reply reply{head.status, content_type_of(head), std::move(*whole), head.relayed};
    co_return timed(trace, std::move(reply));
}

// Any other reply goes on as it arrives; an event stream through the tap when its usage counts.
StreamedReply streamed_reply(const AppState& state, const upstream::Client& client,
                             std::unique_ptr<upstream::BodyStream> body, RelayedCall call, ChatTrace trace) {
    trace.upstream_call(call.sent, call.head_at, call.head_at, false);
    state.stats->update([&](Stats& s) { s.record_bypass(call.model); });
    const auto& head = body->head();
    StreamedReply reply;
    reply.status = head.status;
    reply.content_type = content_type_of(head);
    reply.headers = head.relayed;
    trace.record().status = head.status;
    const auto now = Clock::now();
    reply.headers.emplace_back("server-timing", trace.server_timing(now));
    trace.head_sent(now);
    std::optional<SseTap> tap;
    if (call.with_usage && is_event_stream(reply.content_type)) {
        tap.emplace(UsageShapes::any);
        trace.count_tokens_in(*state.stats, TokenTotals::remote);
    }
    reply.body = std::make_unique<TappedStream>(std::move(body), std::move(tap), std::move(trace));
    reply.time_limit = client.settings().total_timeout;
    return reply;
}

}  // namespace

RelayEndpoint::RelayEndpoint(std::shared_ptr<const AppState> state, RelayUpstream upstream)
    : state_(std::move(state)),
      upstream_(std::move(upstream)),
      relayed_(&state_->metrics->endpoint(upstream_.prefix, RequestRoute::relay)),
      refusals_(&state_->metrics->endpoint(upstream_.prefix)) {}

std::optional<Reply> RelayEndpoint::refuse_head(const Request& request) const {
    if (relayed_target(request.target)) return std::nullopt;
    refusals_->count(400);
    return error_reply(unsafe_target_error());
}

asio::awaitable<Answer> RelayEndpoint::answer(Request request) const {
    const auto start = Clock::now();
    const AppState& state = *state_;
    auto target = relayed_target(request.target);
    if (!target) co_return *refuse_head(request);
    const std::string_view path = request.target.substr(0, request.target.find('?'));
    RelayedCall call{relayed_model(request.body, upstream_.prefix), std::string(path), counts_usage(request.method),
                     {}, {}};
    ChatTrace trace(state, start, request, upstream_.prefix, relayed_);
    trace.set_model(call.model);
    trace.record().route = RequestRoute::relay;
    state.request_count->increment();
    logging::server().info("Relayed request: method={}, path={}, model={}", request.method, call.path, call.model);

    // Under routing.classify-relayed the agents' own APIs may be answered locally; the body stays as it came
    // for the upstream otherwise.
    if (const auto api = routed_agent_api(state, request.method, path)) {
        auto local = co_await answer_agent_request(state, *api, request.body, trace);
        if (local) co_return std::move(*local);
    }

    auto outgoing = outgoing_request(state, upstream_, request, std::move(*target));
    const upstream::Client& client = *upstream_.client;
    call.sent = Clock::now();
    auto opened = co_await upstream_.client->post_streaming(std::move(outgoing));
    call.head_at = Clock::now();
    if (!opened) {
        trace.upstream_call(call.sent, std::nullopt, call.head_at, false);
        co_return failed(trace, call.path, opened.error());
    }
    std::unique_ptr<upstream::BodyStream> body = std::move(*opened);
    const auto content_type = content_type_of(body->head());
    if (!is_event_stream(content_type) && is_json_content_type(content_type))
        co_return co_await whole_reply(state, client, *body, call, trace);
    co_return streamed_reply(state, client, std::move(body), std::move(call), std::move(trace));
}

}  // namespace vestibar

/*
 * Builds the client's reply from an upstream or local one. A whole reply is moved across in one
 * step; a stream gets its head here, and its body then runs through a TappedStream that owns the
 * source, the tap and the trace.
 */
#include "api/relay.hpp"

#include "api/tapped_stream.hpp"

namespace vestibar {
namespace {

void add_request_id(HeaderList& headers, const upstream::Head& head, bool with_request_id) {
    if (with_request_id && head.request_id) headers.emplace_back("x-vestibar-request-id", *head.request_id);
}

}  // namespace

HeaderList event_stream_headers() { return {{"cache-control", "no-cache"}, {"x-accel-buffering", "no"}}; }

Reply event_stream_reply(std::string events) {
    Reply reply;
    reply.content_type = "text/event-stream";
    reply.body = std::move(events);
    reply.headers = event_stream_headers();
    return reply;
}

// The body and the relayed fields are moved out separately, which leaves the request id in the
// head to be read last.
Reply relayed(upstream::Response&& response, bool with_request_id) {
    Reply r = json_reply(response.head.status, std::move(response.body));
    r.headers = std::move(response.head.relayed);
    add_request_id(r.headers, response.head, with_request_id);
    return r;
}

StreamedReply relayed_stream(std::unique_ptr<upstream::BodyStream> body, SseTap tap, ChatTrace& trace,
                             std::chrono::milliseconds time_limit, bool with_request_id, std::string received) {
    const auto& head = body->head();
    StreamedReply reply;
    reply.status = head.status;
    reply.content_type = "text/event-stream";
    // Must be set before the trace is moved into the stream below.
    trace.record().status = head.status;
    reply.headers = event_stream_headers();
    for (const auto& field : head.relayed) reply.headers.push_back(field);
    add_request_id(reply.headers, head, with_request_id);
    // The same instant goes into the header and head_sent, so the own time the client sees is the
    // one kept for the record.
    const auto now = Clock::now();
    reply.headers.emplace_back("server-timing", trace.server_timing(now));
    trace.head_sent(now);
    // After this the caller's trace is moved from, and a finish() on it does nothing.
    reply.body = std::make_unique<TappedStream>(std::move(body), std::move(tap), std::move(trace), std::move(received));
    reply.time_limit = time_limit;
    return reply;
}

}  // namespace vestibar

// A reply from the upstream or the local model on its way to the client: its status and body as they
// came, with the header fields clients read from it; a stream through the SSE tap, piece by piece.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/chat_trace.hpp"
#include "http/reply.hpp"
#include "stats/sse_tap.hpp"
#include "types/chat.hpp"
#include "upstream/http_client.hpp"

namespace vestibar {

// The status and body, always as application/json, with the fields of Head::relayed and, when asked,
// the request id again as "x-vestibar-request-id".
Reply relayed(upstream::Response&& response, bool with_request_id);

// The fields every event stream to the client carries: no cache, no buffering by a proxy in between.
HeaderList event_stream_headers();
// Events composed here, whole, as one reply under those fields.
Reply event_stream_reply(std::string events);

// The stream under the event-stream headers, the relayed fields and Server-Timing (its head goes out
// now); the trace goes with it and is recorded when the relay ends. `received`: body bytes read already.
StreamedReply relayed_stream(std::unique_ptr<upstream::BodyStream> body, SseTap tap, ChatTrace& trace,
                             std::chrono::milliseconds time_limit, bool with_request_id, std::string received = {});

}  // namespace vestibar

// The local model's chat completion as a Messages API answer: a whole `message`, or the stream of its events
// (message_start, each block's content_block_start, deltas and content_block_stop, message_delta,
// message_stop).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "wire/answer_events.hpp"
#include "wire/answer_ids.hpp"

namespace vestibar {

// `reply`: the local model's whole chat completion as it came. `request`: the client's body (for its
// stop_sequences). The answer names `model`. Fails, with a reason for the log, when the reply is not a chat
// completion or a tool call's arguments are not a JSON object.
Result<std::string, std::string> messages_message(std::string_view reply, const boost::json::object& request,
                                                  std::string_view model, AnswerIds& ids);

std::unique_ptr<AnswerEvents> messages_events(const boost::json::object& request, std::string model, AnswerIds ids);

}  // namespace vestibar

// The local model's chat completion as a Responses API answer: a whole `response`, or the stream of its
// events (response.created, response.in_progress, each output item's added / part / delta / done events,
// response.completed with the whole response), each event with its `type` and a rising `sequence_number`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "wire/answer_events.hpp"
#include "wire/answer_ids.hpp"

namespace vestibar {

// As messages_message; the response repeats what the API repeats of the request (`instructions`, `tools`,
// `tool_choice`, `temperature`, `top_p`, `parallel_tool_calls`, `max_output_tokens`, `metadata`, ...).
Result<std::string, std::string> responses_response(std::string_view reply, const boost::json::object& request,
                                                    std::string_view model, AnswerIds& ids);

std::unique_ptr<AnswerEvents> responses_events(const boost::json::object& request, std::string model,
                                               AnswerIds ids);

}  // namespace vestibar

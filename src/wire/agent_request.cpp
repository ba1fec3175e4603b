// One parse of the body, then walks over its messages (Messages) or input items (Responses): one for what only
// the upstream can take, one for the last user turn. Every shape the walks do not know sends the request
// upstream, where the client gets the upstream's own answer to it.
#include "wire/agent_request.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/quote.hpp"
#include "base/utf8.hpp"
#include "json/syntax.hpp"
#include "json/writer.hpp"
#include "wire/answer_ids.hpp"
#include "wire/json_members.hpp"

namespace vestibar {
namespace {

namespace bj = boost::json;

// A word the client chose (a block type, a tool's name) as a reason shows it: as written when it is a plain
// name, else quoted and cut, since the reason goes to the log.
std::string shown(std::string_view word) {
    constexpr std::size_t kLongest = 64;
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    };
    if (!word.empty() && word.size() <= kLongest && std::all_of(word.begin(), word.end(), plain))
        return std::string(word);
    return debug_quote(utf8_prefix(word, kLongest));
}

// "a document block", "an input_file part", "an item_reference item".
std::string one(std::string_view word, std::string_view noun) {
    const std::string name = shown(word);
    const bool vowel = name.find_first_of("aeiouAEIOU") == 0;
    return (vowel ? "an " : "a ") + name + " " + std::string(noun);
}

// The first reason an element of `values` gives, or none.
template <typename Reason>
std::string first_reason(const bj::array& values, Reason reason) {
    for (const auto& value : values)
        if (auto found = reason(value); !found.empty()) return found;
    return {};
}

// "a probe: max_tokens 1" when the request asks for at most one token; agents send these to read the
// upstream's rate-limit headers. A whole number is shown as sent; another (0.5, -1e99) only by its bound, as
// its text need not survive a conversion to double and back.
std::string probe_reason(const bj::object& body, std::string_view key) {
    const auto* limit = body.if_contains(key);
    if (!limit || !limit->is_number()) return {};
    bj::error_code ec;
    const double tokens = limit->to_number<double>(ec);
    if (ec || tokens > 1) return {};
    const bool whole = limit->is_int64() || limit->is_uint64();
    return "a probe: " + std::string(key) + (whole ? " " + json::to_string(*limit) : " at most 1");
}

// The last user turn as the walks collect it: its texts in order, and the ids of the calls its tool results
// answer.
struct Turn {
    std::vector<std::string_view> texts;
    bool has_results = false;
    bool all_local = true;

    void result(std::string_view call_id) {
        has_results = true;
        all_local = all_local && is_local_tool_call_id(call_id);
    }
    TurnToolResults tool_results() const {
        if (!has_results) return TurnToolResults::none;
        return all_local ? TurnToolResults::local_calls : TurnToolResults::other_calls;
    }
    std::string text() const {
        std::string joined;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i > 0) joined += '\n';
            joined += texts[i];
        }
        return joined;
    }
};

std::string messages_content_reason(const bj::value* content);

// Images by URL or inline data reach the local model; one by file id is only in the upstream's store.
std::string messages_block_reason(const bj::value& block) {
    const auto type = type_of(block);
    if (type == "text" || type == "thinking" || type == "redacted_thinking" || type == "tool_use") return {};
    if (type == "image") {
        const auto* source = block.get_object().if_contains("source");
        const auto kind = source ? type_of(*source) : std::string_view();
        if (kind == "base64" || kind == "url") return {};
        return "an image block with " + (kind.empty() ? std::string("no source") : one(kind, "source"));
    }
    if (type == "tool_result") return messages_content_reason(block.get_object().if_contains("content"));
    return type.empty() ? "a block without a type" : one(type, "block");
}

// Content is text or a list of blocks; a tool result may have none.
std::string messages_content_reason(const bj::value* content) {
    if (!content || content->is_string()) return {};
    const auto* blocks = content->if_array();
    if (!blocks) return "content that is neither text nor a list of blocks";
    return first_reason(*blocks, messages_block_reason);
}

std::string messages_parts_reason(const bj::object& body) {
    if (const auto* system = body.if_contains("system"))
        if (auto reason = messages_content_reason(system); !reason.empty()) return reason;
    const auto* messages = array_member(body, "messages");
    if (!messages) return "it has no list of messages";
    return first_reason(*messages, [](const bj::value& message) -> std::string {
        const auto* fields = message.if_object();
        if (!fields) return "a message that is not an object";
        return messages_content_reason(fields->if_contains("content"));
    });
}

// The tools the translation passes on: those without a type of their own (web search, code execution, the
// editor and bash tools have one), described by an input schema.
bool is_custom_tool(const bj::value& tool) {
    const auto* fields = tool.if_object();
    if (!fields || !fields->contains("input_schema")) return false;
    const auto* type = fields->if_contains("type");
    return !type || type->is_null() || type_of(tool) == "custom";
}

const bj::value* tool_named(const bj::array* tools, std::string_view name) {
    if (!tools) return nullptr;
    const auto tool = std::find_if(tools->begin(), tools->end(), [&](const bj::value& tool) {
        const auto* fields = tool.if_object();
        return fields && text_member(*fields, "name") == name;
    });
    return tool == tools->end() ? nullptr : tool;
}

std::string messages_choice_reason(const bj::object& body) {
    const auto* choice = body.if_contains("tool_choice");
    const auto type = choice ? type_of(*choice) : std::string_view();
    const auto* tools = array_member(body, "tools");
    if (type == "tool") {
        const auto name = text_member(choice->get_object(), "name");
        const auto* tool = tool_named(tools, name);
        if (!tool) return "tool_choice names " + shown(name) + ", a tool not offered";
        if (!is_custom_tool(*tool)) return "tool_choice forces the hosted tool " + shown(name);
    }
    if (type == "any" && !(tools && std::any_of(tools->begin(), tools->end(), is_custom_tool)))
        return "tool_choice any without a custom tool offered";
    return {};
}

std::string messages_upstream_only(const bj::object& body) {
    if (auto reason = probe_reason(body, "max_tokens"); !reason.empty()) return reason;
    if (auto reason = messages_choice_reason(body); !reason.empty()) return reason;
    return messages_parts_reason(body);
}

Turn messages_turn(const bj::object& body) {
    Turn turn;
    const auto* messages = array_member(body, "messages");
    if (!messages) return turn;
    const auto last_user = std::find_if(messages->rbegin(), messages->rend(), [](const bj::value& message) {
        const auto* fields = message.if_object();
        return fields && text_member(*fields, "role") == "user";
    });
    if (last_user == messages->rend()) return turn;
    const auto* content = last_user->get_object().if_contains("content");
    if (const auto* text = content ? content->if_string() : nullptr) {
        turn.texts.emplace_back(text->data(), text->size());
        return turn;
    }
    const auto* blocks = content ? content->if_array() : nullptr;
    if (!blocks) return turn;
    for (const auto& block : *blocks) {
        const auto type = type_of(block);
        if (type == "text") turn.texts.push_back(text_member(block.get_object(), "text"));
        else if (type == "tool_result") turn.result(text_member(block.get_object(), "tool_use_id"));
    }
    return turn;
}

// A message, whether or not it says its type ("easy" input messages need not).
bool is_message(const bj::object& item) {
    const auto type = text_member(item, "type");
    return type == "message" || (type.empty() && item.contains("role"));
}

bool is_tool_output(std::string_view type) {
    return type == "function_call_output" || type == "custom_tool_call_output";
}

// After the last item the model produced comes the user's turn. Hosted tools' calls are "*_call" items.
bool produced_by_model(const bj::value& value) {
    const auto* item = value.if_object();
    if (!item) return false;
    if (is_message(*item)) return text_member(*item, "role") == "assistant";
    const auto type = text_member(*item, "type");
    return type == "reasoning" || type.ends_with("_call") || type == "mcp_list_tools" ||
           type == "mcp_approval_request";
}

// An image reaches the local model by its URL (inline data included); one by file id is in the upstream's store.
std::string responses_part_reason(const bj::value& part) {
    const auto type = type_of(part);
    if (type == "input_text" || type == "output_text" || type == "refusal") return {};
    if (type == "input_image") {
        if (!text_member(part.get_object(), "image_url").empty()) return {};
        return part.get_object().contains("file_id") ? "an input_image part with only a file_id"
                                                     : "an input_image part without an image_url";
    }
    return type.empty() ? "a part without a type" : one(type, "part");
}

// A message's content or a tool output: text or a list of parts.
std::string responses_content_reason(const bj::value* content) {
    if (content && content->is_string()) return {};
    const auto* parts = content ? content->if_array() : nullptr;
    if (!parts) return "content that is neither text nor a list of parts";
    return first_reason(*parts, responses_part_reason);
}

std::string responses_item_reason(const bj::value& value) {
    const auto* item = value.if_object();
    if (!item) return "an input item that is not an object";
    if (is_message(*item)) return responses_content_reason(item->if_contains("content"));
    const auto type = text_member(*item, "type");
    if (is_tool_output(type)) return responses_content_reason(item->if_contains("output"));
    if (type == "function_call" || type == "custom_tool_call" || type == "reasoning") return {};
    return type.empty() ? "an input item without a type" : one(type, "item");
}

std::string responses_parts_reason(const bj::object& body) {
    const auto* input = body.if_contains("input");
    if (!input || input->is_string()) return {};
    const auto* items = input->if_array();
    if (!items) return "input that is neither text nor a list of items";
    return first_reason(*items, responses_item_reason);
}

// Whether `tools` holds one of the type, by that name when one is given.
bool offers(const bj::array* tools, std::string_view type, std::optional<std::string_view> name = std::nullopt) {
    if (!tools) return false;
    return std::any_of(tools->begin(), tools->end(), [&](const bj::value& tool) {
        return type_of(tool) == type && (!name || text_member(tool.get_object(), "name") == *name);
    });
}

bool offers_function_or_custom(const bj::array* tools) { return offers(tools, "function") || offers(tools, "custom"); }

std::string responses_choice_reason(const bj::object& body) {
    const auto* choice = body.if_contains("tool_choice");
    if (!choice) return {};
    const auto* tools = array_member(body, "tools");
    if (const auto* option = choice->if_string()) {
        if (*option == "required" && !offers_function_or_custom(tools))
            return "tool_choice required without a function or custom tool offered";
        return {};
    }
    const auto* fields = choice->if_object();
    if (!fields) return {};
    const auto type = text_member(*fields, "type");
    if (type == "function" || type == "custom") {
        const auto name = text_member(*fields, "name");
        if (!offers(tools, type, name)) return "tool_choice names " + shown(name) + ", a tool not offered";
        return {};
    }
    if (type == "allowed_tools") {
        if (text_member(*fields, "mode") == "required" && !offers_function_or_custom(array_member(*fields, "tools")))
            return "tool_choice required without a function or custom tool allowed";
        return {};
    }
    return "tool_choice forces the hosted tool " + (type.empty() ? std::string("of no type") : shown(type));
}

bool present(const bj::object& body, std::string_view key) {
    const auto* member = body.if_contains(key);
    return member && !member->is_null();
}

std::string responses_upstream_only(const bj::object& body) {
    if (auto reason = probe_reason(body, "max_output_tokens"); !reason.empty()) return reason;
    if (auto reason = responses_choice_reason(body); !reason.empty()) return reason;
    if (auto reason = responses_parts_reason(body); !reason.empty()) return reason;
    // The history lives in the upstream's store, which the local model has no part of.
    if (present(body, "previous_response_id") || present(body, "conversation")) return "it continues a stored response";
    if (present(body, "prompt")) return "it uses a stored prompt";
    const auto* background = body.if_contains("background");
    if (background && background->is_bool() && background->get_bool()) return "a background response";
    if (!present(body, "input")) return "it has no input";
    return {};
}

Turn responses_turn(const bj::object& body) {
    Turn turn;
    const auto* input = body.if_contains("input");
    if (const auto* text = input ? input->if_string() : nullptr) {
        turn.texts.emplace_back(text->data(), text->size());
        return turn;
    }
    const auto* items = input ? input->if_array() : nullptr;
    if (!items) return turn;
    const auto last_produced = std::find_if(items->rbegin(), items->rend(), produced_by_model).base();
    for (auto it = last_produced; it != items->end(); ++it) {
        const auto* item = it->if_object();
        if (!item) continue;
        if (is_tool_output(text_member(*item, "type"))) {
            turn.result(text_member(*item, "call_id"));
            continue;
        }
        if (!is_message(*item) || text_member(*item, "role") != "user") continue;
        const auto* content = item->if_contains("content");
        if (const auto* text = content ? content->if_string() : nullptr)
            turn.texts.emplace_back(text->data(), text->size());
        const auto* parts = content ? content->if_array() : nullptr;
        if (!parts) continue;
        for (const auto& part : *parts)
            if (type_of(part) == "input_text") turn.texts.push_back(text_member(part.get_object(), "text"));
    }
    return turn;
}

// Numbers beyond a double's range are read as infinities, which no JSON can carry on to the local model: such a
// body is left to the upstream, as one that does not parse is.
bool finite_numbers(const bj::value& value) {
    if (const auto* number = value.if_double()) return std::isfinite(*number);
    if (const auto* array = value.if_array()) return std::all_of(array->begin(), array->end(), finite_numbers);
    if (const auto* object = value.if_object())
        return std::all_of(object->begin(), object->end(),
                           [](const bj::key_value_pair& member) { return finite_numbers(member.value()); });
    return true;
}

}  // namespace

std::optional<AgentRequest> read_agent_request(AgentApi api, std::string_view body) {
    bj::parse_options options;
    options.max_depth = json::kMaxNesting;
    bj::error_code ec;
    bj::value parsed = bj::parse(bj::string_view(body.data(), body.size()), ec, {}, options);
    auto* object = ec ? nullptr : parsed.if_object();
    const auto* model = object ? object->if_contains("model") : nullptr;
    if (!model || !model->is_string() || !finite_numbers(parsed)) return std::nullopt;

    AgentRequest request;
    request.api = api;
    request.model = std::string(model->get_string());
    const auto* stream = object->if_contains("stream");
    request.stream = stream && stream->is_bool() && stream->get_bool();
    const bool messages = api == AgentApi::messages;
    request.upstream_only = messages ? messages_upstream_only(*object) : responses_upstream_only(*object);
    const Turn turn = messages ? messages_turn(*object) : responses_turn(*object);
    request.tool_results = turn.tool_results();
    request.turn_text = turn.text();
    request.body = std::move(*object);
    return request;
}

}  // namespace vestibar

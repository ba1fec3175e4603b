#include <string>
#include <variant>

#include "api/request_rules.hpp"
#include "fuzz_targets.hpp"
#include "types/chat_json.hpp"

// A request body on the bypass, checked without its records being built, against the same body read whole
// to take changes: the same refusal, in the same words, for one that does not read; for one that does, the
// same model, stream, stream options and number of messages, a record that holds nothing else (nothing else
// was built, and the whole reading did not stand in), and the same bytes upstream, usage asked for or not.
int vestibar::fuzz::bypass_request(const std::uint8_t* data, std::size_t size) {
    const auto body = as_text(data, size);
    const auto whole = decode_chat_body(std::string(body), ClientBody::changeable);
    const auto bypass = decode_chat_body(std::string(body), ClientBody::unchanged);
    require(whole.index() == bypass.index(), "the bypass accepts exactly what the whole reading accepts");
    if (const auto* refused = std::get_if<Reply>(&whole)) {
        const auto& also = std::get<Reply>(bypass);
        require(also.status == refused->status && also.body == refused->body, "the bypass refuses in the same words");
        return 0;
    }
    const auto& read = std::get<ChatRequest>(whole);
    const auto& checked = std::get<ChatRequest>(bypass);
    ChatCompletionRequest outline;
    outline.model = read.record.model;
    outline.stream = read.record.stream;
    if (const auto& options = read.record.stream_options) outline.stream_options = StreamOptions{options->include_usage, {}};
    require(checked.record == outline, "the bypass's record holds its model, stream and stream options alone");
    require(checked.message_count == read.record.messages.size() && read.message_count == checked.message_count,
            "the bypass counts the messages");
    require(write_chat_request(checked, RequestChanges{}) == body, "the bypass sends the body byte for byte");
    RequestChanges usage;
    usage.ask_for_usage = true;
    require(write_chat_request(checked, usage) == write_chat_request(read, usage),
            "a bypassed stream asks for usage as a request read whole does");
    return 0;
}

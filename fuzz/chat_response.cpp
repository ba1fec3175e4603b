#include "fuzz_targets.hpp"
#include "intent/classification_reply.hpp"
#include "types/chat_json.hpp"

// The local model's reply as it arrives over HTTP, then its text cut into a classification.
int vestibar::fuzz::chat_response(const std::uint8_t* data, std::size_t size) {
    const auto read = read_chat_response(as_text(data, size));
    if (!read.ok()) return read.error().display().empty();
    const auto classification = parse_classification_response(classification_reply_text(read.value()));
    return classification.ok() ? 0 : classification.error().empty();
}

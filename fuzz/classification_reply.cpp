#include "fuzz_targets.hpp"
#include "intent/classification_reply.hpp"

// The model's free text, straight into the cutting and reading of the classification.
int vestibar::fuzz::classification_reply(const std::uint8_t* data, std::size_t size) {
    const auto classification = parse_classification_response(as_text(data, size));
    if (!classification.ok()) require(!classification.error().empty(), "a refusal says why");
    return 0;
}

#include "types/chat.hpp"

namespace vestibar {

std::string_view to_string(MessageRole role) {
    switch (role) {
        case MessageRole::system: return "system";
        case MessageRole::user: return "user";
        case MessageRole::assistant: return "assistant";
        case MessageRole::tool: return "tool";
        case MessageRole::developer: return "developer";
    }
    return "user";
}

std::string MessageContent::text_content() const {
    if (is_text()) return text();
    std::string out;
    bool first = true;
    for (const auto& part : parts()) {
        if (const auto* t = std::get_if<TextPart>(&part)) {
            if (!first) out += '\n';
            out += t->text;
            first = false;
        }
    }
    return out;
}

bool MessageContent::contains(std::string_view needle) const {
    if (is_text()) return text().find(needle) != std::string::npos;
    return text_content().find(needle) != std::string::npos;
}

}  // namespace vestibar

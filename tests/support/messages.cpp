/*
 * Builds a chat message from a role and optional content, leaving the other members at their
 * defaults.
 */
#include "support/messages.hpp"

namespace vestibar::test {

ChatMessage message(MessageRole role, std::optional<MessageContent> content) {
    ChatMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
}

}  // namespace vestibar::test

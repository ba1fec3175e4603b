// Chat messages built in one line, for tests that hand conversations to the classifiers and stages.
#pragma once

#include <optional>
#include <string>

#include "types/chat.hpp"

namespace vestibar::test {

ChatMessage message(MessageRole role, std::optional<MessageContent> content);
inline ChatMessage user(MessageContent content) { return message(MessageRole::user, std::move(content)); }
inline ChatMessage assistant(MessageContent content) { return message(MessageRole::assistant, std::move(content)); }
inline ChatMessage system(MessageContent content) { return message(MessageRole::system, std::move(content)); }
// An image part with a remote URL.
inline ContentPart image(std::string url = "https://example.com/shot.png") { return ImagePart{{std::move(url), {}}}; }

}  // namespace vestibar::test

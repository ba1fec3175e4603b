// Finding the message a request is classified by, and its text as the keyword matchers see it.
#pragma once

#include <string>
#include <vector>

#include "types/chat.hpp"

namespace vestibar {

// The last message with role "user", or null when the conversation has none.
const ChatMessage* find_last_user_message(const std::vector<ChatMessage>& messages);

// True for absent content, the empty text and an empty part list. A list holding only images is not empty.
bool has_empty_content(const ChatMessage& message);

// Each text part lower-cased (full Unicode mapping) and joined by a line feed; images contribute nothing.
// Equal to the plain text of the lower-cased content, so keyword tests on it match `contains` there.
std::string lowered_text_content(const MessageContent& content);

}  // namespace vestibar

#include "llm/local_answer_client.hpp"

#include <gtest/gtest.h>

namespace vestibar {
namespace {

// A stream is taken for a chat-completion stream by its first data line alone.
TEST(FirstEvent, IsJudgedByTheFirstDataLine) {
    const std::string chunk =
        R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"a"}}]})";
    const struct {
        std::string received;
        FirstEvent expected;
    } cases[] = {
        {"", FirstEvent::incomplete},
        {"data: " + chunk, FirstEvent::incomplete},  // the line has not ended
        {": keep-alive\n\nevent: message\n", FirstEvent::incomplete},
        {"data: " + chunk + "\n", FirstEvent::chat_chunk},
        {"data:" + chunk + "\r\n\r\n", FirstEvent::chat_chunk},
        {": ping\r\n\r\nid: 1\nevent: delta\ndata: " + chunk + "\n\n", FirstEvent::chat_chunk},
        {"data: {\"choices\":[]}\n", FirstEvent::chat_chunk},
        {"data: [DONE]\n", FirstEvent::other},
        {"data: {\"error\":{\"message\":\"model not loaded\"}}\n", FirstEvent::other},
        {"data: {\"choices\":null}\n", FirstEvent::other},
        {"data: not json\n", FirstEvent::other},
        {"data: [1,2]\n", FirstEvent::other},
        {"{\"id\":\"c\",\"choices\":[]}\n", FirstEvent::incomplete},  // a JSON body is no event
    };
    for (const auto& c : cases) EXPECT_EQ(first_event(c.received), c.expected) << c.received;
}

}  // namespace
}  // namespace vestibar

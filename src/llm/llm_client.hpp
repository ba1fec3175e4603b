// The classifier's client of the local inference server: one non-streaming chat completion per call,
// every failure turned into an Error and logged, no retry. (Answers for the local route: local_answer_client.)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "types/chat.hpp"

namespace vestibar {

namespace upstream {
class Client;
}

class LlmClient {
public:
    static Expected<LlmClient> create(LlmConfig config);

    // POSTs the request to `endpoint` as written; a system prompt becomes the first message.
    boost::asio::awaitable<Expected<ChatCompletionResponse>> chat_completion(
        std::vector<ChatMessage> messages, std::optional<std::vector<Tool>> tools,
        std::optional<std::string> system_prompt) const;

    const LlmConfig& config() const { return config_; }

private:
    LlmClient(LlmConfig config, std::shared_ptr<upstream::Client> client);
    LlmConfig config_;
    std::shared_ptr<upstream::Client> client_;
};

}  // namespace vestibar

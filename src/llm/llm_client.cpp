/*
 * Builds a chat request from the configured model and sampling settings, posts it, and sorts the
 * outcome into a parsed response or one of three kinds of Error: timeout, http or llm.
 * Construction goes through create, so a failure to build the HTTP client surfaces there and not
 * at the first call. Each call assembles its own request and shares only the configuration and the
 * client.
 */
#include "llm/llm_client.hpp"

#include "llm/local_answer_client.hpp"
#include "log/logging.hpp"
#include "types/chat_json.hpp"
#include "upstream/http_client.hpp"

namespace vestibar {

LlmClient::LlmClient(LlmConfig config, std::shared_ptr<upstream::Client> client)
    : config_(std::move(config)), client_(std::move(client)) {}

// The HTTP client is built from config first, because config is moved into the object afterwards.
Expected<LlmClient> LlmClient::create(LlmConfig config) {
    auto client = local_model_http_client(config);
    if (!client) return fail(std::move(client).error());
    return LlmClient(std::move(config), std::move(*client));
}

// The arguments are taken by value, so they live in the coroutine frame across the suspension. The
// object itself is not copied: config_ is read again after the await, so this LlmClient must
// outlive the awaitable.
boost::asio::awaitable<Expected<ChatCompletionResponse>> LlmClient::chat_completion(
    std::vector<ChatMessage> messages, std::optional<std::vector<Tool>> tools,
    std::optional<std::string> system_prompt) const {
    ChatCompletionRequest request;
    request.model = config_.model;
    if (system_prompt) {
        ChatMessage system;
        system.role = MessageRole::system;
        system.content = MessageContent(std::move(*system_prompt));
        request.messages.push_back(std::move(system));
    }
    for (auto& m : messages) request.messages.push_back(std::move(m));
    request.temperature = config_.temperature;
    request.top_p = config_.top_p;
    // The reply is parsed below as one complete JSON body, which a streamed answer would not be.
    request.stream = false;
    request.tools = std::move(tools);

    // Named first: g++ 12 destroys a prvalue argument of a coroutine call twice.
    upstream::Request outgoing{config_.endpoint, write_chat_request(request), {}};
    auto reply = co_await client_->post(std::move(outgoing));
    if (!reply) {
        const auto& failure = reply.error();
        // Tested before the stage, so a timeout while sending is reported as a timeout and not as
        // an http error.
        if (failure.timed_out) {
            logging::llm().error("LLM request timeout after {}s", config_.timeout_secs);
            co_return fail(Error::timeout(fmt::format("LLM request timed out after {}s", config_.timeout_secs)));
        }
        if (failure.stage == upstream::Failure::Stage::Send) {
            logging::llm().error("LLM request error: {}", failure.text);
            co_return fail(Error::http(failure.text));
        }
        // Failures past the send stage share their message prefix with a body that does not parse,
        // further down.
        co_return fail(Error::llm("Failed to parse LLM response: " + failure.text));
    }

    const auto& head = reply->head;
    // An error status arrives as a successful reply, so it has to be caught here: 200 to 299 go on
    // to parsing, while 302 or 404 fail with the body quoted in the error.
    if (head.status < 200 || head.status > 299) {
        logging::llm().error("LLM request failed: {} - {}", head.status_text(), reply->body);
        co_return fail(Error::llm(fmt::format("Request failed with status {}: {}", head.status_text(), reply->body)));
    }
    auto response = read_chat_response(reply->body);
    if (!response) co_return fail(Error::llm("Failed to parse LLM response: " + response.error().display()));
    co_return std::move(*response);
}

}  // namespace vestibar

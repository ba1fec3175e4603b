#include "api/request_rules.hpp"
#include "fuzz_targets.hpp"
#include "types/chat_json.hpp"

// A request body as the front end decodes it; one that reads must survive writing and reading again
// unchanged, and write the same bytes twice.
int vestibar::fuzz::chat_request(const std::uint8_t* data, std::size_t size) {
    const auto decoded = decode_chat_body(as_text(data, size));
    const auto* request = std::get_if<ChatCompletionRequest>(&decoded);
    if (!request) return 0;
    const std::string written = write_chat_request(*request);
    const auto again = read_chat_request(written);
    require(again.ok() && again.value() == *request, "a written request reads back as itself");
    require(write_chat_request(again.value()) == written, "writing a request again gives the same bytes");
    return 0;
}

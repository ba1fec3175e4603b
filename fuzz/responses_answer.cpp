#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "fuzz_targets.hpp"
#include "types/chat_json.hpp"
#include "wire/responses_answer.hpp"
#include "wire/responses_request.hpp"

namespace {

namespace bj = boost::json;

const bj::object& request() {
    static const bj::object request = bj::parse(R"({"model":"m","input":"hi","instructions":"x",
        "tools":[{"type":"custom","name":"apply_patch"},{"type":"function","name":"ls"}]})").as_object();
    return request;
}

struct Outcome {
    std::string out;
    bool ok = true;
    bool operator==(const Outcome&) const = default;
};

Outcome translate(const std::vector<std::string_view>& pieces) {
    auto events = vestibar::responses_events(request(), "m", vestibar::AnswerIds(1, 2));
    Outcome outcome;
    for (const std::string_view piece : pieces) {
        outcome.ok = events->feed(piece, outcome.out).ok();
        if (!outcome.ok) break;
    }
    if (outcome.ok) outcome.ok = events->finish(outcome.out).ok();
    if (!outcome.ok) events->fail("the local model failed", outcome.out);
    return outcome;
}

// Every event is "event: TYPE", then "data: " and one JSON object, then a blank line.
bool well_formed(std::string_view sse) {
    while (!sse.empty()) {
        const std::size_t end = sse.find("\n\n");
        const std::size_t line = sse.find('\n');
        if (end == std::string_view::npos || !sse.starts_with("event: ")) return false;
        const std::string_view data = sse.substr(line + 1, end - line - 1);
        if (!data.starts_with("data: ")) return false;
        boost::system::error_code ec;
        const bj::value event = bj::parse(data.substr(6), ec);
        if (ec || !event.is_object()) return false;
        sse.remove_prefix(end + 2);
    }
    return true;
}

}  // namespace

// The first byte picks where the stream is split; the rest is the local model's stream, and is also read as its
// whole reply and as a client's Responses request. Wherever the stream is split, it is translated as it is in
// one piece; every event and every whole answer is JSON; a request translated reads back as a chat completion.
int vestibar::fuzz::responses_answer(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text = as_text(data + 1, size - 1);
    const std::size_t at = text.size() * data[0] / 255;
    const Outcome whole = translate({text});
    require(translate({text.substr(0, at), text.substr(at)}) == whole, "a split stream translates as the whole one");
    require(well_formed(whole.out), "every event carries one JSON object");

    AnswerIds ids(1, 2);
    if (const auto response = responses_response(text, request(), "m", ids)) {
        boost::system::error_code ec;
        require(bj::parse(*response, ec).is_object() && !ec, "a whole answer is a JSON object");
    }
    boost::system::error_code ec;
    const bj::value body = bj::parse(text, ec);
    if (ec || !body.is_object()) return 0;
    if (const auto chat = chat_request_from_responses(body.as_object()))
        require(read_chat_request(write_chat_request(*chat)).ok(), "the chat request reads back");
    return 0;
}

#include <boost/json/parse.hpp>

#include "fuzz_targets.hpp"
#include "types/chat_json.hpp"
#include "wire/messages_answer.hpp"
#include "wire/messages_request.hpp"

namespace {

struct Translated {
    std::string out;
    bool ok = true;
};

Translated stream_events(const boost::json::object& request, std::string_view first, std::string_view second) {
    auto events = vestibar::messages_events(request, "m", vestibar::AnswerIds(1, 2));
    Translated t;
    t.ok = events->feed(first, t.out).ok() && events->feed(second, t.out).ok() && events->finish(t.out).ok();
    return t;
}

// Each event the client reads is `event: T` and one line of JSON data.
bool well_formed(std::string_view out) {
    for (std::size_t end; (end = out.find("\n\n")) != std::string_view::npos; out.remove_prefix(end + 2)) {
        const std::string_view event = out.substr(0, end);
        const std::size_t line = event.find("\ndata: ");
        boost::json::error_code ec;
        if (!event.starts_with("event: ") || line == std::string_view::npos) return false;
        if (!boost::json::parse(event.substr(line + 7), ec).is_object() || ec) return false;
    }
    return out.empty();
}

}  // namespace

// The first byte picks where the rest is cut in two. As a local model's stream, the two pieces give the
// events the whole does, well formed; as a whole reply, a message or a reason; as a Messages request, a
// chat request that the chat reader takes.
int vestibar::fuzz::messages_answer(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text = as_text(data + 1, size - 1);
    const std::size_t cut = text.size() * data[0] / 255;
    const auto request = boost::json::parse(R"({"model":"c","stop_sequences":["END"],"messages":[]})").as_object();

    const Translated whole = stream_events(request, text, {});
    const Translated split = stream_events(request, text.substr(0, cut), text.substr(cut));
    require(whole.ok == split.ok && whole.out == split.out, "a split stream translates as the whole stream");
    require(well_formed(whole.out), "the events are well formed");

    AnswerIds ids(1, 2);
    const auto message = messages_message(text, request, "m", ids);
    boost::json::error_code message_ec;
    if (message.ok())
        require(boost::json::parse(*message, message_ec).is_object() && !message_ec, "a message is a JSON object");

    boost::json::error_code ec;
    const auto body = boost::json::parse(text, ec);
    if (ec || !body.is_object()) return 0;
    const auto chat = chat_request_from_messages(body.get_object());
    if (chat.ok()) require(read_chat_request(write_chat_request(*chat)).ok(), "the chat request reads back");
    return 0;
}

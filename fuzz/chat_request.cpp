#include <string>

#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "api/request_rules.hpp"
#include "fuzz_targets.hpp"
#include "types/chat_json.hpp"
#include "json/event_reader.hpp"
#include "json/syntax.hpp"

namespace {

namespace bj = boost::json;

// Whether `written` holds all that `sent` held, as the records write a request: each member that is not
// null with an equal value (numbers at 32-bit precision, as "temperature" is held; the order of members
// aside), a null member kept or left out, and nothing added but a null member (the content of an
// assistant turn that only calls tools).
bool keeps_everything(const bj::value& sent, const bj::value& written) {
    if (sent.is_number() && written.is_number())
        return static_cast<float>(sent.to_number<double>()) == static_cast<float>(written.to_number<double>());
    if (sent.kind() != written.kind()) return false;
    if (const auto* in = sent.if_object()) {
        const auto& out = written.get_object();
        for (const auto& member : *in) {
            const auto* kept = out.if_contains(member.key());
            if (kept ? !keeps_everything(member.value(), *kept) : !member.value().is_null()) return false;
        }
        for (const auto& member : out)
            if (!in->contains(member.key()) && !member.value().is_null()) return false;
        return true;
    }
    if (const auto* in = sent.if_array()) {
        const auto& out = written.get_array();
        if (in->size() != out.size()) return false;
        for (std::size_t i = 0; i < in->size(); ++i)
            if (!keeps_everything((*in)[i], out[i])) return false;
        return true;
    }
    return sent == written;
}

// A generic tree of the text, its numbers converted exactly (Boost's own conversion can be off, and
// turns 0e400 into NaN).
struct TreeBuilder {
    bj::value_stack stack;
    std::string key_part, string_part;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_object_begin(bj::error_code&) { return true; }
    bool on_object_end(std::size_t n, bj::error_code&) { return stack.push_object(n), true; }
    bool on_array_begin(bj::error_code&) { return true; }
    bool on_array_end(std::size_t n, bj::error_code&) { return stack.push_array(n), true; }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return key_part.append(s), true; }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        stack.push_key(key_part.append(s));
        key_part.clear();
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return string_part.append(s), true; }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        stack.push_string(string_part.append(s));
        string_part.clear();
        return true;
    }
    bool on_number_part(bj::string_view, bj::error_code&) { return true; }
    bool on_int64(std::int64_t v, bj::string_view, bj::error_code&) { return stack.push_int64(v), true; }
    bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code&) { return stack.push_uint64(v), true; }
    bool on_double(double, bj::string_view text, bj::error_code&) {
        stack.push_double(vestibar::json::number_value(std::string_view(text.data(), text.size())).value_or(0));
        return true;
    }
    bool on_bool(bool b, bj::error_code&) { return stack.push_bool(b), true; }
    bool on_null(bj::error_code&) { return stack.push_null(), true; }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bj::value parsed(std::string_view text) {
    TreeBuilder builder;
    builder.stack.reset();
    bj::error_code ec;
    const std::size_t read = vestibar::json::read_events(text, builder, ec);
    vestibar::fuzz::require(!ec && read == text.size(), "a request that reads is JSON, and so is what is written of it");
    return builder.stack.release();
}

}  // namespace

// A request body as the front end decodes it. On the bypass it reaches the writer unchanged, and a stream
// asking for usage differs only by that (the client's own choice on usage kept). Written from its records,
// it must survive writing and reading again unchanged, write the same bytes twice, and lose nothing the
// client sent on the way.
int vestibar::fuzz::chat_request(const std::uint8_t* data, std::size_t size) {
    const auto body = as_text(data, size);
    const auto decoded = decode_chat_body(std::string(body));
    const auto* sent = std::get_if<ChatRequest>(&decoded);
    if (!sent) return 0;
    require(write_chat_request(*sent, RequestChanges{}) == body, "a request on the bypass goes on byte for byte");
    RequestChanges usage;
    usage.ask_for_usage = true;
    const auto asked = read_chat_request(write_chat_request(*sent, usage));
    require(asked.ok() && asked.value().stream_options, "a stream that asks for usage reads, with stream options");
    const auto bypassed = read_client_request(std::string(body), ClientBody::unchanged);
    require(bypassed.ok() && write_chat_request(bypassed.value(), RequestChanges{}) == body &&
                write_chat_request(bypassed.value(), usage) == write_chat_request(*sent, usage),
            "a bypassed body goes on as one read to take changes does");
    auto expected = sent->record;
    auto& options = expected.stream_options ? *expected.stream_options : expected.stream_options.emplace();
    if (!options.include_usage) options.include_usage = true;
    require(asked.value() == expected, "asking for usage changes nothing else");

    const auto* request = &sent->record;
    const std::string written = write_chat_request(*request);
    const auto again = read_chat_request(written);
    require(again.ok() && again.value() == *request, "a written request reads back as itself");
    require(write_chat_request(again.value()) == written, "writing a request again gives the same bytes");
    require(keeps_everything(parsed(body), parsed(written)), "every member the client sent is written on");
    return 0;
}

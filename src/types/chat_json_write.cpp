// Writing a request straight into one string, in one pass, with its size estimated up front.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "types/chat_json.hpp"
#include "json/syntax.hpp"
#include "json/writer.hpp"

namespace vestibar {
namespace {

using json::append_escaped;

// Room for the text plus a little for escapes and punctuation; a bad guess only costs a regrowth.
std::size_t estimate_size(const ChatCompletionRequest& r) {
    // The flat 256 has to cover the fixed keys and the small members not measured below. Unknown
    // members are copied as they stand, without escaping, so their plain size is enough.
    std::size_t n = 256 + r.model.size() + r.unknown_members.size();
    // An eighth extra is for escapes and 8 for quotes and punctuation: a text of 800 bytes adds
    // 908.
    const auto text = [&n](const std::string& s) { n += s.size() + s.size() / 8 + 8; };
    for (const auto& m : r.messages) {
        n += 48 + m.unknown_members.size();
        if (m.content) {
            if (m.content->is_text()) {
                text(m.content->text());
            } else {
                for (const auto& part : m.content->parts()) {
                    n += 40;
                    if (const auto* t = std::get_if<TextPart>(&part)) {
                        text(t->text);
                        n += t->unknown_members.size();
                    } else if (const auto* image = std::get_if<ImagePart>(&part)) {
                        text(image->image_url.url);
                        n += image->unknown_members.size() + image->image_url.unknown_members.size();
                    } else {
                        n += std::get<OtherPart>(part).json.size();
                    }
                }
            }
        }
        if (m.name) text(*m.name);
        if (m.tool_call_id) text(*m.tool_call_id);
        if (m.tool_calls) {
            for (const auto& c : *m.tool_calls) {
                n += 64 + c.id.size() + c.type.size() + c.function.name.size() + c.unknown_members.size() +
                     c.function.unknown_members.size() + c.json.size();
                text(c.function.arguments);
            }
        }
    }
    if (r.tools) {
        for (const auto& t : *r.tools) {
            // The parameters are not measured, so the flat 512 has to cover them along with the
            // keys.
            n += 512 + t.function.name.size() + t.unknown_members.size() + t.function.unknown_members.size() +
                 t.json.size();
            if (t.function.description) text(*t.function.description);
        }
    }
    if (r.tool_choice) {
        if (const auto* object = std::get_if<ToolChoiceObject>(&*r.tool_choice))
            n += object->unknown_members.size() + object->function.unknown_members.size() + object->json.size();
    }
    if (r.stream_options) n += r.stream_options->unknown_members.size();
    return n;
}

// Appends JSON to a string the caller owns. In each record the first member goes in
// unconditionally and without a comma, so every later one can bring its comma in front, whichever
// optional members are there; stream_options() has no such first member and deals with it itself.
// close() then adds the unknown members and the brace.
class RequestWriter {
public:
    explicit RequestWriter(std::string& out) : out_(out) {}

    // The model and the messages are written even when empty; every other member is left out when
    // its optional has no value.
    void request(const ChatCompletionRequest& r) {
        put("{\"model\":");
        append_escaped(out_, r.model);
        put(",\"messages\":[");
        for (std::size_t i = 0; i < r.messages.size(); ++i) {
            if (i) out_ += ',';
            message(r.messages[i]);
        }
        out_ += ']';
        if (r.temperature) member_float("temperature", *r.temperature);
        if (r.top_p) member_float("top_p", *r.top_p);
        if (r.max_tokens) {
            put(",\"max_tokens\":");
            out_ += std::to_string(*r.max_tokens);
        }
        // An explicit false is written too; only a stream without a value leaves the member out.
        if (r.stream) put(*r.stream ? ",\"stream\":true" : ",\"stream\":false");
        if (r.stream_options) stream_options(*r.stream_options);
        if (r.tools) {
            put(",\"tools\":[");
            for (std::size_t i = 0; i < r.tools->size(); ++i) {
                if (i) out_ += ',';
                tool((*r.tools)[i]);
            }
            out_ += ']';
        }
        if (r.tool_choice) {
            put(",\"tool_choice\":");
            tool_choice(*r.tool_choice);
        }
        if (r.stop) {
            put(",\"stop\":");
            stop(*r.stop);
        }
        close(r.unknown_members);
    }

    // spliced() also calls this to put a single message between bytes of the body, so it must
    // append one complete object, with no comma on either side.
    void message(const ChatMessage& m) {
        put("{\"role\":\"");
        // The role goes between literal quotes without escaping, so the names given by to_string
        // must not need any.
        put(to_string(m.role));
        put("\",\"content\":");
        if (m.content) content(*m.content);
        else put("null");  // an assistant turn that only calls tools
        optional_string("name", m.name);
        optional_string("tool_call_id", m.tool_call_id);
        if (m.tool_calls) {
            put(",\"tool_calls\":[");
            for (std::size_t i = 0; i < m.tool_calls->size(); ++i) {
                if (i) out_ += ',';
                tool_call((*m.tool_calls)[i]);
            }
            out_ += ']';
        }
        close(m.unknown_members);
    }

private:
    // Literals go in with their length known where they are written.
    void put(std::string_view text) { out_.append(text.data(), text.size()); }

    // The end of a record: its unknown members as they were read, then the brace.
    void close(std::string_view unknown_members) {
        // The kept text starts with its own comma, so it can directly follow a modelled member:
        // after {"id":"a" comes ,"x":1 and then the brace.
        if (!unknown_members.empty()) out_ += unknown_members;
        out_ += '}';
    }

    void stream_options(const StreamOptions& o) {
        put(",\"stream_options\":{");
        // With include_usage written first, the kept comma is right as it stands. Without it,
        // ,"a":1 has to become "a":1. Empty text must not be cut, since substr(1) on it would
        // throw.
        if (o.include_usage) {
            put(*o.include_usage ? "\"include_usage\":true" : "\"include_usage\":false");
            close(o.unknown_members);
            return;
        }
        // Each unknown member was kept with the comma before it; the first now has no member before it.
        close(std::string_view(o.unknown_members).substr(o.unknown_members.empty() ? 0 : 1));
    }

    // The comma is part of what is written, so this cannot be the first member of an object. The
    // key is not escaped and must be a plain name.
    void member_float(std::string_view key, float value) {
        put(",\"");
        put(key);
        put("\":");
        out_ += json::format_f32(value);
    }

    // An empty string that is present is still written, as ""; only a missing value is skipped.
    // The leading comma means another member has to come before.
    void optional_string(std::string_view key, const std::optional<std::string>& value) {
        if (!value) return;
        put(",\"");
        put(key);
        put("\":");
        append_escaped(out_, *value);
    }

    // Text becomes a JSON string and parts become an array, so a single text part stays an array
    // of one and does not collapse to a string.
    void content(const MessageContent& c) {
        if (c.is_text()) {
            append_escaped(out_, c.text());
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& part : c.parts()) {
            if (!first) out_ += ',';
            first = false;
            if (const auto* t = std::get_if<TextPart>(&part)) {
                put("{\"type\":\"text\",\"text\":");
                append_escaped(out_, t->text);
                close(t->unknown_members);
            } else if (const auto* image = std::get_if<ImagePart>(&part)) {
                put("{\"type\":\"image_url\",\"image_url\":{\"url\":");
                append_escaped(out_, image->image_url.url);
                optional_string("detail", image->image_url.detail);
                // The inner image_url object is closed before the part around it. Swapping the two
                // calls would put each one's unknown members in the other's object.
                close(image->image_url.unknown_members);
                close(image->unknown_members);
            } else {
                // The kept text is the whole part, braces included, so nothing is added around it.
                out_ += std::get<OtherPart>(part).json;
            }
        }
        out_ += ']';
    }

    void tool_call(const ToolCall& c) {
        // A non-empty json decides alone: the modelled fields are then ignored, so changing them
        // has no effect on what is written.
        if (!c.json.empty()) {  // a call of another type, as it was read
            out_ += c.json;
            return;
        }
        put("{\"id\":");
        append_escaped(out_, c.id);
        put(",\"type\":");
        append_escaped(out_, c.type);
        put(",\"function\":{\"name\":");
        append_escaped(out_, c.function.name);
        put(",\"arguments\":");
        // The arguments are a string, even when that string holds JSON, so they are quoted and
        // escaped: {"a":1} goes out as "{\"a\":1}".
        append_escaped(out_, c.function.arguments);
        close(c.function.unknown_members);
        close(c.unknown_members);
    }

    void tool(const Tool& t) {
        if (!t.json.empty()) {  // a tool of another type, as it was read
            out_ += t.json;
            return;
        }
        put("{\"type\":");
        append_escaped(out_, t.type);
        put(",\"function\":{\"name\":");
        append_escaped(out_, t.function.name);
        if (t.function.description) {
            put(",\"description\":");
            append_escaped(out_, *t.function.description);
        }
        if (t.function.parameters) {
            put(",\"parameters\":");
            // The parameters are a parsed value, not kept text. json::Writer sorts object members
            // by key, so their order here can differ from the order in which they were read.
            json::Writer(out_).value(*t.function.parameters);
        }
        close(t.function.unknown_members);
        close(t.unknown_members);
    }

    void tool_choice(const ToolChoice& c) {
        // A mode is a bare JSON string; only the object form has members to close.
        if (const auto* mode = std::get_if<std::string>(&c)) {
            append_escaped(out_, *mode);
            return;
        }
        const auto& object = std::get<ToolChoiceObject>(c);
        if (!object.json.empty()) {  // a choice of another type, as it was read
            out_ += object.json;
            return;
        }
        put("{\"type\":");
        append_escaped(out_, object.type);
        put(",\"function\":{\"name\":");
        append_escaped(out_, object.function.name);
        close(object.function.unknown_members);
        close(object.unknown_members);
    }

    void stop(const StopSequences& s) {
        // One string stays a string and a list stays an array, even a list of one; an empty list
        // gives [].
        if (const auto* one = std::get_if<std::string>(&s)) {
            append_escaped(out_, *one);
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& sequence : std::get<std::vector<std::string>>(s)) {
            if (!first) out_ += ',';
            first = false;
            append_escaped(out_, sequence);
        }
        out_ += ']';
    }

    // Held by reference: the string must outlive the writer, and callers may append to it between
    // calls, as spliced() does.
    std::string& out_;
};

using Span = RequestLayout::Span;

// One change to the client's bytes: the bytes of `span` give way to what the change writes.
struct Edit {
    enum class Kind : std::uint8_t {
        model,
        message,
        messages,
        usage_value,   // the stream options for a null
        usage_member,  // the stream options as the last member
        usage_true,    // true for the client's null "include_usage"
        usage_first,   // "include_usage" before the client's other options
        usage_only,    // "include_usage" in the client's empty options
    };
    // An empty span, with begin equal to end, removes nothing and makes the edit a pure insertion.
    Span span;
    Kind kind;
    // Read only for Kind::message; the other kinds leave it at 0.
    std::size_t index = 0;  // of the message
};

// Whether the object written at `object` has no member.
bool no_members(std::string_view body, Span object) {
    // The span runs from the opening brace to one past the closing one. For "{ }" at 0 to 3, the
    // scan starts at 1, skips the blank and stops at 2, and 2 + 1 equals the end; any member would
    // stop it earlier.
    std::size_t at = object.begin + 1;
    while (at < object.end && json::is_blank(body[at])) ++at;
    return at + 1 == object.end;
}

// In the order of the bytes; the spans are apart (members, messages, the end of the members).
std::vector<Edit> edits_for(const ChatRequest& request, const RequestChanges& changes) {
    std::vector<Edit> edits;
    const auto& layout = request.layout;
    const auto& record = request.record;
    // A model equal to the one in the record makes no edit, so the client's own spelling of that
    // string stays in the body.
    if (changes.model && *changes.model != record.model) edits.push_back({layout.model, Edit::Kind::model});
    if (changes.messages) {
        // With the count unchanged, messages are compared index by index and each one that differs
        // gets its own edit: a change to the second of three gives one edit with index 1.
        // Otherwise a single edit replaces the whole array.
        const auto& now = *changes.messages;
        // Each message's place is known when the body was read to take changes.
        if (now.size() == record.messages.size() && layout.each_message.size() == now.size()) {
            for (std::size_t i = 0; i < now.size(); ++i)
                if (!(now[i] == record.messages[i])) edits.push_back({layout.each_message[i], Edit::Kind::message, i});
        } else {
            edits.push_back({layout.messages, Edit::Kind::messages});
        }
    }
    if (changes.ask_for_usage && !record.stream_options) {
        // A member written as null is given the value; otherwise the member goes last.
        if (layout.stream_options) edits.push_back({*layout.stream_options, Edit::Kind::usage_value});
        else edits.push_back({{layout.after_members, layout.after_members}, Edit::Kind::usage_member});
    } else if (changes.ask_for_usage && !record.stream_options->include_usage && layout.stream_options) {
        // The client's options without a choice on usage: a null gets the value, else the member goes first.
        if (layout.include_usage) {
            edits.push_back({*layout.include_usage, Edit::Kind::usage_true});
        } else {
            // The insertion point is just past the opening brace. Whether a member follows decides
            // the comma: usage_first ends with one, while in empty options it would leave invalid
            // JSON.
            const std::size_t inside = layout.stream_options->begin + 1;
            const auto kind = no_members(request.body, *layout.stream_options) ? Edit::Kind::usage_only
                                                                               : Edit::Kind::usage_first;
            edits.push_back({{inside, inside}, kind});
        }
    }
    // spliced() walks the body once, forwards, so it needs the edits in byte order. They were
    // added as model, messages, options, but a client may write "messages" before "model".
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.span.begin < b.span.begin; });
    return edits;
}

constexpr std::string_view kUsageValue = R"({"include_usage":true})";

// Copies the body up to each edit, writes the replacement and resumes at the end of the span, so
// everything between edits keeps its bytes, blanks included. The edits must be sorted and must not
// overlap, or the length e.span.begin - at would wrap around.
std::string spliced(const ChatRequest& request, const RequestChanges& changes, const std::vector<Edit>& edits) {
    const std::string& body = request.body;
    std::string out;
    // The longest fixed insertion, a whole stream_options member, takes 40 of the 64 spare bytes;
    // longer messages make the string grow.
    out.reserve(body.size() + 64);
    RequestWriter writer(out);
    std::size_t at = 0;
    for (const Edit& e : edits) {
        out.append(body, at, e.span.begin - at);
        switch (e.kind) {
            // append_escaped writes its own quotes, so the span has to include the client's. In
            // {"model":"a"} it is 9 to 12: nine bytes are copied, the new string is written, and
            // copying resumes at 12.
            case Edit::Kind::model: append_escaped(out, *changes.model); break;
            case Edit::Kind::message: writer.message((*changes.messages)[e.index]); break;
            case Edit::Kind::messages: {
                const auto& now = *changes.messages;
                const auto& sent = request.record.messages;
                out += '[';
                for (std::size_t i = 0; i < now.size(); ++i) {
                    if (i) out += ',';
                    // A message is reused only at its old index. Adding D to A, B, C copies three
                    // and writes one; dropping A shifts the rest, so they are compared with other
                    // messages and normally written anew. Both bounds are needed, since the new
                    // list may be longer than the old one and the layout may not hold every place.
                    if (i < request.layout.each_message.size() && i < sent.size() && now[i] == sent[i]) {
                        const Span s = request.layout.each_message[i];
                        out.append(body, s.begin, s.end - s.begin);
                    } else {
                        writer.message(now[i]);
                    }
                }
                out += ']';
                break;
            }
            case Edit::Kind::usage_value: out += kUsageValue; break;
            case Edit::Kind::usage_member:
                out += R"(,"stream_options":)";
                out += kUsageValue;
                break;
            case Edit::Kind::usage_true: out += "true"; break;
            case Edit::Kind::usage_first: out += R"("include_usage":true,)"; break;
            case Edit::Kind::usage_only: out += R"("include_usage":true)"; break;
        }
        at = e.span.end;
    }
    // The tail after the last edit; with no edits, at is still 0 and this copies the whole body.
    out.append(body, at);
    return out;
}

// Without the client's bytes: the record, changed, written from its modelled members.
std::string written(ChatCompletionRequest record, const RequestChanges& changes) {
    // The record is a parameter by value, so these changes never reach the caller's request.
    if (changes.model) record.model = *changes.model;
    if (changes.messages) record.messages = *changes.messages;
    if (changes.ask_for_usage) {
        // Follows the same rule as edits_for(): missing options are created, and include_usage is
        // set only where it has no value, so a client's false stays false.
        auto& options = record.stream_options ? *record.stream_options : record.stream_options.emplace();
        if (!options.include_usage) options.include_usage = true;
    }
    return write_chat_request(record);
}

}  // namespace

// The request stays usable, so the body is copied even when there is nothing to change.
std::string write_chat_request(const ChatRequest& request, const RequestChanges& changes) {
    if (!request.has_body()) return written(request.record, changes);
    return spliced(request, changes, edits_for(request, changes));
}

std::string write_chat_request(ChatRequest&& request, const RequestChanges& changes) {
    if (!request.has_body()) return written(std::move(request.record), changes);
    const auto edits = edits_for(request, changes);
    // With nothing to change, the body is moved out instead of copied. The caller must not count
    // on the request's contents after this overload.
    if (edits.empty()) return std::move(request.body);
    return spliced(request, changes, edits);
}

void write_chat_request(std::string& out, const ChatCompletionRequest& request) {
    // The text is appended to what the string already holds, so the room is reckoned on top of its
    // current size.
    out.reserve(out.size() + estimate_size(request));
    RequestWriter(out).request(request);
}

std::string write_chat_request(const ChatCompletionRequest& request) {
    std::string out;
    write_chat_request(out, request);
    return out;
}

}  // namespace vestibar

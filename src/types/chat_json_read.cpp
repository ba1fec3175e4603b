// One pass over the text with the JSON event reader, filling the records as the events arrive.
// A stack of frames mirrors the open JSON containers; each frame knows which record or list it fills,
// which members it has seen and the key or index being read (for the error path). Members a record
// does not model, and parts of other types, are read past and then taken as the reader's raw text.
// The rules read what they decide by (a record's type, a message's role, a member given as null) into the
// frames, not from the records, so that the same pass can check a request without building it: the bypass
// sends the client's bytes on and needs no more than the request's outline.

#include "types/chat_json.hpp"

#include <array>
#include <span>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include "base/quote.hpp"
#include "json/event_reader.hpp"
#include "json/syntax.hpp"

namespace vestibar {
namespace {

namespace bj = boost::json;

enum class Node : std::uint8_t {
    // records
    Request, Message, Part, ImageUrl, ToolCall, ToolCallFunction, Tool, ToolFunction,
    ToolChoiceObject, ToolChoiceFunction, StreamOptions, Response, Choice, Usage,
    // lists
    Messages, Parts, ToolCalls, Tools, Choices, StopList,
    // any JSON ("parameters"), and values that are read past
    GenericObject, GenericArray, Skip,
};

bool is_record(Node n) { return n < Node::Messages; }
bool is_list(Node n) { return (n >= Node::Messages && n <= Node::StopList) || n == Node::GenericArray; }
bool is_generic(Node n) { return n == Node::GenericObject || n == Node::GenericArray; }

// What the next value should be, and where it goes.
enum class Want : std::uint8_t {
    Skip, String, F32, U32, U64, Bool, Role, Record, List, Content, ToolChoice, Stop, Generic
};
// How the target holds it: T*, std::optional<T>* or std::vector<T>* (appended).
enum class Hold : std::uint8_t { Direct, Optional, Append };

struct Expect {
    Want want = Want::Skip;
    Hold hold = Hold::Direct;
    Node node = Node::Skip;  // for Record and List
    void* target = nullptr;
};

// A "text" or "image_url" member met before the part's "type": read as modelled, and kept as written
// (a view into the text being read) in case the type turns out to have no use for it.
struct HeldMember {
    std::size_t at = 0;  // where among the unknown members it stood
    std::string_view key;
    std::string_view value;
};

// A content part is assembled here, its type deciding what it becomes once it closes.
struct PartDraft {
    std::string type;
    std::optional<std::string> text;
    std::optional<ImageUrl> image_url;
    std::string unknown_members;
    std::optional<HeldMember> held_text;
    std::optional<HeldMember> held_image_url;

    // Ready for the next part; the strings keep their room.
    void clear() {
        type.clear();
        text.reset();
        image_url.reset();
        unknown_members.clear();
        held_text.reset();
        held_image_url.reset();
    }
};

template <typename T>
T* place(void* target, Hold hold) {
    switch (hold) {
        case Hold::Direct: return static_cast<T*>(target);
        case Hold::Optional: return &static_cast<std::optional<T>*>(target)->emplace();
        case Hold::Append: return &static_cast<std::vector<T>*>(target)->emplace_back();
    }
    return nullptr;
}

// The decoding rules, one table: for each record its members (what each wants, how it is held, whether it
// must be there, where it is), how the record is made in place, and where it keeps unknown members.
// A new field is one line here.

template <typename C, typename T>
C class_of(T C::*);

// Where member `M` is in the record at `record`.
template <auto M>
void* at(void* record) {
    return &(static_cast<decltype(class_of(M))*>(record)->*M);
}
// The record itself: a message's "content" is set through the message.
void* itself(void* record) { return record; }
// "parameters" is a tree built aside and moved in: it needs its place made first.
void* parameters_at(void* record) { return &static_cast<ToolFunction*>(record)->parameters.emplace(); }

template <typename T>
void* make(void* target, Hold hold) {
    return place<T>(target, hold);
}
// A content part is assembled aside (PartDraft) and appended when complete; lists of strings and values
// read past need nothing made.
void* in_place(void* target, Hold) { return target; }

template <typename T>
std::string* unknown_of(void* record) {
    return &static_cast<T*>(record)->unknown_members;
}

struct Field {
    std::string_view name;
    Want want;
    Hold hold;
    Node node;  // for Record and List
    bool required;
    void* (*at)(void* record);
};

// Bit i: fields[i] must be there.
constexpr std::uint16_t required_of(std::span<const Field> fields) {
    std::uint16_t bits = 0;
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required) bits = static_cast<std::uint16_t>(bits | (1u << i));
    return bits;
}

// The index of the field named `name`; -1 when there is none.
constexpr int index_of(std::span<const Field> fields, std::string_view name) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == name) return static_cast<int>(i);
    return -1;
}

struct Rules {
    std::string_view expecting;  // how a value of the wrong kind is told apart: "struct ChatMessage"
    std::span<const Field> fields;
    void* (*make)(void* target, Hold hold);
    std::string* (*unknown)(void* record);  // none for the records only read
    std::uint16_t required = required_of(fields);
    int type = index_of(fields, "type");  // the member whose string says which of the record's rules apply
};

using W = Want;
using H = Hold;
constexpr bool must = true;
constexpr bool may = false;

constexpr Field kRequestFields[] = {
    {"model", W::String, H::Direct, Node::Skip, must, at<&ChatCompletionRequest::model>},
    {"messages", W::List, H::Direct, Node::Messages, must, at<&ChatCompletionRequest::messages>},
    {"temperature", W::F32, H::Optional, Node::Skip, may, at<&ChatCompletionRequest::temperature>},
    {"top_p", W::F32, H::Optional, Node::Skip, may, at<&ChatCompletionRequest::top_p>},
    {"max_tokens", W::U32, H::Optional, Node::Skip, may, at<&ChatCompletionRequest::max_tokens>},
    {"stream", W::Bool, H::Optional, Node::Skip, may, at<&ChatCompletionRequest::stream>},
    {"stream_options", W::Record, H::Optional, Node::StreamOptions, may, at<&ChatCompletionRequest::stream_options>},
    {"tools", W::List, H::Optional, Node::Tools, may, at<&ChatCompletionRequest::tools>},
    {"tool_choice", W::ToolChoice, H::Optional, Node::Skip, may, at<&ChatCompletionRequest::tool_choice>},
    {"stop", W::Stop, H::Optional, Node::Skip, may, at<&ChatCompletionRequest::stop>},
};
constexpr int kRequestModel = 0;
constexpr int kRequestMessages = 1;
constexpr int kRequestStream = 5;
constexpr int kRequestStreamOptions = 6;
static_assert(kRequestFields[kRequestStream].name == "stream" && kRequestFields[kRequestStreamOptions].name == "stream_options");
// What an outline of a request keeps (the bypass reads no more).
constexpr std::uint16_t kOutlineMembers = (1u << kRequestModel) | (1u << kRequestStream) | (1u << kRequestStreamOptions);

// "content" is checked with the role once the whole message is read
constexpr Field kMessageFields[] = {
    {"role", W::Role, H::Direct, Node::Skip, must, at<&ChatMessage::role>},
    {"content", W::Content, H::Optional, Node::Skip, may, itself},
    {"name", W::String, H::Optional, Node::Skip, may, at<&ChatMessage::name>},
    {"tool_call_id", W::String, H::Optional, Node::Skip, may, at<&ChatMessage::tool_call_id>},
    {"tool_calls", W::List, H::Optional, Node::ToolCalls, may, at<&ChatMessage::tool_calls>},
};
constexpr int kMessageContent = 1;

// Which of "text" and "image_url" is needed depends on "type", wherever it stands; once "type" is known, a
// member of another type's shape is an unknown member.
constexpr Field kPartFields[] = {
    {"type", W::String, H::Direct, Node::Skip, may, at<&PartDraft::type>},
    {"text", W::String, H::Optional, Node::Skip, may, at<&PartDraft::text>},
    {"image_url", W::Record, H::Optional, Node::ImageUrl, may, at<&PartDraft::image_url>},
};
constexpr int kPartType = 0;
constexpr int kPartText = 1;
constexpr int kPartImageUrl = 2;

constexpr Field kImageUrlFields[] = {
    {"url", W::String, H::Direct, Node::Skip, must, at<&ImageUrl::url>},
    {"detail", W::String, H::Optional, Node::Skip, may, at<&ImageUrl::detail>},
};

// "function" is needed by the function type only, checked once the record is read.
constexpr Field kToolCallFields[] = {
    {"id", W::String, H::Direct, Node::Skip, must, at<&ToolCall::id>},
    {"type", W::String, H::Direct, Node::Skip, must, at<&ToolCall::type>},
    {"function", W::Record, H::Direct, Node::ToolCallFunction, may, at<&ToolCall::function>},
};
constexpr Field kToolCallFunctionFields[] = {
    {"name", W::String, H::Direct, Node::Skip, must, at<&ToolCallFunction::name>},
    {"arguments", W::String, H::Direct, Node::Skip, must, at<&ToolCallFunction::arguments>},
};
constexpr Field kToolFields[] = {
    {"type", W::String, H::Direct, Node::Skip, must, at<&Tool::type>},
    {"function", W::Record, H::Direct, Node::ToolFunction, may, at<&Tool::function>},
};
constexpr Field kToolFunctionFields[] = {
    {"name", W::String, H::Direct, Node::Skip, must, at<&ToolFunction::name>},
    {"description", W::String, H::Optional, Node::Skip, may, at<&ToolFunction::description>},
    {"parameters", W::Generic, H::Direct, Node::Skip, may, parameters_at},
};
constexpr Field kToolChoiceFields[] = {
    {"type", W::String, H::Direct, Node::Skip, must, at<&ToolChoiceObject::type>},
    {"function", W::Record, H::Direct, Node::ToolChoiceFunction, may, at<&ToolChoiceObject::function>},
};
constexpr Field kToolChoiceFunctionFields[] = {
    {"name", W::String, H::Direct, Node::Skip, must, at<&ToolChoiceFunction::name>},
};
constexpr Field kStreamOptionsFields[] = {
    {"include_usage", W::Bool, H::Optional, Node::Skip, may, at<&StreamOptions::include_usage>},
};
constexpr Field kResponseFields[] = {
    {"id", W::String, H::Direct, Node::Skip, must, at<&ChatCompletionResponse::id>},
    {"object", W::String, H::Direct, Node::Skip, must, at<&ChatCompletionResponse::object>},
    {"created", W::U64, H::Direct, Node::Skip, must, at<&ChatCompletionResponse::created>},
    {"model", W::String, H::Direct, Node::Skip, must, at<&ChatCompletionResponse::model>},
    {"choices", W::List, H::Direct, Node::Choices, must, at<&ChatCompletionResponse::choices>},
    {"usage", W::Record, H::Direct, Node::Usage, must, at<&ChatCompletionResponse::usage>},
};
constexpr Field kChoiceFields[] = {
    {"index", W::U32, H::Direct, Node::Skip, must, at<&ChatCompletionChoice::index>},
    {"message", W::Record, H::Direct, Node::Message, must, at<&ChatCompletionChoice::message>},
    {"finish_reason", W::String, H::Direct, Node::Skip, must, at<&ChatCompletionChoice::finish_reason>},
};
constexpr Field kUsageFields[] = {
    {"prompt_tokens", W::U32, H::Direct, Node::Skip, must, at<&Usage::prompt_tokens>},
    {"completion_tokens", W::U32, H::Direct, Node::Skip, must, at<&Usage::completion_tokens>},
    {"total_tokens", W::U32, H::Direct, Node::Skip, must, at<&Usage::total_tokens>},
};

// Indexed by Node.
constexpr Rules kRules[] = {
    {"struct ChatCompletionRequest", kRequestFields, make<ChatCompletionRequest>, unknown_of<ChatCompletionRequest>},
    {"struct ChatMessage", kMessageFields, make<ChatMessage>, unknown_of<ChatMessage>},
    {"internally tagged enum ContentPart", kPartFields, in_place, unknown_of<PartDraft>},
    {"struct ImageUrl", kImageUrlFields, make<ImageUrl>, unknown_of<ImageUrl>},
    {"struct ToolCall", kToolCallFields, make<ToolCall>, unknown_of<ToolCall>},
    {"struct ToolCallFunction", kToolCallFunctionFields, make<ToolCallFunction>, unknown_of<ToolCallFunction>},
    {"struct Tool", kToolFields, make<Tool>, unknown_of<Tool>},
    {"struct ToolFunction", kToolFunctionFields, make<ToolFunction>, unknown_of<ToolFunction>},
    {"struct ToolChoiceObject", kToolChoiceFields, in_place, unknown_of<ToolChoiceObject>},
    {"struct ToolChoiceFunction", kToolChoiceFunctionFields, make<ToolChoiceFunction>,
     unknown_of<ToolChoiceFunction>},
    {"struct StreamOptions", kStreamOptionsFields, make<StreamOptions>, unknown_of<StreamOptions>},
    {"struct ChatCompletionResponse", kResponseFields, make<ChatCompletionResponse>, nullptr},
    {"struct ChatCompletionChoice", kChoiceFields, make<ChatCompletionChoice>, nullptr},
    {"struct Usage", kUsageFields, make<Usage>, nullptr},
    // lists
    {"a sequence", {}, make<std::vector<ChatMessage>>, nullptr},
    {"a sequence", {}, in_place, nullptr},
    {"a sequence", {}, make<std::vector<ToolCall>>, nullptr},
    {"a sequence", {}, make<std::vector<Tool>>, nullptr},
    {"a sequence", {}, make<std::vector<ChatCompletionChoice>>, nullptr},
    {"a sequence", {}, in_place, nullptr},
    // any JSON, and values read past
    {"a value", {}, in_place, nullptr},
    {"a value", {}, in_place, nullptr},
    {"a value", {}, in_place, nullptr},
};
static_assert(std::size(kRules) == static_cast<std::size_t>(Node::Skip) + 1);
static_assert(std::size(kRequestFields) <= 16 && std::size(kMessageFields) <= 16);  // `seen` has 16 bits

const Rules& rules(Node n) { return kRules[static_cast<int>(n)]; }

int field_index(Node n, std::string_view key) { return index_of(rules(n).fields, key); }


// The record or list a new frame fills; none for a value only checked.
void* place_node(const Expect& e) { return e.target ? rules(e.node).make(e.target, e.hold) : nullptr; }

// Shortest round-trip digits; plain decimals for exponents -5..15, otherwise "1e30" / "1.5e-7".
std::string describe_float(double d) {
    std::string out = "floating point `";
    if (std::signbit(d)) out += '-';
    d = std::fabs(d);
    if (d == 0) {
        out += "0.0`";
        return out;
    }
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = sci.find('e');
    std::string digits(sci.substr(0, e));
    if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    const int length = static_cast<int>(digits.size());
    const int k = exponent - (length - 1);  // value = digits * 10^k
    const int kk = length + k;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    out += '`';
    return out;
}

struct JsonNumber {
    enum Kind { Signed, Unsigned, Float } kind;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;

    std::string describe() const {
        switch (kind) {
            case Signed: return fmt::format("integer `{}`", i);
            case Unsigned: return fmt::format("integer `{}`", u);
            case Float: return describe_float(d);
        }
        return {};
    }
};

std::string_view expecting(const Expect& e) {
    switch (e.want) {
        case Want::String: return "a string";
        case Want::F32: return "f32";
        case Want::U32: return "u32";
        case Want::U64: return "u64";
        case Want::Bool: return "a boolean";
        case Want::Role: return "enum MessageRole";
        case Want::Record: return rules(e.node).expecting;
        case Want::List: return "a sequence";
        default: return "a value";
    }
}

std::string invalid_type(std::string_view unexpected, const Expect& e) {
    return fmt::format("invalid type: {}, expected {}", unexpected, expecting(e));
}

constexpr std::string_view kUnionMismatch = "data did not match any variant of untagged enum ";

// The callback that failed, to find where the reader stood.
enum class Event : std::uint8_t { String, Key, Number, Null, True, False, Begin, End };

struct Fault {
    std::string message;
    std::string path;
    Event event;
    bool before;         // reported at the byte being looked at, not after the token
    bool closes_record;  // found once a record's members are read: its closing brace counts as read
};

void append_member(std::string& out, std::string_view key, std::string_view value) {
    out.reserve(out.size() + key.size() + value.size() + 2);
    out += ',';
    out += key;
    out += ':';
    out += value;
}

// A held member the part's type has no use for joins the unknown members where it stood.
void restore_held(PartDraft& draft, const std::optional<HeldMember>& held) {
    if (!held) return;
    std::string piece;
    append_member(piece, held->key, held->value);
    draft.unknown_members.insert(held->at, piece);
}

// What a record's "type" (a message's "role") is, as far as the rules ask: it is read into the frame, not
// from the record, so that the rules hold alike when nothing is built.
enum class Tag : std::uint8_t { unread, text, image_url, function, assistant, other };

Tag tag_of(std::string_view type) {
    if (type == "function") return Tag::function;
    if (type == "text") return Tag::text;
    if (type == "image_url") return Tag::image_url;
    return Tag::other;
}

struct Frame {
    Node node;
    void* target;               // the record or list it fills; none when the value is only checked
    std::uint16_t seen = 0;     // members met so far (records)
    std::uint16_t nulls = 0;    // of those, the ones written as null
    Tag tag = Tag::unread;      // the record's type, once read
    bool failed = false;        // a union value that matched none of its forms
    std::size_t index = 0;      // element being read (lists)
    std::string key;            // member being read (objects), for a fault's path
    int field = -1;             // which of the record's fields it is; -1 for a member it does not model
};

// How much of the text becomes records.
enum class Reading : std::uint8_t {
    whole,
    // The request's model, "stream" and "stream_options" alone (and the number of its messages): every other
    // value is checked by the same rules and kept nowhere. No key is kept for a fault's path: a whole reading
    // says what the fault is.
    outline,
};

constexpr std::size_t kNoUnion = static_cast<std::size_t>(-1);

// Strings and keys arrive whole (json::read_events), each in one on_string or on_key.
class Decoder {
public:
    // With `layout`, where the request's members (and with `each_message` its messages) stand in `text` is
    // noted there. An outline keeps no unknown members.
    Decoder(Node root, void* record, UnknownMembers unknown, std::string_view text = {},
            RequestLayout* layout = nullptr, bool each_message = false, Reading reading = Reading::whole)
        : expect_{Want::Record, Hold::Direct, root, record},
          keep_unknown_(unknown == UnknownMembers::keep && reading == Reading::whole),
          outline_(reading == Reading::outline),
          text_(text),
          layout_(layout),
          each_message_(layout && each_message) {}

    const std::optional<Fault>& fault() const { return fault_; }
    // The elements of the request's "messages", once it is read.
    std::size_t messages_read() const { return messages_read_; }

    // Where the reader stood, for a syntax fault found inside a value or between tokens.
    std::string path(bool in_value) const { return in_value ? value_path() : record_path(); }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }
    bool on_number_part(bj::string_view, bj::error_code&) { return true; }

    bool on_object_begin(bj::error_code& ec) {
        event_ = Event::Begin;
        const Expect e = current();
        switch (e.want) {
            case Want::Skip: push(Node::Skip, nullptr); return true;
            case Want::Generic:
                begin_generic(e);
                push(Node::GenericObject, nullptr);
                return true;
            case Want::Record:
                if (e.node == Node::Part && e.target) draft_.clear();
                push(e.node, place_node(e));
                return true;
            case Want::ToolChoice: {
                void* choice = nullptr;
                if (e.target)
                    choice = &std::get<1>(
                        static_cast<std::optional<ToolChoice>*>(e.target)->emplace(std::in_place_index<1>));
                push_union(Node::ToolChoiceObject, choice, "ToolChoice");
                return true;
            }
            case Want::Content: push_failed_union("MessageContent"); return true;
            case Want::Stop: push_failed_union("StopSequences"); return true;
            default:
                if (!value_fault(invalid_type("map", e), ec, true)) return false;
                push(Node::Skip, nullptr);
                return true;
        }
    }

    bool on_array_begin(bj::error_code& ec) {
        event_ = Event::Begin;
        const Expect e = current();
        switch (e.want) {
            case Want::Skip: push(Node::Skip, nullptr); return true;
            case Want::Generic:
                begin_generic(e);
                push(Node::GenericArray, nullptr);
                return true;
            case Want::List: push(e.node, place_node(e)); return true;
            case Want::Content: {
                void* parts = nullptr;
                if (e.target)
                    parts = &std::get<1>(
                        static_cast<ChatMessage*>(e.target)->content.emplace(MessageContent::Parts{}).value);
                push_union(Node::Parts, parts, "MessageContent");
                return true;
            }
            case Want::Stop: {
                void* stop = nullptr;
                if (e.target)
                    stop = &std::get<1>(
                        static_cast<std::optional<StopSequences>*>(e.target)->emplace(std::in_place_index<1>));
                push_union(Node::StopList, stop, "StopSequences");
                return true;
            }
            case Want::ToolChoice: push_failed_union("ToolChoice"); return true;
            default:
                if (!value_fault(invalid_type("sequence", e), ec, true)) return false;
                push(Node::Skip, nullptr);
                return true;
        }
    }

    bool on_object_end(std::size_t n, bj::error_code& ec) { return close(n, ec); }
    bool on_array_end(std::size_t n, bj::error_code& ec) { return close(n, ec); }

    bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
        event_ = Event::Key;
        return take_key(std::string_view(s.data(), s.size()), ec);
    }

    bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
        event_ = Event::String;
        const std::string_view text(s.data(), s.size());
        const Expect e = current();
        switch (e.want) {
            case Want::Skip: break;
            case Want::Generic: generic_scalar(e, [&] { stack_.push_string(s); }); return true;
            case Want::String:
                if (e.target) place<std::string>(e.target, e.hold)->assign(text);
                note_type(text);
                break;
            case Want::Content:
                if (e.target) std::get<0>(static_cast<ChatMessage*>(e.target)->content.emplace().value).assign(text);
                break;
            case Want::ToolChoice:
                if (e.target)
                    std::get<0>(static_cast<std::optional<ToolChoice>*>(e.target)->emplace(std::in_place_index<0>))
                        .assign(text);
                break;
            case Want::Stop:
                if (e.target)
                    std::get<0>(static_cast<std::optional<StopSequences>*>(e.target)->emplace(std::in_place_index<0>))
                        .assign(text);
                break;
            case Want::Role: return take_role(e, text, ec);
            default: return value_fault(invalid_type("string " + debug_quote(text), e), ec);
        }
        value_done();
        return true;
    }

    bool on_int64(std::int64_t v, bj::string_view, bj::error_code& ec) {
        return take_number(JsonNumber{JsonNumber::Signed, v, 0, 0}, ec);
    }
    bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code& ec) {
        return take_number(JsonNumber{JsonNumber::Unsigned, 0, v, 0}, ec);
    }
    bool on_double(double, bj::string_view text, bj::error_code& ec) {
        // The parser's own conversion may be off by a unit in the last place; numbers are kept exact.
        const auto exact = json::number_value(std::string_view(text.data(), text.size()));
        if (!exact) {  // too large for a double: a syntax fault, worded by the re-reading
            ec = bj::error::exception;
            return false;
        }
        return take_number(JsonNumber{JsonNumber::Float, 0, 0, *exact}, ec);
    }

    bool on_bool(bool b, bj::error_code& ec) {
        event_ = b ? Event::True : Event::False;
        const Expect e = current();
        switch (e.want) {
            case Want::Skip: return true;
            case Want::Generic: generic_scalar(e, [&] { stack_.push_bool(b); }); return true;
            case Want::Bool:
                if (e.target && e.hold == Hold::Optional) static_cast<std::optional<bool>*>(e.target)->emplace(b);
                else if (e.target) *static_cast<bool*>(e.target) = b;
                value_done();
                return true;
            case Want::Content: return union_fault("MessageContent", ec);
            case Want::ToolChoice: return union_fault("ToolChoice", ec);
            case Want::Stop: return union_fault("StopSequences", ec);
            default: return value_fault(invalid_type(b ? "boolean `true`" : "boolean `false`", e), ec);
        }
    }

    // The value of the member just keyed is wanted as written when the record keeps unknown members.
    bool raw_member_wanted() { return std::exchange(raw_member_, false); }

    bool on_raw_member(std::string_view key, std::string_view value, bj::error_code&) {
        if (held_slot_ && frames_.size() == held_depth_) {  // not a member inside the held value
            *held_slot_ = HeldMember{draft_.unknown_members.size(), key, value};
            held_slot_ = nullptr;
            return true;
        }
        const Frame& f = frames_.back();  // the record whose key it was
        if (f.node == Node::Request) {
            if (layout_) note_request_member(f.field, value);
            take_whole(value);  // a tool choice of another type
            if (f.field >= 0) return true;
        }
        if (f.node == Node::StreamOptions && f.field >= 0) {  // "include_usage", noted for the layout
            layout_->include_usage = span_of(value);
            return true;
        }
        if (auto* unknown = unknown_members_of(f)) append_member(*unknown, key, value);
        return true;
    }

    // Each content part, tool and tool call: one of a type the records do not model is kept whole, as
    // written. Each message's place, for the layout.
    bool raw_elements_wanted() const {
        const Frame& f = frames_.back();
        const Node n = f.node;
        return (f.target && (n == Node::Parts || n == Node::Tools || n == Node::ToolCalls)) ||
               (each_message_ && n == Node::Messages);
    }

    bool on_raw_element(std::string_view value, bj::error_code&) {
        if (each_message_ && frames_.back().node == Node::Messages) layout_->each_message.push_back(span_of(value));
        take_whole(value);
        return true;
    }

    bool on_null(bj::error_code& ec) {
        event_ = Event::Null;
        const Expect e = current();
        switch (e.want) {
            case Want::Skip: return true;
            case Want::Generic: generic_scalar(e, [&] { stack_.push_null(); }); return true;
            case Want::Content:  // allowed for assistant messages only, decided once the role is known
                note_null();
                return true;
            default:
                // An optional member given as null stays absent (it cannot have been set before: keys
                // are not repeated).
                if (e.hold == Hold::Optional) {
                    note_null();
                    return true;
                }
                return value_fault(invalid_type("null", e), ec);
        }
    }

private:
    Expect current() const {
        if (frames_.empty()) return expect_;
        const Frame& f = frames_.back();
        switch (f.node) {
            case Node::Skip: return {};
            case Node::GenericObject:
            case Node::GenericArray: return {Want::Generic, Hold::Direct, Node::Skip, nullptr};
            case Node::Messages: return {Want::Record, Hold::Append, Node::Message, f.target};
            case Node::Parts: return {Want::Record, Hold::Direct, Node::Part, f.target};
            case Node::ToolCalls: return {Want::Record, Hold::Append, Node::ToolCall, f.target};
            case Node::Tools: return {Want::Record, Hold::Append, Node::Tool, f.target};
            case Node::Choices: return {Want::Record, Hold::Append, Node::Choice, f.target};
            case Node::StopList: return {Want::String, Hold::Append, Node::Skip, f.target};
            default: return expect_;  // a record: set by the key just read
        }
    }

    // The record frame `f` fills: a content part is assembled aside. None when it is only checked.
    void* record_of(const Frame& f) { return f.node == Node::Part && f.target ? &draft_ : f.target; }

    // The value expected for member `id` of the record in frame `f`: with no place when the record is only
    // checked, or when an outline does not keep the member. Such a "parameters" is read past (a generic value
    // without a place is one inside the tree being built); it can hold any value.
    Expect member(const Frame& f, int id) {
        const Field& field = rules(f.node).fields[static_cast<std::size_t>(id)];
        void* record = record_of(f);
        if (outline_ && f.node == Node::Request && !(kOutlineMembers & (1u << id))) record = nullptr;
        if (!record) return {field.want == Want::Generic ? Want::Skip : field.want, field.hold, field.node, nullptr};
        return {field.want, field.hold, field.node, field.at(record)};
    }

    void push(Node node, void* target) {
        frames_.emplace_back();
        frames_.back().node = node;
        frames_.back().target = target;
    }

    // Where the record in frame `f` keeps the members it does not model; null for those only read, and
    // when they are dropped. Looked up only when such a member comes.
    std::string* unknown_members_of(const Frame& f) {
        if (!keep_unknown_ || !f.target) return nullptr;
        const auto unknown = rules(f.node).unknown;
        return unknown ? unknown(record_of(f)) : nullptr;
    }

    // A union's array or object form: any fault inside makes the whole value fail, once it is read.
    void push_union(Node node, void* target, std::string_view name) {
        push(node, target);
        union_frame_ = frames_.size() - 1;
        union_name_ = name;
    }

    void push_failed_union(std::string_view name) {
        push_union(Node::Skip, nullptr, name);
        frames_.back().failed = true;
    }

    void value_done() {
        if (!frames_.empty() && is_list(frames_.back().node)) ++frames_.back().index;
    }

    bool in_generic() const { return !frames_.empty() && is_generic(frames_.back().node); }

    // A "parameters" value starts: the generic tree is built aside and moved in when complete.
    void begin_generic(const Expect& e) {
        if (!e.target) return;
        stack_.reset();
        generic_target_ = static_cast<bj::value*>(e.target);
    }

    template <typename Push>
    void generic_scalar(const Expect& e, Push push_value) {
        if (e.target) stack_.reset();
        push_value();
        if (e.target) *static_cast<bj::value*>(e.target) = stack_.release();
        value_done();
    }

    // A string value of the record being read: its type when it is the member that says it.
    void note_type(std::string_view text) {
        if (frames_.empty()) return;
        Frame& f = frames_.back();
        if (f.field >= 0 && f.field == rules(f.node).type) f.tag = tag_of(text);
    }

    // A null for the member being read (its "content" or an optional one): as if absent, but met.
    void note_null() {
        Frame& f = frames_.back();
        if (f.field >= 0) f.nulls = static_cast<std::uint16_t>(f.nulls | (1u << f.field));
    }

    // Member `id` was given a value other than null.
    static bool given(const Frame& f, int id) { return ((f.seen & ~f.nulls) >> id) & 1u; }

    bool take_key(std::string_view key, bj::error_code& ec) {
        Frame& f = frames_.back();
        if (f.node == Node::Skip) return true;
        if (!outline_) f.key.assign(key);
        if (f.node == Node::GenericObject) {
            stack_.push_key(key);
            return true;
        }
        const int id = field_index(f.node, key);
        f.field = id;
        if (id < 0 || (f.node == Node::Part && !part_member_applies(f, id))) {
            f.field = -1;
            expect_ = {};
            // A part of another type is taken whole when it closes; its members need no copy of their own.
            raw_member_ = unknown_members_of(f) != nullptr && !(f.node == Node::Part && is_other_part(f));
            raw_member_ = raw_member_ || f.node == Node::Request;
            return true;
        }
        const auto bit = static_cast<std::uint16_t>(1u << id);
        if (f.seen & bit) return record_fault(fmt::format("duplicate field `{}`", key), ec, false);
        f.seen |= bit;
        expect_ = member(f, id);
        // The request's members are noted as written: for the layout, and a tool choice taken whole; so is
        // the stream options' "include_usage", for the layout.
        raw_member_ = f.node == Node::Request || (layout_ && f.node == Node::StreamOptions);
        if (f.node == Node::Part && id != kPartType && keep_unknown_ && f.target && !(f.seen & (1u << kPartType))) {
            held_slot_ = id == kPartText ? &draft_.held_text : &draft_.held_image_url;
            held_depth_ = frames_.size();
            raw_member_ = true;
        }
        return true;
    }

    static bool is_other_part(const Frame& f) {
        return (f.seen & (1u << kPartType)) && f.tag != Tag::text && f.tag != Tag::image_url;
    }

    // Member `id` of a content part belongs to the part's type, or the type is not known yet.
    static bool part_member_applies(const Frame& f, int id) {
        if (id == kPartType || !(f.seen & (1u << kPartType))) return true;
        return (f.tag == Tag::text && id == kPartText) || (f.tag == Tag::image_url && id == kPartImageUrl);
    }

    bool take_role(const Expect& e, std::string_view text, bj::error_code& ec) {
        static constexpr std::pair<std::string_view, MessageRole> kRoles[] = {
            {"system", MessageRole::system},
            {"user", MessageRole::user},
            {"assistant", MessageRole::assistant},
            {"tool", MessageRole::tool},
            {"developer", MessageRole::developer},
        };
        for (const auto& [name, role] : kRoles) {
            if (text == name) {
                if (e.target) *static_cast<MessageRole*>(e.target) = role;
                frames_.back().tag = role == MessageRole::assistant ? Tag::assistant : Tag::other;
                value_done();
                return true;
            }
        }
        return value_fault(
            fmt::format("unknown variant `{}`, expected one of `system`, `user`, `assistant`, `tool`, `developer`",
                        text),
            ec);
    }

    bool take_number(const JsonNumber& n, bj::error_code& ec) {
        event_ = Event::Number;
        const Expect e = current();
        switch (e.want) {
            case Want::Skip: return true;
            case Want::Generic:
                generic_scalar(e, [&] {
                    if (n.kind == JsonNumber::Signed) stack_.push_int64(n.i);
                    else if (n.kind == JsonNumber::Unsigned) stack_.push_uint64(n.u);
                    else stack_.push_double(n.d);
                });
                return true;
            case Want::F32: {
                const float f = n.kind == JsonNumber::Signed     ? static_cast<float>(n.i)
                                : n.kind == JsonNumber::Unsigned ? static_cast<float>(n.u)
                                                                 : static_cast<float>(n.d);
                // Beyond the 32-bit range the value would become infinity and be written on as null.
                if (!std::isfinite(f))
                    return value_fault(fmt::format("invalid value: {}, expected {}", n.describe(), expecting(e)), ec);
                if (e.target) static_cast<std::optional<float>*>(e.target)->emplace(f);
                value_done();
                return true;
            }
            case Want::U32:
            case Want::U64: return take_unsigned(n, e, ec);
            case Want::Content: return union_fault("MessageContent", ec);
            case Want::ToolChoice: return union_fault("ToolChoice", ec);
            case Want::Stop: return union_fault("StopSequences", ec);
            default: return value_fault(invalid_type(n.describe(), e), ec);
        }
    }

    bool take_unsigned(const JsonNumber& n, const Expect& e, bj::error_code& ec) {
        if (n.kind == JsonNumber::Float) return value_fault(invalid_type(n.describe(), e), ec);
        const std::uint64_t max = e.want == Want::U32 ? std::numeric_limits<std::uint32_t>::max()
                                                      : std::numeric_limits<std::uint64_t>::max();
        const bool negative = n.kind == JsonNumber::Signed && n.i < 0;
        const std::uint64_t v = n.kind == JsonNumber::Signed ? static_cast<std::uint64_t>(n.i) : n.u;
        if (negative || v > max)
            return value_fault(fmt::format("invalid value: {}, expected {}", n.describe(), expecting(e)), ec);
        if (e.target) {
            if (e.want == Want::U64) *static_cast<std::uint64_t*>(e.target) = v;
            else if (e.hold == Hold::Optional)
                static_cast<std::optional<std::uint32_t>*>(e.target)->emplace(static_cast<std::uint32_t>(v));
            else *static_cast<std::uint32_t*>(e.target) = static_cast<std::uint32_t>(v);
        }
        value_done();
        return true;
    }

    bool close(std::size_t n, bj::error_code& ec) {
        event_ = Event::End;
        if (!finish(frames_.back(), n, ec)) return false;
        const Frame& f = frames_.back();
        const bool failed = f.failed;
        const bool generic = is_generic(f.node);
        if (f.node == Node::Messages) messages_read_ = f.index;
        if (frames_.size() - 1 == union_frame_) union_frame_ = kNoUnion;
        frames_.pop_back();
        if (failed) return union_fault(union_name_, ec);
        if (generic && !in_generic()) *generic_target_ = stack_.release();
        value_done();
        return true;
    }

    // Checks and completes the container in frame `f` as it closes.
    bool finish(Frame& f, std::size_t n, bj::error_code& ec) {
        switch (f.node) {
            case Node::GenericObject: stack_.push_object(n); return true;
            case Node::GenericArray: stack_.push_array(n); return true;
            case Node::Message: return finish_message(f, ec);
            case Node::Part: return finish_part(f, ec);
            case Node::Tool: return finish_typed<Tool>(f, ec);
            case Node::ToolCall: return finish_typed<ToolCall>(f, ec);
            case Node::ToolChoiceObject: return finish_typed<ToolChoiceObject>(f, ec);
            default: return !is_record(f.node) || check_required(f, ec);
        }
    }

    bool check_required(const Frame& f, bj::error_code& ec) {
        const auto missing = static_cast<std::uint16_t>(rules(f.node).required & ~f.seen);
        if (missing == 0) return true;
        const auto& field = rules(f.node).fields[static_cast<std::size_t>(std::countr_zero(missing))];
        return record_fault(fmt::format("missing field `{}`", field.name), ec, true);
    }

    // Content may be null or absent for an assistant turn only (tool-calling clients send it so).
    bool finish_message(const Frame& f, bj::error_code& ec) {
        if (!check_required(f, ec)) return false;
        if (f.tag == Tag::assistant) return true;
        if (!(f.seen & (1u << kMessageContent))) return record_fault("missing field `content`", ec, true);
        if (given(f, kMessageContent)) return true;
        std::string at = record_path();
        at += at.empty() ? "content" : ".content";
        return raise(Fault{std::string(kUnionMismatch) + "MessageContent", std::move(at), event_, true, true}, ec);
    }

    bool finish_part(const Frame& f, bj::error_code& ec) {
        if (!(f.seen & (1u << kPartType))) return record_fault("missing field `type`", ec, true);
        if (f.tag == Tag::text && !given(f, kPartText)) return record_fault("missing field `text`", ec, true);
        if (f.tag == Tag::image_url && !given(f, kPartImageUrl))
            return record_fault("missing field `image_url`", ec, true);
        if (f.target) add_part(*static_cast<MessageContent::Parts*>(f.target), f.tag);
        return true;
    }

    // The part assembled in draft_, of type `type`.
    void add_part(MessageContent::Parts& parts, Tag type) {
        switch (type) {
            case Tag::text:
                restore_held(draft_, draft_.held_image_url);
                parts.emplace_back(TextPart{std::move(*draft_.text), std::move(draft_.unknown_members)});
                return;
            case Tag::image_url:
                restore_held(draft_, draft_.held_text);
                parts.emplace_back(ImagePart{std::move(*draft_.image_url), std::move(draft_.unknown_members)});
                return;
            default:
                // Its text arrives just after this, through on_raw_element.
                whole_ = &std::get<OtherPart>(parts.emplace_back(OtherPart{std::move(draft_.type), {}})).json;
        }
    }

    // A tool, tool call or tool choice: "function" is needed by the function type; one of another type is
    // taken whole, its text arriving just after this (on_raw_element, or on_raw_member for a choice).
    template <typename Typed>
    bool finish_typed(const Frame& f, bj::error_code& ec) {
        if (!check_required(f, ec)) return false;
        if (f.tag != Tag::function) {
            if (f.target) whole_ = &static_cast<Typed*>(f.target)->json;
            return true;
        }
        if (f.seen & (1u << field_index(f.node, "function"))) return true;
        return record_fault("missing field `function`", ec, true);
    }

    void take_whole(std::string_view value) {
        if (whole_) whole_->assign(value);
        whole_ = nullptr;
    }

    RequestLayout::Span span_of(std::string_view value) const {
        const auto begin = static_cast<std::size_t>(value.data() - text_.data());
        return {begin, begin + value.size()};
    }

    void note_request_member(int field, std::string_view value) {
        switch (field) {
            case kRequestModel: layout_->model = span_of(value); break;
            case kRequestMessages: layout_->messages = span_of(value); break;
            case kRequestStreamOptions: layout_->stream_options = span_of(value); break;
            default: break;
        }
    }

    std::string path_of(std::size_t depth) const {
        std::string out;
        for (std::size_t i = 0; i < depth; ++i) {
            const Frame& f = frames_[i];
            if (f.node == Node::Skip) break;  // values read past are not followed
            if (is_list(f.node)) {
                out += '[';
                out += std::to_string(f.index);
                out += ']';
            } else {
                if (!out.empty()) out += '.';
                out += f.key;
            }
        }
        return out;
    }
    std::string value_path() const { return path_of(frames_.size()); }
    std::string record_path() const { return path_of(frames_.empty() ? 0 : frames_.size() - 1); }

    // A value of the wrong kind or range: at the value's own path, where the value ends (or, for an
    // object or array, just before it).
    bool value_fault(std::string message, bj::error_code& ec, bool before = false) {
        return raise(Fault{std::move(message), value_path(), event_, before, false}, ec);
    }

    // A missing or repeated member: at the record's path.
    bool record_fault(std::string message, bj::error_code& ec, bool before) {
        return raise(Fault{std::move(message), record_path(), event_, before, true}, ec);
    }

    // A member value that matched none of its union's forms (the member's key is still current).
    bool union_fault(std::string_view name, bj::error_code& ec) {
        std::string message = std::string(kUnionMismatch) + std::string(name);
        return raise(Fault{std::move(message), value_path(), event_, false, true}, ec);
    }

    bool raise(Fault f, bj::error_code& ec) {
        if (union_frame_ != kNoUnion) {
            // Inside a union's value: read past the rest of it, then report the union as a whole.
            frames_[union_frame_].failed = true;
            for (std::size_t i = union_frame_; i < frames_.size(); ++i) frames_[i].node = Node::Skip;
            return true;
        }
        fault_ = std::move(f);
        ec = bj::error::exception;
        return false;
    }

    Expect expect_;  // for the value after the last key (or the top-level value)
    bool keep_unknown_;
    bool outline_;
    std::size_t messages_read_ = 0;
    bool raw_member_ = false;  // the member just keyed is wanted as written
    std::optional<HeldMember>* held_slot_ = nullptr;  // where it goes when the part being read holds it
    std::size_t held_depth_ = 0;                      // the frames open at that part's key
    std::string* whole_ = nullptr;  // where the value of another type just read goes, waiting for its text
    std::string_view text_;
    RequestLayout* layout_;
    bool each_message_;
    boost::container::small_vector<Frame, 16> frames_;  // a request nests a few levels: no allocation
    std::size_t union_frame_ = kNoUnion;
    std::string_view union_name_;
    PartDraft draft_;
    bj::value_stack stack_;
    bj::value* generic_target_ = nullptr;
    Event event_ = Event::Begin;
    std::optional<Fault> fault_;
};

// Bytes read when the reader reported `f`, given where the parser stopped.
std::size_t consumed_at(std::string_view text, std::size_t stop, const Fault& f) {
    std::size_t i = stop;
    const auto literal = [&](char first, std::size_t length) {
        return stop + (stop < text.size() && text[stop] == first ? length : 1);
    };
    if (!f.before) {
        switch (f.event) {
            case Event::String:
            case Event::Key:
            case Event::End: i = stop + 1; break;
            case Event::Null: i = literal('n', 4); break;
            case Event::True: i = literal('t', 4); break;
            case Event::False: i = literal('f', 5); break;
            case Event::Number:
            case Event::Begin: break;
        }
    }
    if (f.closes_record) {
        while (i < text.size() && json::is_blank(text[i])) ++i;
        if (i < text.size() && text[i] == '}') ++i;
    }
    return std::min(i, text.size());
}

JsonReadError describe_failure(std::string_view text, std::size_t stop, const Decoder& decoder,
                               const bj::error_code& ec) {
    if (const auto& f = decoder.fault()) {
        const auto at = json::position_after(text, consumed_at(text, stop, *f));
        return JsonReadError{false, f->path, f->message, at.line, at.column};
    }
    if (const auto fault = json::find_syntax_fault(text)) {
        const auto at = json::position_after(text, fault->consumed);
        return JsonReadError{true, decoder.path(fault->in_value), std::string(fault->message), at.line, at.column};
    }
    // Only the fast reader saw a fault (the two readings are meant to agree): keep its account.
    const auto at = json::position_after(text, std::min(stop + 1, text.size()));
    return JsonReadError{true, decoder.path(true), ec.message(), at.line, at.column};
}

// Fills `record` in place; nothing when the text reads.
template <typename Record>
std::optional<JsonReadError> read_into(Record& record, std::string_view text, Node root, UnknownMembers unknown,
                                       RequestLayout* layout = nullptr, bool each_message = false) {
    try {
        Decoder decoder(root, &record, unknown, text, layout, each_message);
        bj::error_code ec;
        const std::size_t stop = json::read_events(text, decoder, ec);
        // The reader stops after the value and its trailing blanks; anything left is a fault.
        if (!ec && stop == text.size()) return std::nullopt;
        return describe_failure(text, stop, decoder, ec);
    } catch (const std::exception& e) {
        return JsonReadError{false, {}, e.what(), 0, 0};
    }
}

// The bypass's reading: the request's outline and the places of its members, the whole text checked by the
// same rules. False, `request` left empty, when the text does not read; the whole reading then says why.
bool read_outline(ChatRequest& request, std::string_view text) {
    try {
        Decoder decoder(Node::Request, &request.record, UnknownMembers::drop, text, &request.layout, false,
                        Reading::outline);
        bj::error_code ec;
        if (json::read_events(text, decoder, ec) == text.size() && !ec) {
            request.message_count = decoder.messages_read();
            return true;
        }
    } catch (const std::exception&) {
        // not read: the whole reading reports it
    }
    request = ChatRequest{};
    return false;
}

template <typename Record>
Result<Record, JsonReadError> read_record(std::string_view text, Node root, UnknownMembers unknown) {
    Record record;
    if (auto error = read_into(record, text, root, unknown)) return fail(std::move(*error));
    return record;
}

}  // namespace

std::string JsonReadError::display() const {
    std::string out;
    if (!path.empty()) {
        out += path;
        out += ": ";
    }
    out += message;
    if (line != 0) fmt::format_to(std::back_inserter(out), " at line {} column {}", line, column);
    return out;
}

Result<ChatCompletionRequest, JsonReadError> read_chat_request(std::string_view json, UnknownMembers unknown) {
    return read_record<ChatCompletionRequest>(json, Node::Request, unknown);
}

Result<ChatRequest, JsonReadError> read_client_request(std::string body, ClientBody keep) {
    Result<ChatRequest, JsonReadError> out{ChatRequest{}};
    ChatRequest& request = out.value();
    const bool changeable = keep == ClientBody::changeable;
    const auto unknown = changeable ? UnknownMembers::keep : UnknownMembers::drop;
    // A body going on unchanged may still ask for usage, on a stream: its members' places are kept too.
    auto* layout = keep != ClientBody::none ? &request.layout : nullptr;
    if (keep != ClientBody::unchanged || !read_outline(request, body)) {
        if (auto error = read_into(request.record, body, Node::Request, unknown, layout, changeable))
            return fail(std::move(*error));
        request.message_count = request.record.messages.size();
    }
    if (layout) {
        // What follows the request object is blanks alone; so is what stands before its brace.
        std::size_t end = body.rfind('}');
        while (end > 0 && json::is_blank(body[end - 1])) --end;
        request.layout.after_members = end;
    }
    if (keep != ClientBody::none) request.body = std::move(body);
    return out;
}

Result<ChatCompletionResponse, JsonReadError> read_chat_response(std::string_view json) {
    return read_record<ChatCompletionResponse>(json, Node::Response, UnknownMembers::drop);
}

}  // namespace vestibar

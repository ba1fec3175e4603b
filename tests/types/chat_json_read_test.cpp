/*
 * Checks how JSON bodies become chat requests and replies: which members are read, what is
 * refused, and the exact wording and position of a refusal. Most request cases go through read_ok
 * or expect_rejections, which also give the body to read_client_request and so hold both readers
 * to the same verdict. Reply cases call read_chat_response directly, and the last test pins how an
 * error is rendered. Columns count bytes and are part of the expected text, so a change to a body
 * usually moves them.
 */
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "types/chat_json.hpp"

namespace vestibar {
namespace {

// `syntax` separates malformed JSON from well-formed JSON of the wrong shape. It is compared for
// the whole reading only; for the bypass the displayed text is compared.
struct Rejection {
    std::string body;
    bool syntax;
    std::string display;  // path, message and position, as the front end shows them
};

// The bypass checks a body by the same rules without building its records: it refuses what the whole
// reading refuses, in the same words, and reads what it reads, keeping only the model, "stream", the stream
// options and the number of messages.
void expect_rejections(const std::vector<Rejection>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto read = read_chat_request(c.body);
        // ASSERT leaves this helper at once, so a body that is wrongly accepted also keeps the
        // cases after it from running. The trace above names the body at fault.
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().syntax, c.syntax);
        EXPECT_EQ(read.error().display(), c.display);
        const auto bypassed = read_client_request(c.body, ClientBody::unchanged);
        ASSERT_FALSE(bypassed.ok());
        EXPECT_EQ(bypassed.error().display(), c.display);
    }
}

// gtest's ASSERT macros need a function that returns void, so this one uses EXPECT and hands back
// an empty request when the body is refused.
ChatCompletionRequest read_ok(std::string_view body) {
    auto read = read_chat_request(body);
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().display());
    if (!read.ok()) return {};
    const auto bypassed = read_client_request(std::string(body), ClientBody::unchanged);
    EXPECT_TRUE(bypassed.ok()) << (bypassed.ok() ? "" : bypassed.error().display());
    if (bypassed.ok()) {
        // Built from the full reading as the bypass should see it. Members not copied here, such
        // as temperature, tools and the messages, are expected to be unset in its record; for that
        // reason the number of messages is compared separately.
        ChatCompletionRequest outline;
        outline.model = read->model;
        outline.stream = read->stream;
        if (read->stream_options) outline.stream_options = StreamOptions{read->stream_options->include_usage, {}};
        EXPECT_EQ(bypassed->record, outline);
        EXPECT_EQ(bypassed->message_count, read->messages.size());
    }
    return std::move(read).value();
}

// Shared tail of the unknown-role refusals. The order of the names is part of the compared text.
constexpr const char* kRoles = "expected one of `system`, `user`, `assistant`, `tool`, `developer`";

TEST(ChatRequestRead, FillsEveryMember) {
    const auto r = read_ok(R"({
        "model": "gpt-4o", "temperature": 0.5, "top_p": 1, "max_tokens": 4294967295, "stream": false,
        "stream_options": {"include_usage": true}, "stop": ["a", "b"], "tool_choice": "auto",
        "tools": [{"type": "function", "function": {"name": "ls", "description": "list", "parameters": {"type": "object"}}}],
        "messages": [
            {"role": "system", "content": "be brief"},
            {"role": "user", "content": [{"type": "text", "text": "look"},
                                         {"type": "image_url", "image_url": {"url": "data:image/png;base64,AA", "detail": "low"}}]},
            {"role": "assistant", "content": null, "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "ls", "arguments": "{\"d\":1}"}}]},
            {"role": "tool", "content": "a.txt", "tool_call_id": "c1", "name": "ls"}
        ]})");
    EXPECT_EQ(r.model, "gpt-4o");
    // 0.5 and 1 have exact float forms, so these comparisons need no tolerance.
    EXPECT_EQ(r.temperature, 0.5f);
    EXPECT_EQ(r.top_p, 1.0f);
    // The largest 32-bit unsigned value; WrongKindsAndRanges shows that one more is refused.
    EXPECT_EQ(r.max_tokens, 4294967295u);
    EXPECT_EQ(r.stream, false);
    EXPECT_EQ(r.stream_options, StreamOptions{true});
    EXPECT_EQ(r.stop, StopSequences(std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.tool_choice, ToolChoice("auto"));
    ASSERT_TRUE(r.tools.has_value());
    ASSERT_EQ(r.tools->size(), 1u);
    EXPECT_EQ((*r.tools)[0].function.name, "ls");
    EXPECT_EQ((*r.tools)[0].function.parameters, boost::json::value({{"type", "object"}}));
    ASSERT_EQ(r.messages.size(), 4u);
    EXPECT_EQ(r.messages[0].role, MessageRole::system);
    EXPECT_EQ(r.messages[0].content, MessageContent("be brief"));
    const MessageContent::Parts parts{TextPart{"look"}, ImagePart{ImageUrl{"data:image/png;base64,AA", "low"}}};
    EXPECT_EQ(r.messages[1].content, MessageContent(parts));
    EXPECT_EQ(r.messages[2].role, MessageRole::assistant);
    // An explicit null reads as absent content here because the message comes from the assistant.
    EXPECT_FALSE(r.messages[2].content.has_value());
    // The arguments stay text: the body's "{\"d\":1}" loses its escapes and becomes the string
    // {"d":1}, without being parsed. The tool's `parameters` above are compared as a JSON value
    // instead.
    const std::vector<ToolCall> calls{ToolCall{"c1", "function", ToolCallFunction{"ls", R"({"d":1})"}}};
    EXPECT_EQ(r.messages[2].tool_calls, calls);
    EXPECT_EQ(r.messages[3].tool_call_id, "c1");
    EXPECT_EQ(r.messages[3].name, "ls");
}

TEST(ChatRequestRead, NullOptionalMembersAreAbsentAndUnknownMembersCanBeDropped) {
    // Calls the reader directly because read_ok has no way to pass UnknownMembers::drop. Unknown
    // members stand both in the message (`refusal`, with nested values) and at the top level
    // (`seed`, `response_format`, `user`, `n`).
    const auto read = read_chat_request(R"({"model":"m","messages":[{"role":"user","content":"x","name":null,"refusal":{"a":[1,{"b":null}]}}],
        "temperature":null,"top_p":null,"max_tokens":null,"stream":null,"stream_options":null,"tools":null,
        "tool_choice":null,"stop":null,"seed":7,"response_format":{"type":"json_object"},"user":"u","n":[true]})",
                                        UnknownMembers::drop);
    ASSERT_TRUE(read.ok()) << read.error().display();
    const auto& r = *read;
    // Holds nothing but the model and one message, so a null that was read as a value, or an
    // unknown member that was kept, would break the equality.
    ChatCompletionRequest expected;
    expected.model = "m";
    expected.messages.push_back(ChatMessage{MessageRole::user, MessageContent("x"), {}, {}, {}});
    EXPECT_EQ(r, expected);
}

// The path names the object that lacks the member or repeats it, down to
// messages[0].tool_calls[0].function, and is left out for the body itself.
TEST(ChatRequestRead, MissingAndRepeatedMembers) {
    // A member is known to be missing only when its object closes, so the column is that of the
    // closing brace: {"model":"m"} is 13 bytes long and is refused at column 13. A null counts as
    // given, so `temperature` as null and then as 1 is a duplicate.
    expect_rejections({
        {R"({"messages":[{"role":"user","content":"x"}]})", false, "missing field `model` at line 1 column 44"},
        {R"({"model":"m"})", false, "missing field `messages` at line 1 column 13"},
        {R"({"model":"m","messages":[{"content":"x"}]})", false, "messages[0]: missing field `role` at line 1 column 40"},
        {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"description":"d"}}]})", false,
         "tools[0].function: missing field `name` at line 1 column 85"},
        {R"({"model":"m","messages":[],"tools":[{"function":{"name":"f","description":"d","parameters":1}}]})", false,
         "tools[0]: missing field `type` at line 1 column 94"},
        {R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f"}}]}]})",
         false, "messages[0].tool_calls[0].function: missing field `arguments` at line 1 column 123"},
        // a repeated key is reported where the second one ends (blanks after it included)
        {R"({"model":"m","model" :"n","messages":[]})", false, "duplicate field `model` at line 1 column 21"},
        {R"({"model":"m","messages":[{"role":"user","content":"a","content":"b"}]})", false,
         "messages[0]: duplicate field `content` at line 1 column 63"},
        {R"({"model":"m","messages":[],"temperature":null,"temperature":1})", false,
         "duplicate field `temperature` at line 1 column 59"},
    });
}

TEST(ChatRequestRead, RolesMatchExactly) {
    // Turns the role that was read back into text, so both directions of the mapping are checked
    // for the five names.
    for (const char* role : {"system", "user", "assistant", "tool", "developer"}) {
        const std::string body = std::string(R"({"model":"m","messages":[{"role":")") + role + R"(","content":"x"}]})";
        EXPECT_EQ(to_string(read_ok(body).messages[0].role), role);
    }
    // Case matters, and an empty name is an unknown one. The column is the value's last byte: the
    // value starts at column 34, so "admin" with its quotes ends at 40, "User" at 39 and "" at 35.
    // The number 5 is a fault of type instead, with its own wording.
    expect_rejections({
        {R"({"model":"m","messages":[{"role":"admin","content":"x"}]})", false,
         std::string("messages[0].role: unknown variant `admin`, ") + kRoles + " at line 1 column 40"},
        {R"({"model":"m","messages":[{"role":"User","content":"x"}]})", false,
         std::string("messages[0].role: unknown variant `User`, ") + kRoles + " at line 1 column 39"},
        {R"({"model":"m","messages":[{"role":"","content":"x"}]})", false,
         std::string("messages[0].role: unknown variant ``, ") + kRoles + " at line 1 column 35"},
        {R"({"model":"m","messages":[{"role":5,"content":"x"}]})", false,
         "messages[0].role: invalid type: integer `5`, expected enum MessageRole at line 1 column 34"},
    });
}

// A scalar is reported at its last byte: "abc" fills columns 25 to 29 and gives 29. An array that
// is the whole body has nothing before it, hence column 0.
TEST(ChatRequestRead, WrongKindsAndRanges) {
    // Two wordings are kept apart: `invalid type` for the wrong kind of value, `invalid value` for
    // the right kind out of range. For max_tokens, -1 and 4294967296 are integers outside
    // 0..4294967295, while 1.5, 100.0 and 1e20 are floating point by their spelling, even where
    // the number is whole. For temperature, 1e39 is the right kind but beyond the largest float,
    // about 3.4e38.
    expect_rejections({
        {R"({"model":"m","messages":"abc"})", false,
         "messages: invalid type: string \"abc\", expected a sequence at line 1 column 29"},
        // an object or array is reported just before it: here the column of the colon
        {R"({"model":"m","messages":{}})", false, "messages: invalid type: map, expected a sequence at line 1 column 24"},
        {R"({"model":"m","messages":[1]})", false,
         "messages[0]: invalid type: integer `1`, expected struct ChatMessage at line 1 column 26"},
        {R"({"model":"m","messages":[[]]})", false,
         "messages[0]: invalid type: sequence, expected struct ChatMessage at line 1 column 25"},
        {R"({"model":null,"messages":[]})", false, "model: invalid type: null, expected a string at line 1 column 13"},
        {R"({"model":["m"],"messages":[]})", false, "model: invalid type: sequence, expected a string at line 1 column 9"},
        {R"({"model":"m","messages":[],"stream":"yes"})", false,
         "stream: invalid type: string \"yes\", expected a boolean at line 1 column 41"},
        {R"({"model":"m","messages":[],"stream":1})", false,
         "stream: invalid type: integer `1`, expected a boolean at line 1 column 37"},
        {R"({"model":"m","messages":[],"temperature":"hot"})", false,
         "temperature: invalid type: string \"hot\", expected f32 at line 1 column 46"},
        {R"({"model":"m","messages":[],"temperature":true})", false,
         "temperature: invalid type: boolean `true`, expected f32 at line 1 column 45"},
        // beyond the 32-bit range: refused rather than sent on as null
        {R"({"model":"m","messages":[],"temperature":1e39})", false,
         "temperature: invalid value: floating point `1e39`, expected f32 at line 1 column 45"},
        {R"({"model":"m","messages":[],"top_p":-3.5e38})", false,
         "top_p: invalid value: floating point `-3.5e38`, expected f32 at line 1 column 42"},
        {R"({"model":"m","messages":[],"stream_options":true})", false,
         "stream_options: invalid type: boolean `true`, expected struct StreamOptions at line 1 column 48"},
        {R"({"model":"m","messages":[],"tools":{}})", false, "tools: invalid type: map, expected a sequence at line 1 column 35"},
        {R"({"model":"m","messages":[],"max_tokens":-1})", false,
         "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 42"},
        {R"({"model":"m","messages":[],"max_tokens":4294967296})", false,
         "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
        {R"({"model":"m","messages":[],"max_tokens":18446744073709551615})", false,
         "max_tokens: invalid value: integer `18446744073709551615`, expected u32 at line 1 column 60"},
        {R"({"model":"m","messages":[],"max_tokens":1.5})", false,
         "max_tokens: invalid type: floating point `1.5`, expected u32 at line 1 column 43"},
        {R"({"model":"m","messages":[],"max_tokens":100.0})", false,
         "max_tokens: invalid type: floating point `100.0`, expected u32 at line 1 column 45"},
        {R"({"model":"m","messages":[],"max_tokens":1e20})", false,
         "max_tokens: invalid type: floating point `1e20`, expected u32 at line 1 column 44"},
        {R"({"model":"m","messages":[],"max_tokens":"a\"b\n"})", false,
         "max_tokens: invalid type: string \"a\\\"b\\n\", expected u32 at line 1 column 48"},
        {R"([{"model":"m"}])", false, "invalid type: sequence, expected struct ChatCompletionRequest at line 1 column 0"},
        {R"("x")", false, "invalid type: string \"x\", expected struct ChatCompletionRequest at line 1 column 3"},
        {"null", false, "invalid type: null, expected struct ChatCompletionRequest at line 1 column 4"},
    });
}

TEST(ChatRequestRead, FloatsAtTheEdgeOfTheRangeAreKept) {
    // 3.4028235e38 rounds to the largest float and is kept. -1e-50 is too small for a float and
    // becomes zero instead of a fault; the check on it passes for either sign of zero, since -0.0f
    // equals 0.0f.
    const auto r = read_ok(R"({"model":"m","messages":[],"temperature":3.4028235e38,"top_p":-1e-50})");
    EXPECT_EQ(r.temperature, std::numeric_limits<float>::max());
    EXPECT_EQ(r.top_p, 0.0f);
}

TEST(ChatRequestRead, ContentMustBeTextOrParts) {
    // Content has two allowed shapes, and a value that fits neither gets this one message. The
    // path stops at messages[0].content, whether the part lacks its text, repeats a key or is a
    // bare string.
    const std::string mismatch = "data did not match any variant of untagged enum MessageContent";
    // In the first body the 5 is at column 51 and the message's closing brace at 52, which is the
    // column reported. In the second a blank follows the 5, so that blank is the byte at 52 and
    // the column stays the same.
    expect_rejections({
        // the union's fault is reported after its value and the closing brace of the message
        {R"({"model":"m","messages":[{"role":"user","content":5}]})", false,
         "messages[0].content: " + mismatch + " at line 1 column 52"},
        {R"({"model":"m","messages":[{"role":"user","content":5 ,"name":"n"}]})", false,
         "messages[0].content: " + mismatch + " at line 1 column 52"},
        {R"({"model":"m","messages":[{"role":"user","content":true}]})", false,
         "messages[0].content: " + mismatch + " at line 1 column 55"},
        {R"({"model":"m","messages":[{"role":"user","content":{"type":"text","text":"a"}}]})", false,
         "messages[0].content: " + mismatch + " at line 1 column 77"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":5,"text":"x"}]}]})", false,
         "messages[0].content: " + mismatch + " at line 1 column 74"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":null,"input_audio":{}}]}]})", false,
         "messages[0].content: " + mismatch + " at line 1 column 83"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"text":"x"}]}]})", false,
         "messages[0].content: " + mismatch + " at line 1 column 65"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text"}]}]})", false,
         "messages[0].content: " + mismatch + " at line 1 column 68"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"detail":"x"}}]}]})",
         false, "messages[0].content: " + mismatch + " at line 1 column 100"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","text":"b"}]}]})", false,
         "messages[0].content: " + mismatch + " at line 1 column 90"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},"b"]}]})", false,
         "messages[0].content: " + mismatch + " at line 1 column 83"},
        // a syntax fault inside the content is still a syntax fault, found after the mismatch
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":5}, x]}]})", true,
         "messages[0].content: expected value at line 1 column 64"},
    });
}

TEST(ChatRequestRead, ContentPartsTakeTheirTypeFromAnywhereInTheObject) {
    // In the first two parts `type` comes after the member it governs, so the kind of a part
    // cannot be settled from its first key.
    const auto r = read_ok(R"({"model":"m","messages":[{"role":"user","content":[
        {"text":"a","type":"text"},{"image_url":{"url":"u"},"type":"image_url","extra":1},{"type":"text","text":""}]}]})");
    // The image part's unknown member is kept as raw JSON text with its leading comma, while the
    // absent `detail` is nullopt. The empty text still makes a text part and is not skipped.
    const MessageContent::Parts expected{TextPart{"a"}, ImagePart{ImageUrl{"u", std::nullopt}, R"(,"extra":1)"},
                                         TextPart{""}};
    EXPECT_EQ(r.messages[0].content, MessageContent(expected));
    // An empty list is content with no parts, which differs from absent content.
    EXPECT_EQ(read_ok(R"({"model":"m","messages":[{"role":"user","content":[]}]})").messages[0].content,
              MessageContent(MessageContent::Parts{}));
}

// Tool-calling clients send the assistant turn back with "content": null or without content.
TEST(ChatRequestRead, OnlyAssistantMessagesMayLackContent) {
    // Null after the role, null before the role, and no content at all. In the second body the
    // null is met while the role is still unknown, so it cannot be judged until the role has been
    // read.
    for (const char* body : {R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]}]})",
                             R"({"model":"m","messages":[{"content":null,"role":"assistant"}]})",
                             R"({"model":"m","messages":[{"role":"assistant"}]})"}) {
        SCOPED_TRACE(body);
        const auto r = read_ok(body);
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_FALSE(r.messages[0].content.has_value());
        // Absent content reads as empty text, so content.has_value() is what tells it from an
        // empty string.
        EXPECT_EQ(r.messages[0].text_content(), "");
    }
    const std::string mismatch = "data did not match any variant of untagged enum MessageContent";
    // How the content is lacking decides the wording. A null from a user or tool is a mismatch at
    // messages[0].content, reported at the message's closing brace (column 55 in both bodies),
    // whereas content that was never given is a missing field of messages[0]. With the role
    // missing too, the role is what gets reported.
    expect_rejections({
        {R"({"model":"m","messages":[{"role":"user","content":null}]})", false,
         "messages[0].content: " + mismatch + " at line 1 column 55"},
        {R"({"model":"m","messages":[{"content":null,"role":"tool"}]})", false,
         "messages[0].content: " + mismatch + " at line 1 column 55"},
        {R"({"model":"m","messages":[{"role":"system"}]})", false, "messages[0]: missing field `content` at line 1 column 42"},
        {R"({"model":"m","messages":[{"content":null}]})", false, "messages[0]: missing field `role` at line 1 column 41"},
    });
}

TEST(ChatRequestRead, ToolChoiceIsTextOrObject) {
    EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"tool_choice":"none"})").tool_choice, ToolChoice("none"));
    // `function` stands before `type` here, so the order of the keys does not matter.
    EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"f"},"type":"function"}})").tool_choice,
              ToolChoice(ToolChoiceObject{"function", ToolChoiceFunction{"f"}}));
    const std::string mismatch = "data did not match any variant of untagged enum ToolChoice";
    // As with message content, the mismatch is reported one byte past the value: the lone 5 is at
    // column 42 and its refusal at 43. The object forms lack `function` or the name inside it; a
    // list is refused even when it holds a word that would be accepted alone.
    expect_rejections({
        {R"({"model":"m","messages":[],"tool_choice":{"type":"function"}})", false,
         "tool_choice: " + mismatch + " at line 1 column 61"},
        {R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{}}})", false,
         "tool_choice: " + mismatch + " at line 1 column 75"},
        {R"({"model":"m","messages":[],"tool_choice":5})", false, "tool_choice: " + mismatch + " at line 1 column 43"},
        {R"({"model":"m","messages":[],"tool_choice":["auto"]})", false, "tool_choice: " + mismatch + " at line 1 column 50"},
    });
}

TEST(ChatRequestRead, StopIsOneStringOrAList) {
    // Inside the raw string the body holds a backslash and an n, which JSON reads as one line
    // feed. The expected value is that single character.
    EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"stop":"\n"})").stop, StopSequences("\n"));
    // An empty list stays an empty list and does not turn into an absent `stop`.
    EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"stop":[]})").stop, StopSequences(std::vector<std::string>{}));
    const std::string mismatch = "data did not match any variant of untagged enum StopSequences";
    // One number spoils the whole list, and the path stays at `stop` without an index. [1] fills
    // columns 35 to 37 and is refused at 38, one byte past its end.
    expect_rejections({
        {R"({"model":"m","messages":[],"stop":[1]})", false, "stop: " + mismatch + " at line 1 column 38"},
        {R"({"model":"m","messages":[],"stop":{}})", false, "stop: " + mismatch + " at line 1 column 37"},
        {R"({"model":"m","messages":[],"stop":false})", false, "stop: " + mismatch + " at line 1 column 40"},
    });
}

// The bodies with `x` show that the value of an unknown member must still be valid JSON. 1e400 is
// refused because it exceeds the range of a double.
TEST(ChatRequestRead, SyntaxFaults) {
    expect_rejections({
        {"", true, "EOF while parsing a value at line 1 column 0"},
        {"x", true, "expected value at line 1 column 1"},
        {"{x", true, "key must be a string at line 1 column 2"},
        {R"({"model")", true, "EOF while parsing an object at line 1 column 8"},
        {R"({"model" "m"})", true, "expected `:` at line 1 column 10"},
        {R"({"model":)", true, "model: EOF while parsing a value at line 1 column 9"},
        {R"({"model":"m")", true, "EOF while parsing an object at line 1 column 12"},
        {R"({"model":"m",)", true, "EOF while parsing a value at line 1 column 13"},
        {R"({"model":"m" "messages":[]})", true, "expected `,` or `}` at line 1 column 14"},
        {R"({"model":"m","messages":[],})", true, "trailing comma at line 1 column 28"},
        {R"({"model":"m","messages":[)", true, "messages: EOF while parsing a list at line 1 column 25"},
        {R"({"model":"m","messages":[{"role":"user","content":"x"} {}]})", true,
         "messages: expected `,` or `]` at line 1 column 56"},
        {R"({"model":"m","messages":[{"role":"user","content":"abc)", true,
         "messages[0].content: EOF while parsing a string at line 1 column 54"},
        {R"({"model":"m","messages":[]} x)", true, "trailing characters at line 1 column 29"},
        {R"({"model":"m","messages":[]}})", true, "trailing characters at line 1 column 28"},
        {R"({"model":"m","messages":[],"x":[tru]})", true, "x: expected ident at line 1 column 36"},
        {R"({"model":"m","messages":[],"x":01})", true, "x: invalid number at line 1 column 33"},
        {R"({"model":"m","messages":[],"x":1.})", true, "x: invalid number at line 1 column 34"},
        {R"({"model":"m","messages":[],"x":-})", true, "x: invalid number at line 1 column 33"},
        {R"({"model":"m","messages":[],"x":1e400})", true, "x: number out of range at line 1 column 36"},
        {R"({"model":"m","messages":[],"x":"\q"})", true, "x: invalid escape at line 1 column 34"},
        {R"({"model":"m","messages":[],"x":"\ud800"})", true, "x: unexpected end of hex escape at line 1 column 39"},
        {R"({"model":"m","messages":[],"x":"\udc00"})", true, "x: lone leading surrogate in hex escape at line 1 column 38"},
        {"{\"model\":\"a\tb\",\"messages\":[]}", true,
         "model: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
    });
}

// Lines count from 1 and columns restart after a line feed; column 0 means that nothing of the
// line has been read yet.
TEST(ChatRequestRead, PositionsCountLinesAndColumns) {
    expect_rejections({
        {"{\n  \"model\": \"m\",\n  \"messages\": [\n    {\"role\": \"admin\", \"content\": \"x\"}\n  ]\n}", false,
         std::string("messages[0].role: unknown variant `admin`, ") + kRoles + " at line 4 column 20"},
        {"{\n  \"messages\": []\n}", false, "missing field `model` at line 3 column 1"},
        // just before an object that opens a line: the line feed was read last, column 0
        {"{\"model\": \"m\", \"messages\":\n{}}", false, "messages: invalid type: map, expected a sequence at line 2 column 0"},
        {"{\"model\": \"m\",\r\n \"messages\": [\r\n  x]}", true, "messages[0]: expected value at line 3 column 3"},
        // a raw line feed inside a string is read before it is reported
        {"{\"model\": \"m\n\"}", true, "model: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    });
}

TEST(ChatRequestRead, InvalidUtf8IsASyntaxFaultWhereverItIs) {
    // In order: a byte that UTF-8 never uses, an overlong form, an encoded surrogate, a code point
    // past U+10FFFF, and a sequence cut short inside a key, which therefore has no path. The
    // column is that of the string's closing quote: in the second body the quotes stand at 32 and
    // 35 around two bytes. The first literal is split because the escape \xff would otherwise take
    // in the b after it as another hex digit.
    expect_rejections({
        {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"a\xff" "b\"}]}", true,
         "messages[0].content: invalid unicode code point at line 1 column 55"},
        {"{\"model\":\"m\",\"messages\":[],\"x\":\"\xc0\x80\"}", true, "x: invalid unicode code point at line 1 column 35"},
        {"{\"model\":\"m\",\"messages\":[],\"x\":\"\xed\xa0\x80\"}", true, "x: invalid unicode code point at line 1 column 36"},
        {"{\"model\":\"m\xf4\x90\x80\x80\",\"messages\":[]}", true, "model: invalid unicode code point at line 1 column 16"},
        {"{\"mo\xe2\x82\":\"m\",\"messages\":[]}", true, "invalid unicode code point at line 1 column 7"},
    });
    const auto r = read_ok("{\"model\":\"m\xc3\xa9\",\"messages\":[{\"role\":\"user\",\"content\":\"\\u00e9\\ud83d\\ude00\xf0\x9f\x98\x80\"}]}");
    EXPECT_EQ(r.model, "m\xc3\xa9");
    EXPECT_EQ(r.messages[0].text_content(), "\xc3\xa9\xf0\x9f\x98\x80\xf0\x9f\x98\x80");
}

TEST(ChatRequestRead, DeepNestingIsRejectedWithoutExhaustingTheStack) {
    // Far deeper than the limit, so a reader that recursed without counting could run out of stack
    // here.
    const std::string deep_open(10'000, '[');
    const std::string deep_close(10'000, ']');
    const std::string tools =
        R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":)";
    const std::string unknown = R"({"model":"m","messages":[],"x":)";
    const std::string content = R"({"model":"m","messages":[{"role":"user","content":)";
    struct Case {
        std::string prefix;
        std::size_t depth_before;  // containers already open where the deep value starts
    };
    // The three prefixes put the deep value in a tool's parameters, in an unknown member and in
    // message content. With four containers already open, the 124th bracket opens level 128, so
    // the column is the prefix length plus 124; the unknown member gives 128 - 1 = 127 and the
    // content 128 - 3 = 125.
    for (const auto& c : {Case{tools, 4}, Case{unknown, 1}, Case{content, 3}}) {
        SCOPED_TRACE(c.prefix);
        // The closing tail fits only the tools prefix. That does no harm for the others, since
        // reading stops at the limit long before the tail.
        const std::string body = c.prefix + deep_open + deep_close + "}}]}";
        const auto read = read_chat_request(body);
        ASSERT_FALSE(read.ok());
        EXPECT_FALSE(read_client_request(body, ClientBody::unchanged).ok());
        // Too much nesting counts as a syntax fault, even where the brackets themselves are
        // balanced.
        EXPECT_TRUE(read.error().syntax);
        EXPECT_EQ(read.error().message, "recursion limit exceeded");
        // 127 levels are read; the 128th container is the fault
        EXPECT_EQ(read.error().column, c.prefix.size() + (128 - c.depth_before));
    }
    // Objects count towards the same limit as arrays. This text is never closed, but the limit is
    // met well before its end, so the error is not one about the input ending early.
    const std::string objects = R"({"model":"m","messages":[],"x":)";
    std::string nested;
    for (int i = 0; i < 10'000; ++i) nested += R"({"a":)";
    const auto read = read_chat_request(objects + nested);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, "recursion limit exceeded");

    // Four containers from the prefix and 123 brackets make 127 levels, the deepest nesting
    // accepted. read_ok checks it with both readers.
    std::string fits = tools;
    fits += std::string(123, '[') + std::string(123, ']') + "}}]}";
    read_ok(fits);
}

TEST(ChatRequestRead, BigStringsAreReadWhole) {
    // Two MiB of text with a line feed at index 0 and then at each 97th character, 21621 in all.
    // As 97 shares no factor with a power of two, the escapes fall at changing offsets within
    // blocks of such a size.
    std::string text(1 << 21, 'x');
    for (std::size_t i = 0; i < text.size(); i += 97) text[i] = '\n';
    std::string escaped;
    // A raw line feed inside a JSON string is a syntax fault, so the body needs the two-byte
    // escape. The comparisons below use the unescaped `text`.
    for (const char c : text) {
        if (c == '\n') escaped += "\\n";
        else escaped.push_back(c);
    }
    // The same string is sent as message content and inside a tool's parameters, so both a plain
    // text member and a free-form JSON value must bring it back whole.
    const auto r = read_ok(R"({"model":"m","messages":[{"role":"user","content":")" + escaped +
                           R"("}],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"big":")" +
                           escaped + R"("}}}]})");
    EXPECT_EQ(r.messages[0].text_content(), text);
    EXPECT_EQ((*r.tools)[0].function.parameters->at("big").as_string(), text);
}

TEST(ChatRequestRead, NumbersKeepTheirValues) {
    const auto r = read_ok(R"({"model":"m","messages":[],"temperature":0.1,"top_p":7,
        "tools":[{"type":"function","function":{"name":"f","description":"d",
        "parameters":{"small":0.30000000000000004,"big":18446744073709551615,"neg":-9223372036854775808,"tiny":1e-400}}}]})");
    // The member is a float, so 0.1 is compared with the nearest float and not with the double
    // 0.1.
    EXPECT_EQ(r.temperature, 0.1f);
    EXPECT_EQ(r.top_p, 7.0f);
    const auto& p = *(*r.tools)[0].function.parameters;
    // This is the double just above 0.3, so a reader that lost the last digits would give a
    // different value.
    EXPECT_EQ(p.at("small").as_double(), 0.30000000000000004);
    // 2^64 - 1 does not fit a signed 64-bit integer, and the next value is the lowest one that
    // does. as_uint64 and as_int64 throw when the value is stored as another kind, so a detour
    // through double would fail here too.
    EXPECT_EQ(p.at("big").as_uint64(), 18446744073709551615u);
    EXPECT_EQ(p.at("neg").as_int64(), INT64_MIN);
    // Too small for a double, the number becomes zero. The opposite case, 1e400, is refused in
    // SyntaxFaults.
    EXPECT_EQ(p.at("tiny").as_double(), 0.0);
}

// Also carries members that ReadsAReply does not check, such as `system_fingerprint`, a null
// `logprobs` and a null `refusal`; they must not make the reading fail.
constexpr const char* kReply = R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"qwen",
    "system_fingerprint":"fp","choices":[{"index":0,"logprobs":null,
    "message":{"role":"assistant","content":"{\"intent\":\"SHELL\"}","refusal":null},"finish_reason":"stop"}],
    "usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})";

TEST(ChatResponseRead, ReadsAReply) {
    const auto read = read_chat_response(kReply);
    ASSERT_TRUE(read.ok()) << read.error().display();
    const auto& r = *read;
    EXPECT_EQ(r.id, "chatcmpl-1");
    EXPECT_EQ(r.object, "chat.completion");
    EXPECT_EQ(r.created, 1700000000u);
    EXPECT_EQ(r.model, "qwen");
    ASSERT_EQ(r.choices.size(), 1u);
    // The content is itself JSON text. It comes back with its escapes removed but is still a
    // string.
    EXPECT_EQ(r.choices[0].message.text_content(), R"({"intent":"SHELL"})");
    EXPECT_EQ(r.choices[0].finish_reason, "stop");
    EXPECT_EQ(r.usage.prompt_tokens, 12u);
    EXPECT_EQ(r.usage.completion_tokens, 5u);
    EXPECT_EQ(r.usage.total_tokens, 17u);
}

TEST(ChatResponseRead, AssistantReplyWithNullContentReads) {
    // The rule for assistant messages in requests holds for replies too: null content is absent,
    // and its text is empty.
    const auto read = read_chat_response(R"({"id":"1","object":"o","created":0,"model":"m","choices":[{"index":0,
        "message":{"role":"assistant","content":null,"tool_calls":[]},"finish_reason":"tool_calls"}],
        "usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})");
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_FALSE(read->choices[0].message.content.has_value());
    EXPECT_EQ(read->choices[0].message.text_content(), "");
}

TEST(ChatResponseRead, Rejections) {
    // `head` is 47 bytes long and ends in a comma, so a case adds only the members that follow. In
    // the last case `"choices":[],` brings the length to 60 and `"usage":` to 68, which puts the 5
    // at column 69.
    const std::string head = R"({"id":"1","object":"o","created":0,"model":"m",)";
    const std::string choice = R"("choices":[{"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":"stop"}])";
    const std::string usage = R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2})";
    // Has no syntax flag because the bodies are well-formed JSON; the loop expects `syntax` to be
    // false throughout.
    struct Case {
        std::string body;
        std::string display;
    };
    // A wrong value is reported as soon as it is read: the body with `created` at -1 also lacks
    // the model, choices and usage, yet only the -1 is named. An absent member is noticed at the
    // closing brace, as in the first case, where 47 + 91 bytes come before the brace at 139.
    const std::vector<Case> cases = {
        {head + choice + "}", "missing field `usage` at line 1 column 139"},
        {head + R"("choices":[{"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":null}],)" + usage + "}",
         "choices[0].finish_reason: invalid type: null, expected a string at line 1 column 134"},
        {head + R"("choices":[],"usage":{"prompt_tokens":1,"total_tokens":2}})",
         "usage: missing field `completion_tokens` at line 1 column 104"},
        {R"({"id":"1","object":"o","created":-1})", "created: invalid value: integer `-1`, expected u64 at line 1 column 35"},
        {head + R"("choices":{},)" + usage + "}", "choices: invalid type: map, expected a sequence at line 1 column 57"},
        {head + R"("choices":[],"usage":5})", "usage: invalid type: integer `5`, expected struct Usage at line 1 column 69"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto read = read_chat_response(c.body);
        ASSERT_FALSE(read.ok());
        EXPECT_FALSE(read.error().syntax);
        EXPECT_EQ(read.error().display(), c.display);
    }
}

TEST(JsonReadErrorDisplay, LeavesOutWhatIsUnknown) {
    EXPECT_EQ((JsonReadError{false, "a.b", "m", 2, 3}.display()), "a.b: m at line 2 column 3");
    EXPECT_EQ((JsonReadError{true, "", "m", 1, 0}.display()), "m at line 1 column 0");
    EXPECT_EQ((JsonReadError{false, "", "out of memory", 0, 0}.display()), "out of memory");
}

}  // namespace
}  // namespace vestibar

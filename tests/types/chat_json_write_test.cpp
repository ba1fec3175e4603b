/*
 * Checks how a chat request turns back into JSON text by reading a body into a record, writing
 * that record and comparing the result with the expected bytes. Most tests go through one helper
 * that chains reader and writer, so an expectation covers both halves; a few build a record by
 * hand or call the string escaper directly. The tables pin down member order, number form, what
 * becomes of absent, null and empty values, and whether unmodelled members are kept or dropped.
 * Comparisons are on exact text, so a harmless-looking change in spacing or order shows up as a
 * failure.
 */
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "types/chat_json.hpp"
#include "json/writer.hpp"

namespace vestibar {
namespace {

// A failed read is recorded with EXPECT_TRUE, since the ASSERT macros return without a value and
// cannot be used in a function that returns a string. The helper then hands back an empty string
// instead of dereferencing a failed result. No expectation in these tests is empty, so the
// caller's comparison fails as well.
std::string rewrite(std::string_view body, UnknownMembers unknown = UnknownMembers::keep) {
    const auto read = read_chat_request(body, unknown);
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().display());
    return read.ok() ? write_chat_request(*read) : std::string();
}

TEST(ChatRequestWrite, DroppingUnknownMembersRewritesOnlyTheKnownOnesInDeclarationOrder) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // Dropping applies inside nested objects too: the second case loses seed and user from the
    // request and also x from its message. Null and false part ways here: a null temperature
    // vanishes, while stream false is written. A stream_options object whose members all disappear
    // still comes out as {}, so its presence survives. An integer temperature of 0 is written as
    // 0.0, but max_tokens 9 stays an integer.
    const Case cases[] = {
        {R"({ "model" : "m", "messages" : [ ] })", R"({"model":"m","messages":[]})"},
        {R"({"seed":1,"messages":[{"content":"hi","role":"user","x":1}],"presence_penalty":0.5,"user":"u",
             "response_format":{"type":"json_object"},"model":"m"})",
         R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
        {R"({"stop":["a"],"tool_choice":"auto","stream_options":{"include_usage":true},"stream":true,"max_tokens":9,
             "top_p":0.25,"temperature":0,"messages":[],"model":"m","tools":[]})",
         R"({"model":"m","messages":[],"temperature":0.0,"top_p":0.25,"max_tokens":9,"stream":true,)"
         R"("stream_options":{"include_usage":true},"tools":[],"tool_choice":"auto","stop":["a"]})"},
        {R"({"model":"m","messages":[],"temperature":null,"stream":false,"stream_options":{"include_usage":false}})",
         R"({"model":"m","messages":[],"stream":false,"stream_options":{"include_usage":false}})"},
        {R"({"model":"m","messages":[],"stream_options":{"include_obfuscation":false,"include_usage":null}})",
         R"({"model":"m","messages":[],"stream_options":{}})"},
        {R"({"model":"m","messages":[{"tool_calls":[{"function":{"arguments":"{}","name":"f"},"type":"function","id":"c"}],
             "tool_call_id":"t","name":"n","content":"x","role":"tool"}]})",
         R"({"model":"m","messages":[{"role":"tool","content":"x","name":"n","tool_call_id":"t",)"
         R"("tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}]})"},
    };
    for (const auto& c : cases) {
        // The trace adds the input to a failure message, because the line number alone would not
        // tell which table row failed.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(rewrite(c.in, UnknownMembers::drop), c.out);
    }
}

// What the records do not model travels on as written: after the modelled members of its own object, in
// the order received, its key and value byte for byte (numbers, escapes and the blanks inside a value
// included); only the blanks around the key and the colon go. Parts of other types are kept whole.
TEST(ChatRequestWrite, UnknownMembersTravelByteForByteAtEveryLevel) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // Several values are chosen so that parsing and reprinting them would show. The seed
    // 12345678901234567890 is larger than a signed 64-bit integer can hold and has more digits
    // than a double keeps, 1.50e+2 would not keep its spelling in a number formatter, and UklG\/
    // would lose its optional backslash. The schema inside response_format also keeps b before a,
    // unlike the parameters of a tool, whose keys are sorted.
    const Case cases[] = {
        // request: after every modelled member, whatever order they came in
        {R"({"seed" : 12345678901234567890, "model":"m", "response_format": {"type":"json_schema","json_schema":{"name":"n","strict":true,"schema":{"b":1, "a":[ 1.50e+2 ]}}}, "messages":[], "max_completion_tokens":5, "metadata":{"k":"é"}})",
         R"({"model":"m","messages":[],"seed":12345678901234567890,"response_format":{"type":"json_schema","json_schema":{"name":"n","strict":true,"schema":{"b":1, "a":[ 1.50e+2 ]}}},"max_completion_tokens":5,"metadata":{"k":"é"}})"},
        // an escaped key stays escaped; a repeated unknown key is passed on twice, as sent
        {R"({"model":"m","messages":[],"x":null,"x":1,"x":2})",
         R"({"model":"m","messages":[],"x":null,"x":1,"x":2})"},
        // message, developer role included
        {R"({"model":"m","messages":[{"role":"developer","content":"d","name":"n"},{"reasoning_content":"r","role":"assistant","content":"a","refusal":null}]})",
         R"({"model":"m","messages":[{"role":"developer","content":"d","name":"n"},{"role":"assistant","content":"a","reasoning_content":"r","refusal":null}]})"},
        // text part, image part and its image_url; a member of the other part's shape once the type is known
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t","cache_control":{"type":"ephemeral"}},{"type":"text","text":"u","image_url":5},{"cache_control":{},"image_url":{"url":"u","format":"png","detail":"low"},"type":"image_url"}]}]})",
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t","cache_control":{"type":"ephemeral"}},{"type":"text","text":"u","image_url":5},{"type":"image_url","image_url":{"url":"u","detail":"low","format":"png"},"cache_control":{}}]}]})"},
        // a member of the other part's shape before the type: kept where it stood
        {R"({"model":"m","messages":[{"role":"user","content":[{"a":1,"image_url":{"url":"x"},"b":2,"text":"t","type":"text"}]}]})",
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t","a":1,"image_url":{"url":"x"},"b":2}]}]})"},
        // parts of other types, in any role, exactly as sent
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio", "input_audio":{"data":"UklG\/","format":"wav"}},{"file":{"file_id":"f"},"type":"file"}]},{"role":"system","content":[{ "type" : "hologram", "text":5 }]}]})",
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio", "input_audio":{"data":"UklG\/","format":"wav"}},{"file":{"file_id":"f"},"type":"file"}]},{"role":"system","content":[{ "type" : "hologram", "text":5 }]}]})"},
        // tool (a top-level name included) and its function
        {R"({"model":"m","messages":[],"tools":[{"name":"top","type":"function","function":{"strict":true,"name":"f","parameters":{"type":"object"}}}]})",
         R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"},"strict":true},"name":"top"}]})"},
        // tool call and its function
        {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"f","arguments":"{}","thought":"t"}}]}]})",
         R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}","thought":"t"},"index":0}]}]})"},
        // tool choice object and its function; stream options
        {R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f","x":[]},"y":{}},"stream_options":{"include_obfuscation":false,"include_usage":true}})",
         R"({"model":"m","messages":[],"stream_options":{"include_usage":true,"include_obfuscation":false},"tool_choice":{"type":"function","function":{"name":"f","x":[]},"y":{}}})"},
        // stream options without a choice on usage keep only what the client wrote
        {R"({"model":"m","messages":[],"stream_options":{"include_obfuscation":false, "x" : [1]}})",
         R"({"model":"m","messages":[],"stream_options":{"include_obfuscation":false,"x":[1]}})"},
        {R"({"model":"m","messages":[],"stream_options":{ }})", R"({"model":"m","messages":[],"stream_options":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(rewrite(c.in), c.out);
        // Written text must be a fixed point: read and written again, it comes out unchanged. This
        // catches a member that moves again on each pass, for example an unknown one placed before
        // a modelled one.
        EXPECT_EQ(rewrite(c.out), c.out);
    }
}

TEST(ChatRequestWrite, FloatsInShortestFormWithAFraction) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // The number is held in single precision and written with the fewest digits that identify it.
    // The float nearest 0.3 is about 0.30000001192092896, so that long input and a plain 0.3 are
    // the same value and both give 0.3. Whole numbers gain .0, and negative zero keeps its sign.
    const Case cases[] = {
        {"1", "1.0"}, {"0.7", "0.7"}, {"0.1", "0.1"}, {"2", "2.0"}, {"1.5", "1.5"}, {"0.30000001192092896", "0.3"},
        {"-0.0", "-0.0"}, {"100", "100.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The views are turned into strings first because joining a std::string and a
        // std::string_view with + is not available before C++26.
        const std::string body = std::string(R"({"model":"m","messages":[],"temperature":)") + std::string(c.in) + "}";
        EXPECT_EQ(rewrite(body), std::string(R"({"model":"m","messages":[],"temperature":)") + std::string(c.out) + "}");
    }
}

TEST(ChatRequestWrite, ContentForms) {
    EXPECT_EQ(rewrite(R"({"model":"m","messages":[{"role":"user","content":[{"text":"a","type":"text"},
                          {"image_url":{"detail":"high","url":"data:image/png;base64,AA"},"type":"image_url"},
                          {"type":"image_url","image_url":{"url":"https://x/y.png"}}]}]})"),
              R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
              R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA","detail":"high"}},)"
              R"({"type":"image_url","image_url":{"url":"https://x/y.png"}}]}]})");
    // an assistant turn without content is sent as content null, read or built
    EXPECT_EQ(rewrite(R"({"model":"m","messages":[{"role":"assistant","tool_calls":[]}]})"),
              R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]}]})");
    // A record built in code has to give the same null content as one read from a body without
    // that member. Here the empty braces leave tool_calls absent and nothing is written for it,
    // whereas the body above sent an empty array and gets [] back. The record therefore has to
    // tell absent from empty.
    ChatCompletionRequest built;
    built.model = "m";
    built.messages.push_back(ChatMessage{MessageRole::assistant, std::nullopt, {}, {}, {}});
    EXPECT_EQ(write_chat_request(built), R"({"model":"m","messages":[{"role":"assistant","content":null}]})");
}

TEST(ChatRequestWrite, UnionsKeepTheFormTheyWereReadIn) {
    struct Case {
        std::string_view member;
        std::string_view written;
    };
    // A lone stop string must not become a one-element array, and an empty array must not be left
    // out. These are raw literals, so \n is a JSON escape of two characters: the reader turns it
    // into a newline and the writer escapes it again.
    const Case cases[] = {
        {R"("tool_choice":"none")", R"("tool_choice":"none")"},
        {R"("tool_choice":{"function":{"name":"f"},"type":"function"})", R"("tool_choice":{"type":"function","function":{"name":"f"}})"},
        {R"("stop":"\n")", R"("stop":"\n")"},
        {R"("stop":["a","\n"])", R"("stop":["a","\n"])"},
        {R"("stop":[])", R"("stop":[])"},
    };
    // Each row is only a fragment, placed after a fixed model and messages, so a row's text must
    // be one complete member without a leading comma.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(rewrite(std::string(R"({"model":"m","messages":[],)") + std::string(c.member) + "}"),
                  std::string(R"({"model":"m","messages":[],)") + std::string(c.written) + "}");
    }
}

TEST(ChatRequestWrite, ParametersSortedAtEveryLevel) {
    // Only object keys are sorted; arrays keep their order because position carries meaning there.
    // So required stays b, a, while the object {"z":1,"a":2} inside items becomes {"a":2,"z":1}.
    // The members around parameters follow the fixed order name, description, parameters instead
    // of the alphabet.
    EXPECT_EQ(
        rewrite(R"({"model":"m","messages":[],"tools":[{"function":{"parameters":{"type":"object","required":["b","a"],
            "properties":{"path":{"type":"string","description":"d"},"all":{"type":"boolean","default":false}},
            "items":[{"z":1,"a":2},null,1.5,-3]},"description":"List files","name":"ls"},"type":"function"}]})"),
        R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"ls","description":"List files",)"
        R"("parameters":{"items":[{"a":2,"z":1},null,1.5,-3],"properties":{"all":{"default":false,"type":"boolean"},)"
        R"("path":{"description":"d","type":"string"}},"required":["b","a"],"type":"object"}}}]})");
}

// Tools without a description or parameters are valid requests; they travel on as they came.
TEST(ChatRequestWrite, ToolDescriptionAndParametersAreOptional) {
    // Each body is already in the writer's own order and spacing, so it serves as both input and
    // expected output. The last one shows that a null parameters value is kept as null.
    for (std::string body : {
             R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}}]})",
             R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}]})",
             R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d"}}]})",
             R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":null}}]})",
         }) {
        auto r = read_chat_request(body);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(write_chat_request(*r), body);
    }
    // A null description is treated as absent and left out, in contrast to the null parameters
    // above.
    auto nulled = read_chat_request(R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":null}}]})");
    ASSERT_TRUE(nulled);
    EXPECT_EQ(write_chat_request(*nulled), R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}}]})");
}

TEST(ChatRequestWrite, StringsAreEscaped) {
    ChatCompletionRequest r;
    r.model = "a\"b\\c";
    r.messages.push_back(ChatMessage{MessageRole::user, MessageContent(std::string("line\nnext\ttab\r\x01\x1f\b\f/\x7f\xc3\xa9")),
                                     {}, {}, {}});
    const std::string written = write_chat_request(r);
    EXPECT_EQ(written, "{\"model\":\"a\\\"b\\\\c\",\"messages\":[{\"role\":\"user\",\"content\":"
                       "\"line\\nnext\\ttab\\r\\u0001\\u001f\\b\\f/\x7f\xc3\xa9\"}]}");
    // A default-constructed view has a null data pointer as well as length zero, so this also
    // checks that the escaper copes without any text to point at. The two quotes are still
    // written.
    std::string empty;
    json::append_escaped(empty, std::string_view());
    EXPECT_EQ(empty, "\"\"");
    // long runs without anything to escape, with escapes at every offset of an 8-byte step
    for (std::size_t at = 0; at < 20; ++at) {
        // Going through the reader again checks the meaning of the escaped text, not just its
        // bytes. The quote moves through offsets 0 to 19 of a 40-byte string, so plain text always
        // follows it.
        std::string text(40, 'x');
        text[at] = '"';
        r.messages[0].content = MessageContent(text);
        const auto back = read_chat_request(write_chat_request(r));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->messages[0].text_content(), text);
    }
}

// The escaper copies sixteen bytes per step and grows its room as escapes need: compare it with a
// byte-by-byte escaper on escapes at every offset of a step, on text that is all escapes, and after
// text already in the output.
TEST(ChatRequestWrite, EscapingMatchesByteByByteEscaping) {
    const auto reference = [](std::string_view s) {
        std::string out = "\"";
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '"') out += "\\\"";
            else if (c == '\\') out += "\\\\";
            else if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else if (c == '\b') out += "\\b";
            else if (c == '\f') out += "\\f";
            else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out += ch;
        }
        return out + "\"";
    };
    std::vector<std::string> texts;
    // Lengths 0 to 39 cover no full step, one and two full steps of sixteen, each with every
    // possible tail. Length 39, for instance, is two steps and 7 bytes left over.
    for (std::size_t length = 0; length < 40; ++length) {
        texts.emplace_back(length, 'x');
        for (std::size_t at = 0; at < length; ++at) {
            // The set mixes escapes that grow to two bytes with ones that grow to six, and 0x1f is
            // the last value that needs escaping.
            for (const char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
                std::string text(length, 'x');
                text[at] = special;
                texts.push_back(text);
            }
        }
    }
    std::string all_controls;
    // Cycles through all 32 control values, NUL included, which is why the text is built by
    // appending characters and not from a C string. The 2000 bytes grow to 10740 once escaped,
    // more than five times the input, so room reserved for the input length alone would run out.
    for (int i = 0; i < 2000; ++i) all_controls += static_cast<char>(i % 0x20);
    texts.push_back(all_controls);
    // Doubles in size over the first half and then runs plain, with bytes that need no escape at
    // the turn.
    texts.push_back(std::string(1000, '"') + "\xc3\xa9\x7f" + std::string(1000, 'y'));
    for (const auto& text : texts) {
        std::string out = "prefix:";
        json::append_escaped(out, text);
        // ASSERT stops at the first mismatch, as one mistake could otherwise report thousands of
        // texts. PrintToString makes control characters visible in the message.
        ASSERT_EQ(out, "prefix:" + reference(text)) << ::testing::PrintToString(text);
    }
}

TEST(ChatRequestWrite, RoundTripsAndAppends) {
    // Already in the writer's order and form, so the same text can be compared after one pass. The
    // arguments member is a string holding JSON, so its inner quotes must come back escaped.
    const std::string body =
        R"({"model":"gpt-4o","messages":[{"role":"system","content":"s"},{"role":"user","content":[{"type":"text","text":"t"}]},)"
        R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},)"
        R"({"role":"tool","content":"r","tool_call_id":"c"}],"temperature":0.7,"top_p":0.9,"max_tokens":100,"stream":true,)"
        R"("stream_options":{"include_usage":true},"tools":[{"type":"function","function":{"name":"f","description":"d",)"
        R"("parameters":{"a":{"b":[1,2]},"c":"d"}}}],"tool_choice":{"type":"function","function":{"name":"f"}},"stop":"END"})";
    EXPECT_EQ(rewrite(body), body);
    const auto read = read_chat_request(body);
    ASSERT_TRUE(read.ok());
    std::string out = "prefix:";
    // This overload appends to the caller's string, so what was there before must survive in front
    // of the request.
    write_chat_request(out, *read);
    EXPECT_EQ(out, "prefix:" + body);
    // Compares records as well as text: writing a request and reading it back must yield an equal
    // record.
    EXPECT_EQ(*read_chat_request(write_chat_request(*read)), *read);
}

}  // namespace
}  // namespace vestibar

/*
 * Feeds Messages API bodies through chat_request_from_messages and write_chat_request and compares
 * the written chat request, as text, with the expected JSON. translated() folds success and
 * failure into one string, so a table row can expect either, and expect_translations runs a whole
 * table of such rows. Because text is compared, member order, number format and the absence of
 * unset members are all pinned too. The cases go from turns and tool loops to tool definitions,
 * tool choice and settings, then to shapes that must fail with an exact reason. The last test
 * sends one translated request through read_chat_request and back.
 */
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "types/chat_json.hpp"
#include "wire/messages_request.hpp"

namespace vestibar {
namespace {

// The chat request a Messages body becomes, as written for the local model; or "fails: <reason>".
std::string translated(std::string_view body) {
    // parse throws on malformed JSON, so a typo in a case ends the test with an exception and
    // cannot pass for a "fails: " result.
    const auto value = boost::json::parse(body);
    // as_object() refers into value, which therefore has to be a named local that outlives the
    // call.
    const auto request = chat_request_from_messages(value.as_object());
    // A written request is a JSON object and starts with a brace, so no successful result can be
    // mistaken for one that starts with "fails: ".
    return request ? write_chat_request(*request) : "fails: " + request.error();
}

// Both members view string literals, which live as long as the program. A messages literal may run
// over several lines, since line breaks between JSON tokens are whitespace to the parser. A chat
// literal may not, because each break would become part of the expected text; long ones are
// therefore split into adjacent literals that the compiler joins.
struct Case {
    std::string_view messages;
    std::string_view chat;
};

// Takes a pointer range so that tables of different lengths share one plain function. It uses
// EXPECT, not ASSERT, so one failing row does not hide the rows after it.
void expect_translations(const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) {
        // Each row fails at the same source line, so the trace with the row's body is what tells
        // which one it was.
        SCOPED_TRACE(c->messages);
        EXPECT_EQ(translated(c->messages), c->chat);
    }
}

// The two ways of joining system text differ. Blocks within one system value are joined by a
// single line feed, while a system message found later among the turns is appended to the opening
// prompt after a blank line: "s" and "env" give "s\n\nenv". Without an opening prompt, the later
// message moves to the front by itself.
TEST(MessagesRequest, SystemAndTurnsBecomeChatMessages) {
    // An empty list of system blocks gives no system message at all, not one with empty content.
    // max_tokens appears in the output of the first row alone, because the other bodies do not set
    // it.
    const Case cases[] = {
        {R"({"model":"claude-haiku-4-5","max_tokens":100,"messages":[{"role":"user","content":"hi"}]})",
         R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":"hi"}],"max_tokens":100})"},
        // system as a string or as text blocks (their cache marks dropped), one system message either way
        {R"({"model":"m","system":"Be brief.","messages":[{"role":"user","content":"hi"}]})",
         R"({"model":"m","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}]})"},
        {R"({"model":"m","system":[{"type":"text","text":"You are an agent."},{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}],
             "messages":[{"role":"user","content":"hi"}]})",
         R"({"model":"m","messages":[{"role":"system","content":"You are an agent.\nBe brief."},{"role":"user","content":"hi"}]})"},
        {R"({"model":"m","system":[],"messages":[{"role":"user","content":"hi"}]})",
         R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
        // text blocks alone as one text; beside an image, parts; the image's data as a data URL or its address
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"<reminder>"},{"type":"text","text":"fix it"}]}]})",
         R"({"model":"m","messages":[{"role":"user","content":"<reminder>\nfix it"}]})"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"what is this?"},
             {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}},
             {"type":"image","source":{"type":"url","url":"https://example.com/a.jpg"}}]}]})",
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"what is this?"},)"
         R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0K"}},)"
         R"({"type":"image_url","image_url":{"url":"https://example.com/a.jpg"}}]}]})"},
        // a system message among the turns
        {R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"s"}]},{"role":"user","content":"u"}]})",
         R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}]})"},
        // Claude Code's environment message after the user's: joined to the system prompt that opens it all.
        {R"({"model":"m","system":"s","messages":[{"role":"user","content":"u"},{"role":"system","content":"env"}]})",
         R"({"model":"m","messages":[{"role":"system","content":"s\n\nenv"},{"role":"user","content":"u"}]})"},
        {R"({"model":"m","messages":[{"role":"user","content":"u"},{"role":"system","content":"env"}]})",
         R"({"model":"m","messages":[{"role":"system","content":"env"},{"role":"user","content":"u"}]})"},
    };
    expect_translations(std::begin(cases), std::end(cases));
}

// A tool loop: the assistant's tool_use blocks become its tool_calls (thinking dropped), the tool_result
// blocks that answer them `tool` messages in their order, before the text the user added beside them.
TEST(MessagesRequest, ToolUseAndToolResultsKeepTheLoopsOrder) {
    // In the first row the user's text comes before the two results in the body, yet "also check
    // b" is expected after both tool messages. The input objects become strings of compact JSON,
    // so {"command":"ls","timeout":5} is escaped once more inside arguments. The caller and
    // is_error members leave no trace, whether is_error is true or false. Content is null for a
    // turn that has only calls, but an empty string for a turn whose thinking was all it held.
    const Case cases[] = {
        {R"({"model":"m","messages":[
             {"role":"user","content":"list and read"},
             {"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"sig"},
               {"type":"text","text":"Looking."},
               {"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls","timeout":5}},
               {"type":"tool_use","id":"toolu_2","name":"Read","input":{"path":"a.txt"},"caller":{"type":"direct"}}]},
             {"role":"user","content":[{"type":"text","text":"also check b"},
               {"type":"tool_result","tool_use_id":"toolu_1","content":"a.txt\nb.txt"},
               {"type":"tool_result","tool_use_id":"toolu_2","content":[{"type":"text","text":"line 1"},{"type":"text","text":"line 2"}],"is_error":false}]}]})",
         R"({"model":"m","messages":[{"role":"user","content":"list and read"},)"
         R"({"role":"assistant","content":"Looking.","tool_calls":[)"
         R"({"id":"toolu_1","type":"function","function":{"name":"Bash","arguments":"{\"command\":\"ls\",\"timeout\":5}"}},)"
         R"({"id":"toolu_2","type":"function","function":{"name":"Read","arguments":"{\"path\":\"a.txt\"}"}}]},)"
         R"({"role":"tool","content":"a.txt\nb.txt","tool_call_id":"toolu_1"},)"
         R"({"role":"tool","content":"line 1\nline 2","tool_call_id":"toolu_2"},)"
         R"({"role":"user","content":"also check b"}]})"},
        // calls alone: no content; a result without content, and nothing beside it: no user message
        {R"({"model":"m","messages":[{"role":"user","content":"go"},
             {"role":"assistant","content":[{"type":"tool_use","id":"t","name":"Stop","input":{}}]},
             {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":true}]}]})",
         R"({"model":"m","messages":[{"role":"user","content":"go"},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"t","type":"function","function":{"name":"Stop","arguments":"{}"}}]},)"
         R"({"role":"tool","content":"","tool_call_id":"t"}]})"},
        // an assistant turn of thinking only stays a turn, without text
        {R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"assistant","content":[{"type":"redacted_thinking","data":"x"}]},
             {"role":"user","content":"b"}]})",
         R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"assistant","content":""},{"role":"user","content":"b"}]})"},
    };
    expect_translations(std::begin(cases), std::end(cases));
}

// A tool counts as the client's own when its type is absent, null or "custom"; the rows with
// another type disappear from the list without failing the request.
TEST(MessagesRequest, ClientToolsBecomeFunctionsAndHostedOnesAreLeftOut) {
    // The schema's members are expected in alphabetical order and not as they came: Bash's type,
    // properties, required goes out as properties, required, type. Glob has no description, and
    // none is written for it. In the second row dropping the only tool also drops the "auto"
    // choice; a choice that demands a call fails instead, as the failing cases further down show.
    const Case cases[] = {
        {R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":[
             {"name":"Bash","description":"Runs a command","input_schema":{"type":"object","properties":{"command":{"type":"string"}},"required":["command"]},"cache_control":{"type":"ephemeral"}},
             {"type":"custom","name":"Glob","input_schema":{"type":"object"}},
             {"type":"web_search_20250305","name":"web_search","max_uses":5},
             {"type":"bash_20250124","name":"bash"},
             {"type":null,"name":"Read","input_schema":{"type":"object"}}]})",
         R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":[)"
         R"({"type":"function","function":{"name":"Bash","description":"Runs a command",)"
         R"("parameters":{"properties":{"command":{"type":"string"}},"required":["command"],"type":"object"}}},)"
         R"({"type":"function","function":{"name":"Glob","parameters":{"type":"object"}}},)"
         R"({"type":"function","function":{"name":"Read","parameters":{"type":"object"}}}]})"},
        // hosted tools alone: no tools, and a choice among them is left to the model
        {R"({"model":"m","messages":[{"role":"user","content":"x"}],"tools":[{"type":"web_search_20250305","name":"web_search"}],"tool_choice":{"type":"auto"}})",
         R"({"model":"m","messages":[{"role":"user","content":"x"}]})"},
    };
    expect_translations(std::begin(cases), std::end(cases));
}

// The choice cases share one body and vary only its tool_choice; the settings cases after them are
// whole bodies of their own.
TEST(MessagesRequest, ToolChoiceAndSettings) {
    // The same tool in both shapes, as the body gives it and as the chat request must show it. The
    // two have to be changed together.
    constexpr std::string_view kTool = R"("tools":[{"name":"f","input_schema":{"type":"object"}}])";
    constexpr std::string_view kChatTool = R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}])";
    // Holds fragments, not whole documents: choice is the value of tool_choice, and chat begins
    // with a comma because it is pasted directly behind the tools.
    struct ChoiceCase {
        std::string_view choice;
        std::string_view chat;  // what follows the tools
    };
    // disable_parallel_tool_use is written inverted, so true becomes "parallel_tool_calls":false.
    // In the last row it is false, and then no parallel_tool_calls member is written.
    const ChoiceCase choices[] = {
        {R"({"type":"auto"})", R"(,"tool_choice":"auto")"},
        {R"({"type":"any"})", R"(,"tool_choice":"required")"},
        {R"({"type":"tool","name":"f"})", R"(,"tool_choice":{"type":"function","function":{"name":"f"}})"},
        {R"({"type":"none"})", R"(,"tool_choice":"none")"},
        {R"({"type":"auto","disable_parallel_tool_use":true})", R"(,"tool_choice":"auto","parallel_tool_calls":false)"},
        {R"({"type":"any","disable_parallel_tool_use":true})", R"(,"tool_choice":"required","parallel_tool_calls":false)"},
        {R"({"type":"tool","name":"f","disable_parallel_tool_use":false})",
         R"(,"tool_choice":{"type":"function","function":{"name":"f"}})"},
    };
    for (const auto& c : choices) {
        SCOPED_TRACE(c.choice);
        // The views are wrapped in std::string because operator+ does not join a string with a
        // string_view here. The closing brace comes last, since neither fragment contains it.
        const std::string body = R"({"model":"m","messages":[{"role":"user","content":"x"}],)" + std::string(kTool) +
                                 R"(,"tool_choice":)" + std::string(c.choice) + "}";
        // For {"type":"auto"} the expected text ends in the chat tool, then ,"tool_choice":"auto"
        // and the brace.
        EXPECT_EQ(translated(body), R"({"model":"m","messages":[{"role":"user","content":"x"}],)" +
                                        std::string(kChatTool) + std::string(c.chat) + "}");
    }

    // The output follows the writer's own order, not the body's: max_tokens comes first in the
    // body but after top_p in the result. The integer temperature 1 is written as 1.0. top_k,
    // metadata, thinking, the effort in output_config and service_tier are dropped without a
    // failure. In the second row an empty stop list and a null temperature count as unset, while
    // an explicit "stream":false is kept.
    const Case settings[] = {
        {R"({"model":"m","messages":[],"max_tokens":32000,"temperature":1,"top_p":0.9,"top_k":40,"stop_sequences":["\n\nHuman:","END"],
             "stream":true,"metadata":{"user_id":"u"},"thinking":{"type":"enabled","budget_tokens":1024},"output_config":{"effort":"low"},"service_tier":"auto"})",
         R"({"model":"m","messages":[],"temperature":1.0,"top_p":0.9,"max_tokens":32000,"stream":true,"stop":["\n\nHuman:","END"]})"},
        {R"({"model":"m","messages":[],"stop_sequences":[],"stream":false,"temperature":null})",
         R"({"model":"m","messages":[],"stream":false})"},
    };
    expect_translations(std::begin(settings), std::end(settings));
}

// What the local model cannot be given: the request then goes upstream as it came.
TEST(MessagesRequest, ShapesItCannotCarryFailWithAReason) {
    // reason leaves out the "fails: " prefix, which the loop adds.
    struct Failing {
        std::string_view body;
        std::string_view reason;
    };
    // Several rows are near twins of accepted bodies and mark where the line runs. An
    // output_config with only an effort is ignored, but one with a format is refused. With hosted
    // tools alone, a choice of "auto" is dropped, but "any" or a named tool is refused. For
    // max_tokens both -1 and 5000000000 are refused, the latter being above 4294967295, the
    // largest unsigned 32-bit value.
    const Failing cases[] = {
        {R"({"messages":[]})", "no model"},
        {R"({"model":"m"})", "no list of messages"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"document","source":{"type":"text","data":"d","media_type":"text/plain"}}]}]})",
         R"(a user message holds a "document" block)"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image","source":{"type":"file","file_id":"f"}}]}]})",
         R"(an image of source "file")"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"type":"url","url":"u"}}]}]}]})",
         "a tool_result's content holds a block that is not text"},
        {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"server_tool_use","id":"s","name":"web_search","input":{}}]}]})",
         R"(an assistant message holds a "server_tool_use" block)"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]}]})",
         R"(a user message holds a "tool_use" block)"},
        {R"({"model":"m","messages":[{"role":"critic","content":"x"}]})", R"(a message of role "critic")"},
        {R"({"model":"m","messages":[{"role":"user"}]})", "a message without role or content"},
        {R"({"model":"m","system":{"text":"s"},"messages":[]})", "system is neither text nor a list of blocks"},
        {R"({"model":"m","messages":[],"tools":[{"name":"f"}]})", "a tool without name or input_schema"},
        {R"({"model":"m","messages":[],"tools":[{"type":"web_search_20250305","name":"web_search"}],"tool_choice":{"type":"any"}})",
         "tool_choice any without a tool the local model may call"},
        {R"({"model":"m","messages":[],"tools":[{"type":"web_search_20250305","name":"web_search"}],"tool_choice":{"type":"tool","name":"web_search"}})",
         "tool_choice names a tool the local model is not given"},
        {R"({"model":"m","messages":[],"tool_choice":{"type":"sometimes"}})", R"(a tool_choice of type "sometimes")"},
        {R"({"model":"m","messages":[],"max_tokens":-1})", "max_tokens is not a count"},
        {R"({"model":"m","messages":[],"max_tokens":5000000000})", "max_tokens is not a count"},
        {R"({"model":"m","messages":[],"stop_sequences":["a",1]})", "a stop sequence that is not text"},
        {R"({"model":"m","messages":[],"mcp_servers":[{"type":"url","url":"https://x","name":"x"}]})", "it sets mcp_servers"},
        {R"({"model":"m","messages":[],"output_config":{"format":{"type":"json_schema","schema":{}}}})",
         "it sets output_config.format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The match is exact, so rewording a reason in the translator means changing its row here.
        // A body that is translated after all fails too, as its result is JSON.
        EXPECT_EQ(translated(c.body), "fails: " + std::string(c.reason));
    }
}

// Whatever it translates, the chat reader takes back as the same request.
TEST(MessagesRequest, TheChatRequestItWritesReadsBack) {
    // The text and the tool input hold what is easily lost in escaping: a quote, a backslash, a
    // control character, a non-ASCII letter and a line feed. The tool input is JSON inside a JSON
    // string, so its line feed is escaped twice.
    const auto value = boost::json::parse(R"({"model":"m","system":"s","max_tokens":9,"messages":[
        {"role":"user","content":[{"type":"text","text":"a\"b\\c\u0001"},{"type":"image","source":{"type":"url","url":"u"}}]},
        {"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{"q":"é\n","n":[1.5,null,true]}}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"}]}],
        "tools":[{"name":"f","input_schema":{"type":"object"}}],"tool_choice":{"type":"any","disable_parallel_tool_use":true}})");
    const auto request = chat_request_from_messages(value.as_object());
    // ASSERT ends the test here, because the lines below dereference the result.
    ASSERT_TRUE(request.ok()) << request.error();
    const std::string written = write_chat_request(*request);
    const auto read = read_chat_request(written);
    ASSERT_TRUE(read.ok()) << read.error().display();
    // Equal text covers the whole request, including tools, tool choice and max_tokens.
    EXPECT_EQ(write_chat_request(*read), written);
    // Needed beside the text comparison: something the writer left out would be missing from both
    // texts alike, and only comparing with the messages from before the writing shows the loss.
    EXPECT_EQ(read->messages, request->messages);
}

}  // namespace
}  // namespace vestibar

/*
 * Pins down how a Responses request body becomes a chat completion request, by running tables of
 * JSON bodies through the translation. The first table holds bodies that must translate; each
 * result is serialised and compared as text with the expected chat JSON. The second holds bodies
 * that must be refused, and compares the error string word for word. Both tables go through one
 * helper that parses the body, so a row is only a pair of strings, plus a name in the first table.
 * Rows share no state and may stand in any order, though a failed ASSERT ends its test and leaves
 * the later rows unrun.
 */
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "types/chat_json.hpp"
#include "wire/responses_request.hpp"

namespace vestibar {
namespace {

Result<ChatCompletionRequest, std::string> translated(std::string_view body) {
    // The parsed document is a temporary that dies when this statement ends, so the returned
    // request has to own all it keeps. A view into the document would dangle by the time a test
    // serialises the request or reads the error.
    return chat_request_from_responses(boost::json::parse(body).as_object());
}

// The members are views, which is sound here because each row is built from string literals that
// live as long as the program. A row built from a temporary std::string would leave them dangling.
struct Case {
    std::string_view name;
    // May span several lines: the line breaks of a raw string fall between JSON tokens, where the
    // parser skips them as whitespace.
    std::string_view body;
    // Compared byte for byte, so it has to be compact and without line breaks; long ones are
    // joined from adjacent literals instead of running over lines. Member order and number form
    // count too: a top_p of 1 is expected back as 1.0, and tool parameters given as type then
    // properties are expected as properties then type.
    std::string_view chat;  // the chat completion as written for the local model
};

// Several rows depend on how items group into turns. Calls that follow an assistant message join
// it, even with a reasoning item between, so call_a and call_b share one turn with the text. An
// output closes the turn: c1, its output, then c2 gives two assistant messages, each with null
// content. Null and empty are not the same for parameters: noop passes null and gets no parameters
// member, while f passes {} and keeps it.
TEST(ResponsesRequest, EachMappingAsTheLocalModelIsAsked) {
    const Case cases[] = {
        {"instructions and a string input",
         R"({"model":"gpt-5","instructions":"Be brief.","input":"hi"})",
         R"({"model":"gpt-5","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}]})"},
        {"empty instructions add nothing; null members are absent",
         R"({"model":"m","instructions":"","input":"hi","temperature":null,"tools":null,"max_output_tokens":null})",
         R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
        {"message items: roles, system ones joined into one that opens, the easy form, one text part as text, "
         "parts kept apart, an image's detail",
         R"({"model":"m","input":[
              {"type":"message","role":"developer","content":[{"type":"input_text","text":"rules"}]},
              {"role":"system","content":"more rules"},
              {"role":"user","content":[{"type":"input_text","text":"look"},
                {"type":"input_image","image_url":"data:image/png;base64,AA","detail":"low"},
                {"type":"input_image","image_url":"https://x/y.png"}]}]})",
         R"({"model":"m","messages":[{"role":"system","content":"rules\n\nmore rules"},)"
         R"({"role":"user","content":[{"type":"text","text":"look"},)"
         R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA","detail":"low"}},)"
         R"({"type":"image_url","image_url":{"url":"https://x/y.png"}}]}]})"},
        {"the model's earlier message as one text, then its calls in the same turn; outputs as tool messages",
         R"({"model":"m","input":[{"role":"user","content":"go"},
              {"type":"message","id":"msg_1","role":"assistant","status":"completed",
               "content":[{"type":"output_text","text":"Looking. ","annotations":[]},{"type":"refusal","refusal":"Not that."}]},
              {"type":"reasoning","id":"rs_1","summary":[]},
              {"type":"function_call","id":"fc_1","call_id":"call_a","name":"ls","arguments":"{\"path\":\".\"}"},
              {"type":"function_call","id":"fc_2","call_id":"call_b","name":"cat","arguments":"{}"},
              {"type":"function_call_output","call_id":"call_a","output":"a.txt"},
              {"type":"function_call_output","call_id":"call_b",
               "output":[{"type":"input_text","text":"line 1"},{"type":"input_text","text":"line 2"}]}]})",
         R"({"model":"m","messages":[{"role":"user","content":"go"},)"
         R"({"role":"assistant","content":"Looking. Not that.",)"
         R"("tool_calls":[{"id":"call_a","type":"function","function":{"name":"ls","arguments":"{\"path\":\".\"}"}},)"
         R"({"id":"call_b","type":"function","function":{"name":"cat","arguments":"{}"}}]},)"
         R"({"role":"tool","content":"a.txt","tool_call_id":"call_a"},)"
         R"({"role":"tool","content":"line 1\nline 2","tool_call_id":"call_b"}]})"},
        {"calls without text before them open an assistant turn; a later call opens another",
         R"({"model":"m","input":[{"role":"user","content":"go"},
              {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
              {"type":"function_call_output","call_id":"c1","output":"x"},
              {"type":"function_call","call_id":"c2","name":"f","arguments":"{}"}]})",
         R"({"model":"m","messages":[{"role":"user","content":"go"},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
         R"({"role":"tool","content":"x","tool_call_id":"c1"},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"c2","type":"function","function":{"name":"f","arguments":"{}"}}]}]})"},
        {"a custom tool's call takes its input as the one argument",
         R"({"model":"m","input":[{"role":"user","content":"patch it"},
              {"type":"custom_tool_call","call_id":"c1","name":"apply_patch","input":"*** Begin Patch\n\"x\""},
              {"type":"custom_tool_call_output","call_id":"c1","output":"Done"}]})",
         R"({"model":"m","messages":[{"role":"user","content":"patch it"},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":)"
         R"({"name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\\n\\\"x\\\"\"}"}}]},)"
         R"({"role":"tool","content":"Done","tool_call_id":"c1"}]})"},
        {"function and custom tools as functions, hosted ones left out; a named choice; parallel calls off",
         R"({"model":"m","input":"hi","parallel_tool_calls":false,"tool_choice":{"type":"function","name":"ls"},
             "tools":[{"type":"function","name":"ls","description":"List.","strict":true,
                       "parameters":{"type":"object","properties":{"path":{"type":"string"}}}},
                      {"type":"web_search"},{"type":"file_search","vector_store_ids":["v"]},
                      {"type":"custom","name":"note","description":"Takes a note."},
                      {"type":"custom","name":"apply_patch","description":"Edit files.",
                       "format":{"type":"grammar","syntax":"lark","definition":"start: \"x\""}},
                      {"type":"custom","name":"bare","format":{"type":"text"}},
                      {"type":"function","name":"noop","parameters":null,"strict":false}]})",
         R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":[)"
         R"({"type":"function","function":{"name":"ls","description":"List.",)"
         R"("parameters":{"properties":{"path":{"type":"string"}},"type":"object"}}},)"
         R"({"type":"function","function":{"name":"note","description":"Takes a note.",)"
         R"("parameters":{"properties":{"input":{"type":"string"}},"required":["input"],"type":"object"}}},)"
         R"({"type":"function","function":{"name":"apply_patch",)"
         R"("description":"Edit files.\n\nThe input follows this lark grammar:\nstart: \"x\"",)"
         R"("parameters":{"properties":{"input":{"type":"string"}},"required":["input"],"type":"object"}}},)"
         R"({"type":"function","function":{"name":"bare",)"
         R"("parameters":{"properties":{"input":{"type":"string"}},"required":["input"],"type":"object"}}},)"
         R"({"type":"function","function":{"name":"noop"}}],)"
         R"("tool_choice":{"type":"function","function":{"name":"ls"}},"parallel_tool_calls":false})"},
        {"a custom tool named as the choice; modes as they are",
         R"({"model":"m","input":"hi","tool_choice":{"type":"custom","name":"note"},"tools":[{"type":"custom","name":"note"}]})",
         R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"note",)"
         R"("parameters":{"properties":{"input":{"type":"string"}},"required":["input"],"type":"object"}}}],)"
         R"("tool_choice":{"type":"function","function":{"name":"note"}}})"},
        {"with hosted tools only, neither tools nor a choice nor parallel_tool_calls",
         R"({"model":"m","input":"hi","tool_choice":"required","parallel_tool_calls":true,"tools":[{"type":"web_search_preview"}]})",
         R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
        {"limits and sampling; a stream asks for its usage; settings the local model has no use for left out",
         R"({"model":"m","input":"hi","max_output_tokens":512,"temperature":0.5,"top_p":1,"stream":true,
             "tool_choice":"none","tools":[{"type":"function","name":"f","parameters":{}}],
             "reasoning":{"effort":"high"},"text":{"verbosity":"low"},"store":false,"metadata":{"a":"b"},
             "include":["reasoning.encrypted_content"],"truncation":"auto","prompt_cache_key":"k","user":"u"})",
         R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.5,"top_p":1.0,"max_tokens":512,)"
         R"("stream":true,"stream_options":{"include_usage":true},)"
         R"("tools":[{"type":"function","function":{"name":"f","parameters":{}}}],"tool_choice":"none"})"},
        {"a whole stream of false stays without options",
         R"({"model":"m","input":"hi","stream":false,"tool_choice":"auto","tools":[{"type":"function","name":"f"}]})",
         R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,)"
         R"("tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"auto"})"},
    };
    for (const Case& c : cases) {
        // Adds the row's name to any failure below. It lasts for one pass of the loop, so names
        // don't pile up from row to row.
        SCOPED_TRACE(c.name);
        const auto chat = translated(c.body);
        // Has to be an ASSERT, as the next line dereferences the result and there is no request in
        // it after a failure. The error is read only when the check fails, which is the only time
        // there is one.
        ASSERT_TRUE(chat.ok()) << chat.error();
        // An EXPECT, so a mismatch in one row still lets the remaining rows run and report.
        EXPECT_EQ(write_chat_request(*chat), c.chat);
    }
}

// The reasons are part of the contract, so rewording one in the translation means changing its row
// here. A reason may list more than what is missing: the custom_tool_call row lacks only its
// input, yet the text names call_id, name and input together.
TEST(ResponsesRequest, ShapesTheLocalModelCannotBeGivenFailWithAReason) {
    struct Refused {
        std::string_view body;
        std::string_view reason;
    };
    // Some rows mark a border with the table above. An item without a type counts as a message if
    // it has a role, but as an item_reference if it has only an id. A web_search_preview entry
    // among the tools is skipped, while the same type as tool_choice is refused. The tool_choice
    // rows also carry a function tool, because a choice is dropped once no usable tool is left. An
    // empty input list gets the same reason as a missing input.
    const Refused cases[] = {
        {R"({"input":"hi"})", "no model"},
        {R"({"model":"m"})", "no input"},
        {R"({"model":"m","input":[]})", "no input"},
        {R"({"model":"m","input":5})", "input that is neither text nor a list of items"},
        {R"({"model":"m","instructions":["x"],"input":"hi"})", "instructions that are not text"},
        {R"({"model":"m","input":[{"role":"user","content":[{"type":"input_file","file_id":"f"}]}]})",
         R"(a content part of type "input_file")"},
        {R"({"model":"m","input":[{"role":"user","content":[{"type":"input_image","file_id":"f","detail":"auto"}]}]})",
         "an input_image part without image_url"},
        {R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text"}]}]})", R"(a content part of type "input_text" without its text)"},
        {R"({"model":"m","input":[{"role":"tool","content":"x"}]})", R"(a message of role "tool")"},
        {R"({"model":"m","input":[{"role":"user"}]})", "a message without content"},
        {R"({"model":"m","input":[{"role":"assistant","content":[{"type":"input_image","image_url":"https://x/y.png"}]}]})",
         "an image in the model's own message"},
        {R"({"model":"m","input":[{"id":"msg_1"}]})", R"(an input item of type "item_reference")"},
        {R"({"model":"m","input":[{"type":"item_reference","id":"msg_1"}]})", R"(an input item of type "item_reference")"},
        {R"({"model":"m","input":[{"type":"web_search_call","id":"ws_1","status":"completed"}]})",
         R"(an input item of type "web_search_call")"},
        {R"({"model":"m","input":[{"type":"local_shell_call_output","id":"x","output":"y"}]})",
         R"(an input item of type "local_shell_call_output")"},
        {R"({"model":"m","input":["hi"]})", "an input item that is not an object"},
        {R"({"model":"m","input":[{"type":"function_call","name":"f","arguments":"{}"}]})",
         "a function_call without call_id, name or arguments"},
        {R"({"model":"m","input":[{"type":"custom_tool_call","call_id":"c","name":"f"}]})",
         "a custom_tool_call without call_id, name or input"},
        {R"({"model":"m","input":[{"type":"function_call_output","call_id":"c",
              "output":[{"type":"input_image","image_url":"https://x/y.png"}]}]})",
         "a tool output with an image"},
        {R"({"model":"m","input":[{"type":"function_call_output","call_id":"c",
              "output":[{"type":"input_file","file_id":"f"}]}]})",
         R"(a tool output with a content part of type "input_file")"},
        {R"({"model":"m","input":"hi","tools":[{"type":"function","name":"f"}],"tool_choice":{"type":"web_search_preview"}})",
         R"(a tool_choice of type "web_search_preview")"},
        {R"({"model":"m","input":"hi","tools":[{"type":"function","name":"f"}],"tool_choice":"any"})", R"(tool_choice "any")"},
        {R"({"model":"m","input":"hi","tools":[{"type":"function","description":"d"}]})", "a function tool without a name"},
        {R"({"model":"m","input":"hi","max_output_tokens":"many"})", "max_output_tokens that is not a count"},
        {R"({"model":"m","input":"hi","temperature":"warm"})", "temperature that is not a number"},
        {R"({"model":"m","input":"hi","stream":"yes"})", "stream that is not true or false"},
    };
    for (const Refused& c : cases) {
        // These rows have no name, so the body itself identifies the one that failed.
        SCOPED_TRACE(c.body);
        const auto chat = translated(c.body);
        // Stops the test if a body is accepted, since there would then be no error for the next
        // line to read.
        ASSERT_FALSE(chat.ok());
        EXPECT_EQ(chat.error(), c.reason);
    }
}

}  // namespace
}  // namespace vestibar

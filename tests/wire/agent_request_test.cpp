/*
 * Checks how a JSON request body for the Messages or Responses API is read into the facts routing
 * needs: the current turn's text, whose tool calls its results answer, and a reason why the
 * upstream alone may answer. Most tests are tables of cases fed to one checker, which swaps
 * placeholder call ids for generated ones, reads the body and compares three fields. Small
 * builders wrap a JSON fragment in an otherwise ordinary body, so a case shows just the part it is
 * about. The last two tests call the reader directly, for the fields it copies through and for
 * bodies it turns down.
 */
#include <gtest/gtest.h>

#include <string>

#include "wire/agent_request.hpp"
#include "wire/answer_ids.hpp"

namespace vestibar {
namespace {

using enum TurnToolResults;

// One row of a table: a body and what reading it must give. Leaving out the last two members is
// itself an expectation, since the checker compares them in every case it reaches: no tool results
// in the turn, and no reason to keep the request upstream.
struct Case {
    const char* name;
    // Raw JSON, which may hold the marks LOCAL1 and LOCAL2 in place of call ids.
    std::string body;
    // Several texts in one turn are joined by a line break, as in "one\ntwo". It is empty when the
    // turn holds no text, for instance just an image or a tool result.
    std::string turn_text;
    TurnToolResults tool_results = none;
    // The exact wording matters, because the whole string is compared and not merely whether it is
    // empty.
    std::string upstream_only;  // empty: the request may be routed
};

// The ids the local model's calls carry, put where a body says LOCAL1 or LOCAL2.
std::string with_local_ids(std::string body) {
    // Built anew for each body, so the ids are drawn in the same order every time: first the one
    // for LOCAL1, then the one for LOCAL2, even if the body holds neither mark.
    AnswerIds ids(7, 11);
    for (const std::string mark : {"LOCAL1", "LOCAL2"}) {
        // One id per mark, drawn outside the inner loop, so a call and its result that both say
        // LOCAL1 still match after the swap. The ids are made for the Messages API even when the
        // body is a Responses one, so the Responses cases also rely on such an id being recognised
        // there.
        const std::string id = ids.tool_call(AgentApi::messages);
        // Replaces each occurrence, searching from the start again every time. It ends because an
        // id does not contain the mark it replaces; an id that did would be found again without
        // end.
        for (std::size_t at; (at = body.find(mark)) != std::string::npos;) body.replace(at, mark.size(), id);
    }
    return body;
}

// Runs a table against one API. The mismatches checked with EXPECT let the remaining cases run,
// while a body that yields no request ends the table at that case.
void expect_cases(AgentApi api, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Adds the case's name to any failure below; without it, a failure would point at the same
        // few lines for every row.
        SCOPED_TRACE(c.name);
        const auto request = read_agent_request(api, with_local_ids(c.body));
        // Must stay an ASSERT, since the lines below dereference the optional. It returns from
        // this helper, not from the test that called it.
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->turn_text, c.turn_text);
        EXPECT_EQ(request->tool_results, c.tool_results);
        // Compared even when empty, so a request that may be routed fails its case if some reason
        // turns up.
        EXPECT_EQ(request->upstream_only, c.upstream_only);
    }
}

// A Messages body around `messages`, with more members when given.
std::string messages_body(const std::string& messages, const std::string& more = "") {
    // `more` goes in without a comma at either end; the one after it is added here, and only if
    // there is something to separate. With `"system":"be brief"` the body reads
    // `"max_tokens":1024,"system":"be brief","messages":`. The limit of 1024 keeps these bodies
    // clear of the probe rule, so cases about that rule write out their whole body instead.
    return R"({"model":"claude-haiku-4-5","max_tokens":1024,)" + more + (more.empty() ? "" : ",") +
           R"("messages":)" + messages + "}";
}

// Two tools the client runs, Bash without a type and Edit typed custom, then two with types of
// their own. Bash and bash differ only in case and fall on different sides: forcing Bash leaves
// the request routable, forcing bash does not. A name match that ignored case would break one of
// those two cases.
const std::string kTools =
    R"("tools":[{"name":"Bash","input_schema":{"type":"object"}},{"type":"custom","name":"Edit","input_schema":{}},)"
    R"({"type":"web_search_20250305","name":"web_search"},{"type":"bash_20250124","name":"bash"}])";
// No custom tool at all, which is what makes tool_choice any a reason for the upstream while auto
// is not.
const std::string kHostedTools = R"("tools":[{"type":"web_search_20250305","name":"web_search"}])";
// An image carried inline. Placed between two text blocks, it adds nothing to the turn's text and
// gives no reason to stay upstream, unlike an image named by a file id.
const std::string kImage = R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}})";

// The turn is the last user message, even when an assistant prefill follows it: user "first" then
// assistant "{" gives "first". Tool results count only if they are in that message. The outcome is
// local_calls when every result there carries a local id; a single foreign, missing or cut-short
// id turns it into other_calls, so a familiar prefix such as in toolu_vestibar_abc is not enough.
TEST(AgentRequest, MessagesTurnsAndToolResults) {
    // Thinking and redacted thinking blocks in the history leave a request routable. In the case
    // with a foreign id the body holds no tool_use block, so the outcome comes from the results'
    // ids alone.
    expect_cases(AgentApi::messages, {
        {"string content", messages_body(R"([{"role":"user","content":"list the files"}])"), "list the files"},
        {"the last user message's text blocks, other blocks left out",
         messages_body(R"([{"role":"user","content":"old"},
             {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},
                                            {"type":"redacted_thinking","data":"d"},{"type":"text","text":"ok"}]},
             {"role":"user","content":[{"type":"text","text":"one"},)" + kImage +
                       R"(,{"type":"text","text":"two"}]}])"),
         "one\ntwo"},
        {"an assistant prefill after it",
         messages_body(R"([{"role":"user","content":"first"},{"role":"assistant","content":"{"}])"), "first"},
        {"no user message", messages_body(R"([{"role":"assistant","content":"hi"}])"), ""},
        {"no messages at all", messages_body("[]"), ""},
        {"results for the local model's calls, with text beside them",
         messages_body(R"([{"role":"user","content":"run it"},
             {"role":"assistant","content":[{"type":"tool_use","id":"LOCAL1","name":"Bash","input":{}},
                                            {"type":"tool_use","id":"LOCAL2","name":"Bash","input":{}}]},
             {"role":"user","content":[{"type":"tool_result","tool_use_id":"LOCAL1","content":"a"},
                 {"type":"tool_result","tool_use_id":"LOCAL2","content":[{"type":"text","text":"b"}]},
                 {"type":"text","text":"go on"}]}])"),
         "go on", local_calls},
        {"one result for a call made elsewhere",
         messages_body(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"LOCAL1"},
             {"type":"tool_result","tool_use_id":"toolu_01A09q90qw90lq917835lq9"}]}])"),
         "", other_calls},
        {"a result without an id", messages_body(R"([{"role":"user","content":[{"type":"tool_result"}]}])"), "",
         other_calls},
        {"a local-looking id cut short",
         messages_body(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_vestibar_abc"}]}])"),
         "", other_calls},
        {"results in an earlier user message only",
         messages_body(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"x"}]},
                          {"role":"assistant","content":"done"},{"role":"user","content":"thanks"}])"),
         "thanks"},
    });
}

// The reasons have an order, and the first that applies is reported: a probe, then tool_choice,
// then the blocks. A body with max_tokens 1, a forced hosted tool and a document reports the
// probe; with the limit at 1024 the forced tool wins over the document. The turn's text and tool
// results are still filled in beside a reason.
TEST(AgentRequest, MessagesThatOnlyTheUpstreamMayAnswer) {
    // Plain text with nothing in it to keep upstream, so a reason in these cases must come from
    // the members added around it.
    const std::string hello = R"([{"role":"user","content":"hello"}])";
    // Puts one block alone in the single user message. The turn's text is therefore empty in the
    // cases using it, as none passes a text block.
    const auto in_user = [](const std::string& block) {
        return messages_body(R"([{"role":"user","content":[)" + block + "]}]");
    };
    // A max_tokens of 1 or less is a probe and 2 is not. Whole values appear in the reason, while
    // 0.5 and -1e99 give "at most 1"; the text "1" is not a number and does not count. Blocks are
    // checked throughout: in earlier messages, inside tool results and in the system prompt. A
    // type holding a line break is quoted with the break as \n, which keeps the reason on one
    // line.
    expect_cases(AgentApi::messages, {
        {"max_tokens 1", R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":"quota"}]})", "quota",
         none, "a probe: max_tokens 1"},
        {"max_tokens 0", R"({"model":"m","max_tokens":0,"messages":[]})", "", none, "a probe: max_tokens 0"},
        {"max_tokens 0.5", R"({"model":"m","max_tokens":0.5,"messages":[]})", "", none,
         "a probe: max_tokens at most 1"},
        {"max_tokens far below zero", R"({"model":"m","max_tokens":-1e99,"messages":[]})", "", none,
         "a probe: max_tokens at most 1"},
        {"max_tokens -1", R"({"model":"m","max_tokens":-1,"messages":[]})", "", none, "a probe: max_tokens -1"},
        {"max_tokens 2", R"({"model":"m","max_tokens":2,"messages":[]})", ""},
        {"max_tokens as text", R"({"model":"m","max_tokens":"1","messages":[]})", ""},
        {"a probe first, whatever else it holds",
         R"({"model":"m","max_tokens":1,"tool_choice":{"type":"tool","name":"web_search"},)" + kHostedTools +
             R"(,"messages":[{"role":"user","content":[{"type":"document","source":{"type":"file","file_id":"f"}}]}]})",
         "", none, "a probe: max_tokens 1"},
        {"tool_choice forcing a hosted tool",
         messages_body(hello, kTools + R"(,"tool_choice":{"type":"tool","name":"web_search"})"), "hello", none,
         "tool_choice forces the hosted tool web_search"},
        {"tool_choice forcing a tool of Anthropic's own schema",
         messages_body(hello, kTools + R"(,"tool_choice":{"type":"tool","name":"bash"})"), "hello", none,
         "tool_choice forces the hosted tool bash"},
        {"tool_choice forcing a custom tool",
         messages_body(hello, kTools + R"(,"tool_choice":{"type":"tool","name":"Bash"})"), "hello"},
        {"tool_choice forcing a tool typed custom",
         messages_body(hello, kTools + R"(,"tool_choice":{"type":"tool","name":"Edit"})"), "hello"},
        {"tool_choice naming no tool offered",
         messages_body(hello, kTools + R"(,"tool_choice":{"type":"tool","name":"Read"})"), "hello", none,
         "tool_choice names Read, a tool not offered"},
        {"tool_choice any with hosted tools only",
         messages_body(hello, kHostedTools + R"(,"tool_choice":{"type":"any"})"), "hello", none,
         "tool_choice any without a custom tool offered"},
        {"tool_choice any without tools", messages_body(hello, R"("tool_choice":{"type":"any"})"), "hello", none,
         "tool_choice any without a custom tool offered"},
        {"tool_choice any with a custom tool", messages_body(hello, kTools + R"(,"tool_choice":{"type":"any"})"),
         "hello"},
        {"hosted tools merely offered", messages_body(hello, kHostedTools + R"(,"tool_choice":{"type":"auto"})"),
         "hello"},
        {"tool_choice before the parts",
         messages_body(R"([{"role":"user","content":[{"type":"document","source":{"type":"text","data":"d"}}]}])",
                       kHostedTools + R"(,"tool_choice":{"type":"tool","name":"web_search"})"),
         "", none, "tool_choice forces the hosted tool web_search"},
        {"a document", in_user(R"({"type":"document","source":{"type":"base64","data":"JVBE"}})"), "", none,
         "a document block"},
        {"a search result", in_user(R"({"type":"search_result","source":"s","title":"t","content":[]})"), "", none,
         "a search_result block"},
        {"a container upload", in_user(R"({"type":"container_upload","file_id":"f"})"), "", none,
         "a container_upload block"},
        {"an image by file id", in_user(R"({"type":"image","source":{"type":"file","file_id":"file_1"}})"), "", none,
         "an image block with a file source"},
        {"an image without a source", in_user(R"({"type":"image"})"), "", none, "an image block with no source"},
        {"an image by URL", in_user(R"({"type":"image","source":{"type":"url","url":"https://a/b.png"}})"), ""},
        {"a server tool call in history",
         messages_body(R"([{"role":"user","content":"q"},{"role":"assistant","content":[
             {"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}},
             {"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[]}]},
             {"role":"user","content":"more"}])"),
         "more", none, "a server_tool_use block"},
        {"a document inside a tool result",
         in_user(R"({"type":"tool_result","tool_use_id":"LOCAL1","content":[{"type":"document","source":{}}]})"), "",
         local_calls, "a document block"},
        {"an image by file id inside a tool result",
         in_user(R"({"type":"tool_result","tool_use_id":"x","content":[{"type":"image","source":{"type":"file"}}]})"),
         "", other_calls, "an image block with a file source"},
        {"a block of a type not known, as the log shows it", in_user(R"({"type":"x\ny"})"), "", none,
         R"(a "x\ny" block)"},
        {"a block without a type", in_user(R"({"text":"t"})"), "", none, "a block without a type"},
        {"a block that is not an object", in_user(R"("text")"), "", none, "a block without a type"},
        {"a document in the system prompt",
         messages_body(hello, R"("system":[{"type":"text","text":"s"},{"type":"document","source":{}}])"), "hello",
         none, "a document block"},
        {"a system prompt as text", messages_body(hello, R"("system":"be brief")"), "hello"},
        {"messages not a list", R"({"model":"m","messages":{"role":"user"}})", "", none,
         "it has no list of messages"},
        {"no messages member", R"({"model":"m"})", "", none, "it has no list of messages"},
        {"a message that is not an object", messages_body(R"(["hello"])"), "", none, "a message that is not an object"},
        {"content of another shape", messages_body(R"([{"role":"user","content":5}])"), "", none,
         "content that is neither text nor a list of blocks"},
    });
}

// A Responses body around `input`, with more members when given.
std::string responses_body(const std::string& input, const std::string& more = "") {
    // `input` is raw JSON, so text needs its own quotes. `more` follows the same comma rule as in
    // the Messages builder. No output limit is set, so a body is a probe only if `more` makes it
    // one.
    return R"({"model":"gpt-5-codex",)" + more + (more.empty() ? "" : ",") + R"("input":)" + input + "}";
}

// The turn starts after the model's last item, be it an assistant message, a reasoning item or a
// call. This differs from Messages: an assistant message at the end leaves the turn empty instead
// of falling back to the user message before it. Texts are joined across messages as well as
// parts, so "one" in one message and "two" and "three" in the next give "one\ntwo\nthree".
TEST(AgentRequest, ResponsesTurnsAndToolResults) {
    // A developer message within the turn adds no text. LOCAL2 has an output but no call item in
    // its body and still counts as local, so the output's own id decides. One foreign output among
    // local ones gives other_calls, and outputs before the model's last item are ignored.
    expect_cases(AgentApi::responses, {
        {"input as text", responses_body(R"("list the files")"), "list the files"},
        {"the items after the model's last, their user messages' texts",
         responses_body(R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"old"}]},
             {"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok","annotations":[]}]},
             {"type":"message","role":"developer","content":"rules"},
             {"role":"user","content":"one"},
             {"type":"message","role":"user","content":[{"type":"input_text","text":"two"},
                 {"type":"input_image","image_url":"data:image/png;base64,iVBO","detail":"auto"},
                 {"type":"input_text","text":"three"}]}])"),
         "one\ntwo\nthree"},
        {"after a reasoning item",
         responses_body(R"([{"role":"user","content":"old"},{"type":"reasoning","id":"rs_1","summary":[]},
                            {"role":"user","content":"new"}])"),
         "new"},
        {"only the model's items",
         responses_body(R"([{"role":"user","content":"q"},{"role":"assistant","content":"a"}])"), ""},
        {"an empty list", responses_body("[]"), ""},
        {"outputs of the local model's calls",
         responses_body(R"([{"role":"user","content":"run ls"},{"type":"reasoning","summary":[]},
             {"type":"function_call","call_id":"LOCAL1","name":"shell","arguments":"{}"},
             {"type":"function_call_output","call_id":"LOCAL1","output":"a.txt"},
             {"type":"custom_tool_call_output","call_id":"LOCAL2","output":[{"type":"input_text","text":"b"}]}])"),
         "", local_calls},
        {"the local model's call, then one made elsewhere",
         responses_body(R"([{"type":"function_call","call_id":"LOCAL1","name":"shell","arguments":"{}"},
             {"type":"custom_tool_call","call_id":"call_Xy12","name":"apply_patch","input":"p"},
             {"type":"function_call_output","call_id":"LOCAL1","output":"ok"},
             {"type":"custom_tool_call_output","call_id":"call_Xy12","output":"ok"},
             {"role":"user","content":[{"type":"input_text","text":"and then?"}]}])"),
         "and then?", other_calls},
        {"an output before the model's last item is not in the turn",
         responses_body(R"([{"type":"function_call_output","call_id":"call_1","output":"x"},
             {"type":"message","role":"assistant","content":[]},{"role":"user","content":"next"}])"),
         "next"},
    });
}

// The same order of reasons holds as for Messages: a probe wins over a previous response, a forced
// tool and an item reference, and a forced tool wins over a file part. The limit read is
// max_output_tokens; a max_tokens of 1 means nothing to this API and leaves the request routable.
TEST(AgentRequest, ResponsesThatOnlyTheUpstreamMayAnswer) {
    // The inner quotes are part of the value, since the builder pastes it in as JSON.
    const std::string hello = R"("hello")";
    const std::string function = R"({"type":"function","name":"shell","parameters":{}})";
    // Shares its name with no function, so a tool_choice for a function called apply_patch must be
    // refused: the type has to match along with the name.
    const std::string custom = R"({"type":"custom","name":"apply_patch"})";
    // Two tools already joined by a comma, ready to stand alone or be followed by another.
    const std::string hosted = R"({"type":"web_search_preview"},{"type":"file_search","vector_store_ids":["v"]})";
    // `tools` is the inside of the list, without brackets. `choice` is a complete JSON value, so a
    // plain mode is passed with its quotes, as "required", and a forced tool as an object.
    const auto with_tools = [&](const std::string& tools, const std::string& choice) {
        return responses_body(hello, R"("tools":[)" + tools + R"(],"tool_choice":)" + choice);
    };
    const auto in_user = [](const std::string& part) {
        return responses_body(R"([{"role":"user","content":[)" + part + "]}]");
    };
    // For allowed_tools in required mode, the allowed list counts and not the offered one: a
    // function offered beside an allowed list of web search alone still goes upstream. A file id
    // on an image is a reason only when no image_url comes with it. A null previous_response_id
    // and a false background count as absent. An item may lack a type if it has a role, as in the
    // "more" message; one with neither is a reason.
    expect_cases(AgentApi::responses, {
        {"max_output_tokens 1", responses_body(hello, R"("max_output_tokens":1)"), "hello", none,
         "a probe: max_output_tokens 1"},
        {"max_output_tokens 0", responses_body(hello, R"("max_output_tokens":0)"), "hello", none,
         "a probe: max_output_tokens 0"},
        {"max_output_tokens 16", responses_body(hello, R"("max_output_tokens":16)"), "hello"},
        {"max_tokens is not this API's", responses_body(hello, R"("max_tokens":1)"), "hello"},
        {"a probe first, whatever else it holds",
         responses_body(R"([{"type":"item_reference","id":"msg_1"}])",
                        R"("max_output_tokens":1,"previous_response_id":"resp_1",)"
                        R"("tool_choice":{"type":"file_search"})"),
         "", none, "a probe: max_output_tokens 1"},
        {"tool_choice forcing web search", with_tools(hosted, R"({"type":"web_search_preview"})"), "hello", none,
         "tool_choice forces the hosted tool web_search_preview"},
        {"tool_choice forcing file search", with_tools(hosted, R"({"type":"file_search"})"), "hello", none,
         "tool_choice forces the hosted tool file_search"},
        {"tool_choice forcing an MCP tool",
         with_tools(R"({"type":"mcp","server_label":"s"})", R"({"type":"mcp","server_label":"s","name":"t"})"),
         "hello", none, "tool_choice forces the hosted tool mcp"},
        {"tool_choice forcing a function offered", with_tools(function, R"({"type":"function","name":"shell"})"),
         "hello"},
        {"tool_choice forcing a custom tool offered", with_tools(custom, R"({"type":"custom","name":"apply_patch"})"),
         "hello"},
        {"tool_choice naming a function not offered",
         with_tools(function + "," + custom, R"({"type":"function","name":"apply_patch"})"), "hello", none,
         "tool_choice names apply_patch, a tool not offered"},
        {"tool_choice required with hosted tools only", with_tools(hosted, R"("required")"), "hello", none,
         "tool_choice required without a function or custom tool offered"},
        {"tool_choice required with a function", with_tools(hosted + "," + function, R"("required")"), "hello"},
        {"tool_choice required with a custom tool", with_tools(custom, R"("required")"), "hello"},
        {"allowed tools required, hosted ones only",
         with_tools(hosted + "," + function,
                    R"({"type":"allowed_tools","mode":"required","tools":[{"type":"web_search_preview"}]})"),
         "hello", none, "tool_choice required without a function or custom tool allowed"},
        {"allowed tools required, a function among them",
         with_tools(function,
                    R"({"type":"allowed_tools","mode":"required","tools":[{"type":"function","name":"shell"}]})"),
         "hello"},
        {"allowed tools auto", with_tools(hosted, R"({"type":"allowed_tools","mode":"auto","tools":[]})"), "hello"},
        {"hosted tools merely offered", with_tools(hosted + "," + function, R"("auto")"), "hello"},
        {"tool_choice before the parts",
         responses_body(R"([{"role":"user","content":[{"type":"input_file","file_id":"f"}]}])",
                        R"("tool_choice":{"type":"code_interpreter"})"),
         "", none, "tool_choice forces the hosted tool code_interpreter"},
        {"a file", in_user(R"({"type":"input_file","file_id":"file_1"})"), "", none, "an input_file part"},
        {"a file inline", in_user(R"({"type":"input_file","file_data":"JVBE","filename":"a.pdf"})"), "", none,
         "an input_file part"},
        {"audio", in_user(R"({"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}})"), "", none,
         "an input_audio part"},
        {"an image by file id only", in_user(R"({"type":"input_image","file_id":"file_1","detail":"auto"})"), "",
         none, "an input_image part with only a file_id"},
        {"an image by URL and file id",
         in_user(R"({"type":"input_text","text":"see"},)"
                 R"({"type":"input_image","file_id":"f","image_url":"https://a/b.png"})"),
         "see"},
        {"a file in a tool's output",
         responses_body(R"([{"type":"function_call_output","call_id":"LOCAL1",)"
                        R"("output":[{"type":"input_file","file_id":"f"}]}])"),
         "", local_calls, "an input_file part"},
        {"a hosted tool's call in history",
         responses_body(R"([{"role":"user","content":"q"},{"type":"web_search_call","id":"ws_1","status":"completed"},
                            {"role":"user","content":"more"}])"),
         "more", none, "a web_search_call item"},
        {"an item reference",
         responses_body(R"([{"type":"item_reference","id":"msg_1"},{"role":"user","content":"x"}])"), "x", none,
         "an item_reference item"},
        {"an item without a type", responses_body(R"([{"content":"x"}])"), "", none, "an input item without a type"},
        {"an item that is not an object", responses_body(R"(["x"])"), "", none, "an input item that is not an object"},
        {"a part of a type not known", in_user(R"({"type":"input_video"})"), "", none, "an input_video part"},
        {"input of another shape", responses_body("{}"), "", none, "input that is neither text nor a list of items"},
        {"a previous response", responses_body(hello, R"("previous_response_id":"resp_68af")"), "hello", none,
         "it continues a stored response"},
        {"a conversation", responses_body(hello, R"("conversation":{"id":"conv_1"})"), "hello", none,
         "it continues a stored response"},
        {"a previous response of null", responses_body(hello, R"("previous_response_id":null)"), "hello"},
        {"a stored prompt", responses_body(hello, R"("prompt":{"id":"pmpt_1"})"), "hello", none,
         "it uses a stored prompt"},
        {"in the background", responses_body(hello, R"("background":true)"), "hello", none, "a background response"},
        {"not in the background", responses_body(hello, R"("background":false)"), "hello"},
        {"no input", R"({"model":"m","instructions":"i"})", "", none, "it has no input"},
    });
}

// These bodies have neither messages nor input, yet they yield a request: a missing conversation
// is a reason to stay upstream, not a failure to read.
TEST(AgentRequest, ModelStreamAndBodyAreKept) {
    for (const auto api : {AgentApi::messages, AgentApi::responses}) {
        const auto streamed = read_agent_request(api, R"({"model":"claude-haiku-4-5","stream":true,"x":[1]})");
        ASSERT_TRUE(streamed.has_value());
        EXPECT_EQ(streamed->api, api);
        EXPECT_EQ(streamed->model, "claude-haiku-4-5");
        EXPECT_TRUE(streamed->stream);
        // A member the reader has no use for stays in the parsed body.
        EXPECT_EQ(streamed->body.at("x").as_array().size(), 1u);
        // Streaming takes the JSON value true. The text "true", false, null and a missing member
        // all mean no streaming, and none of them makes the body unreadable.
        for (const char* body : {R"({"model":"m","stream":"true"})", R"({"model":"m","stream":false})",
                                 R"({"model":"m","stream":null})", R"({"model":"m"})"})
            EXPECT_FALSE(read_agent_request(api, body)->stream) << body;
        // An empty name is still a string and so names a model, whereas a number, null or list in
        // its place yields no request.
        EXPECT_EQ(read_agent_request(api, R"({"model":""})")->model, "");
    }
}

// Such bodies go upstream as they came: the upstream answers them as it would.
TEST(AgentRequest, NothingWithoutAnObjectNamingAModel) {
    // Well-formed brackets, 200 levels deep, so the body holding them is refused for its nesting
    // and not for its syntax.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // Besides broken syntax and a model that is missing or not a string, these cover text after
    // the object, a byte that is not valid UTF-8, and numbers too large for a double. The last
    // body hides -2e999 inside a text block, so the number rule reaches the whole body and not
    // just the members that are read. By contrast, -1e99 fits a double and is read as a probe.
    const std::string bodies[] = {
        "", "not json", "[1]", R"("model")", "{}", R"({"model":5})", R"({"model":null})", R"({"Model":"m"})",
        R"({"model":["m"]})", R"({"model":"m")", R"({"model":"m"} x)", "{\"model\":\"\xff\"}",
        R"({"model":"m","messages":)" + deep + "}", R"({"model":"m","max_tokens":1e400})",
        R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t","x":[-2e999]}]}]})",
    };
    // Both APIs must refuse the same bodies. That includes the one with max_tokens 1e400, a member
    // Responses otherwise ignores.
    for (const auto api : {AgentApi::messages, AgentApi::responses})
        for (const auto& body : bodies) EXPECT_FALSE(read_agent_request(api, body).has_value()) << body;
}

}  // namespace
}  // namespace vestibar

// A request goes on as the client wrote it: its bytes, but for what Vestibar changes (messages it cut, the
// local model's name, the stream options it asks for), each change written in place. Read without the
// client's members, it is written from its records alone.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "types/chat_json.hpp"

namespace vestibar {
namespace {

ChatRequest read_ok(std::string body, ClientBody keep = ClientBody::changeable) {
    auto read = read_client_request(std::move(body), keep);
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().display());
    return read.ok() ? std::move(read).value() : ChatRequest{};
}

constexpr std::string_view kSchemaTool =
    R"({"type":"function","function":{"name":"write","parameters":{"type":"object","required":["path","content"],"properties":{"path":{"type":"string"},"content":{"type":"string"}}},"strict":true}})";
constexpr std::string_view kCustomTool =
    R"({"type":"custom","custom":{"name":"apply_patch","description":"Patch files","format":{"type":"grammar","grammar":{"syntax":"lark","definition":"start: /.+/"}}}})";
constexpr std::string_view kCustomCall =
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"custom","custom":{"name":"apply_patch","input":"*** Begin Patch"}}]})";

// Bodies as agents send them: members in their own order, schemas with unsorted keys, custom tools and
// their calls, every form of tool_choice, numbers and escapes as written, blanks between members.
const std::vector<std::string> kBodies = {
    R"({"stream":false,"messages":[{"role":"user","content":"hi"}],"model":"m","temperature":0.123456789,"top_p":1})",
    R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":[)" + std::string(kSchemaTool) + "]}",
    R"({"model":"m","messages":[{"role":"user","content":"patch it"},)" + std::string(kCustomCall) +
        R"(,{"role":"tool","tool_call_id":"call_1","content":"done"}],"tools":[)" + std::string(kSchemaTool) + "," +
        std::string(kCustomTool) + R"(],"tool_choice":{"type":"custom","custom":{"name":"apply_patch"}}})",
    R"({"model":"m","messages":[],"tools":[)" + std::string(kCustomTool) + R"(],"tool_choice":"required"})",
    R"({"model":"m","messages":[],"tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[{"type":"function","function":{"name":"write"}}]}}})",
    R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"write"},"type":"function"}})",
    R"({"model":"m","messages":[],"tool_choice":"something-new"})",
    "{ \"model\" : \"m\u00e9\" ,\n \"messages\" : [ {\"role\":\"user\", \"content\":\"caf\\u00e9 \\/ \\n\"} ],\n"
    " \"temperature\" : 1.50E-1, \"max_tokens\" : 10, \"seed\" : -0, \"x\":[1e300] }\n",
    R"({"model":"m","messages":[{"role":"user","content":[{"text":"a","type":"text","cache_control":{"type":"ephemeral"}}]}],"stop":"\u0000"})",
};

TEST(ClientRequest, GoesOnByteForByteWhenNothingChanges) {
    for (const auto& body : kBodies) {
        SCOPED_TRACE(body);
        const auto request = read_ok(body);
        EXPECT_EQ(write_chat_request(request, {}), body);
        auto moved = request;
        EXPECT_EQ(write_chat_request(std::move(moved), {}), body);
        // The bypass keeps the body alone beside a record read and checked as for the other routes.
        auto bypassed = read_ok(body, ClientBody::unchanged);
        EXPECT_EQ(bypassed.record.model, request.record.model);
        EXPECT_EQ(bypassed.record.unknown_members, "");
        EXPECT_EQ(write_chat_request(std::move(bypassed), {}), body);
    }
}

TEST(ClientRequest, StreamOptionsAreSplicedInOnlyWhereAbsent) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {R"({"model":"m","stream":true,"messages":[]})",
         R"({"model":"m","stream":true,"messages":[],"stream_options":{"include_usage":true}})"},
        // blanks between the members and around the closing brace stay where they were
        {"{\"model\":\"m\",\"messages\":[], \"stream\":true\n}\n",
         "{\"model\":\"m\",\"messages\":[], \"stream\":true,\"stream_options\":{\"include_usage\":true}\n}\n"},
        // null stands for absent: the member gets the value, and is not written twice
        {R"({"model":"m","stream_options":null,"messages":[],"stream":true})",
         R"({"model":"m","stream_options":{"include_usage":true},"messages":[],"stream":true})"},
        // what the client chose stays
        {R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":false,"x":1}})",
         R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":false,"x":1}})"},
        {R"({"model":"m","messages":[],"stream":true,"stream_options":{"x":1,"include_usage":true}})",
         R"({"model":"m","messages":[],"stream":true,"stream_options":{"x":1,"include_usage":true}})"},
        // options that make no choice on usage get it first among them, the client's own options kept as written
        {R"({"model":"m","messages":[],"stream":true,"stream_options":{}})",
         R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":true}})"},
        {"{\"model\":\"m\",\"stream_options\":{ \n },\"messages\":[],\"stream\":true}",
         "{\"model\":\"m\",\"stream_options\":{\"include_usage\":true \n },\"messages\":[],\"stream\":true}"},
        {R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_obfuscation":false}})",
         R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":true,"include_obfuscation":false}})"},
        {R"({"model":"m","messages":[],"stream":true,"stream_options": { "include_obfuscation" : false , "x":{"include_usage":1} }})",
         R"({"model":"m","messages":[],"stream":true,"stream_options": {"include_usage":true, "include_obfuscation" : false , "x":{"include_usage":1} }})"},
        // a null choice is no choice: it gets the value, and the member is not written twice
        {R"({"model":"m","messages":[],"stream":true,"stream_options":{"x":1, "include_usage" : null }})",
         R"({"model":"m","messages":[],"stream":true,"stream_options":{"x":1, "include_usage" : true }})"},
    };
    RequestChanges usage;
    usage.ask_for_usage = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(write_chat_request(read_ok(c.in), usage), c.out);
        // a bypassed stream, whose body is kept to go on unchanged, is asked for usage the same way
        EXPECT_EQ(write_chat_request(read_ok(c.in, ClientBody::unchanged), usage), c.out);
        // nothing is asked for a request that is no stream
        EXPECT_EQ(write_chat_request(read_ok(c.in), {}), c.in);
    }
    // Written from the records alone: the options get the member unless the client chose.
    const std::pair<std::string, std::string> options[] = {
        {"{}", R"({"include_usage":true})"},
        {R"({"include_usage":null,"include_obfuscation":false})", R"({"include_usage":true})"},
        {R"({"include_usage":false})", R"({"include_usage":false})"},
    };
    for (const auto& [in, out] : options) {
        SCOPED_TRACE(in);
        const std::string head = R"({"model":"m","messages":[],"stream_options":)";
        EXPECT_EQ(write_chat_request(read_ok(head + in + "}", ClientBody::none), usage), head + out + "}");
    }
}

// Only the messages that changed are written anew (in the records' form); every other byte is the client's.
TEST(ClientRequest, OnlyChangedValuesAreWrittenAnew) {
    const std::string body =
        R"({"tools":[)" + std::string(kSchemaTool) +
        R"(],"messages":[ {"content":"keep me","role":"system","x":1}, {"role":"user","content":"cut\nme","name":"n","y":2.50} ,)" +
        std::string(kCustomCall) + R"(],"model":"gpt","top_p":1})";
    const auto request = read_ok(body);

    auto messages = request.record.messages;
    messages[1].content = MessageContent("cut");
    RequestChanges cut;
    cut.messages = &messages;
    const std::string model = "local";
    cut.model = &model;
    cut.ask_for_usage = true;
    EXPECT_EQ(write_chat_request(request, cut),
              R"({"tools":[)" + std::string(kSchemaTool) +
                  R"(],"messages":[ {"content":"keep me","role":"system","x":1}, {"role":"user","content":"cut","name":"n","y":2.50} ,)" +
                  std::string(kCustomCall) +
                  R"(],"model":"local","top_p":1,"stream_options":{"include_usage":true}})");

    // The same messages: nothing to write anew.
    auto same = request.record.messages;
    RequestChanges unchanged;
    unchanged.messages = &same;
    EXPECT_EQ(write_chat_request(request, unchanged), body);

    // Another number of messages: the list is written again, its unchanged messages as the client wrote them.
    auto fewer = std::vector<ChatMessage>{request.record.messages[0], messages[1]};
    RequestChanges shorter;
    shorter.messages = &fewer;
    EXPECT_EQ(write_chat_request(request, shorter),
              R"({"tools":[)" + std::string(kSchemaTool) +
                  R"(],"messages":[{"content":"keep me","role":"system","x":1},{"role":"user","content":"cut","name":"n","y":2.50}],"model":"gpt","top_p":1})");
}

// Switched to the records alone: the modelled members in their order, schemas with sorted keys, floats at
// 32 bits; tools, calls and choices of other types whole, as read.
TEST(ClientRequest, WithoutTheClientsMembersTheRecordsAloneAreWritten) {
    const auto request = read_ok(kBodies[2], ClientBody::none);
    EXPECT_FALSE(request.has_body());
    RequestChanges usage;
    usage.ask_for_usage = true;
    EXPECT_EQ(write_chat_request(request, usage),
              R"({"model":"m","messages":[{"role":"user","content":"patch it"},)" + std::string(kCustomCall) +
                  R"(,{"role":"tool","content":"done","tool_call_id":"call_1"}],"stream_options":{"include_usage":true},"tools":[)"
                  R"({"type":"function","function":{"name":"write","parameters":{"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"}}},)" +
                  std::string(kCustomTool) + R"(],"tool_choice":{"type":"custom","custom":{"name":"apply_patch"}}})");
    EXPECT_EQ(write_chat_request(read_ok(kBodies[0], ClientBody::none), {}),
              R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.12345679,"top_p":1.0,"stream":false})");
}

// Tools, calls and choices of another type than "function" are taken whole; the function type still needs
// its "function".
TEST(ClientRequest, ToolsOfOtherTypesAreTakenWhole) {
    const auto request = read_ok(kBodies[2]).record;
    ASSERT_TRUE(request.tools && request.tools->size() == 2);
    EXPECT_EQ((*request.tools)[0].function.name, "write");
    EXPECT_TRUE((*request.tools)[0].json.empty());
    EXPECT_EQ((*request.tools)[1].type, "custom");
    EXPECT_EQ((*request.tools)[1].json, kCustomTool);
    const auto& call = (*request.messages[1].tool_calls)[0];
    EXPECT_EQ(call.id, "call_1");
    EXPECT_EQ(call.json, R"({"id":"call_1","type":"custom","custom":{"name":"apply_patch","input":"*** Begin Patch"}})");
    EXPECT_EQ(std::get<ToolChoiceObject>(*request.tool_choice).json, R"({"type":"custom","custom":{"name":"apply_patch"}})");

    struct Case {
        std::string body;
        std::string display;
    };
    const Case rejected[] = {
        {R"({"model":"m","messages":[],"tools":[{"type":"function"}]})",
         "tools[0]: missing field `function` at line 1 column 55"},
        {R"({"model":"m","messages":[],"tools":[{"custom":{"name":"x"}}]})", "tools[0]: missing field `type` at line 1 column 59"},
        {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"1","type":"function"}]}]})",
         "messages[0].tool_calls[0]: missing field `function` at line 1 column 87"},
        {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"type":"custom","custom":{}}]}]})",
         "messages[0].tool_calls[0]: missing field `id` at line 1 column 88"},
        {R"({"model":"m","messages":[],"tool_choice":{"custom":{"name":"x"}}})",
         "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 65"},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.body);
        for (const auto keep : {ClientBody::changeable, ClientBody::unchanged}) {
            const auto read = read_client_request(c.body, keep);
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().display(), c.display);
        }
    }
}

}  // namespace
}  // namespace vestibar

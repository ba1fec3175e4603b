// What reaches the upstream is what the client wrote: on the bypass and on streams byte for byte (a stream
// gains the request for usage where it has none), and on the routes that change messages every byte but
// those of the changed messages; the local model gets the same bytes with its own model name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/chat_samples.hpp"
#include "support/fake_http.hpp"
#include "support/http_call.hpp"
#include "support/test_server.hpp"

namespace vestibar::test {
namespace {

// The classifier's answer decides the route in these tests: this one sends a request on to the
// upstream, and the SHELL answer below keeps it with the local model.
constexpr std::string_view kArchitecture = R"({"intent":"ARCHITECTURE","confidence":0.9,"reasoning":"r"})";
constexpr std::string_view kShell = R"({"intent":"SHELL","confidence":0.95,"reasoning":"r"})";

// Two lines: cut to one on the remote routes.
const std::string kMessage = R"({"role":"user","content":"list the files\nin src"})";
// The cut keeps the first line with its line feed and puts a marker line before it. In these raw
// literals \n is the two-character JSON escape, just as it stands in the body.
const std::string kCutMessage =
    R"({"role":"user","content":"[Output truncated: 2 lines -> showing first 1]\nlist the files\n"})";
const std::string kTools =
    R"([{"type":"function","function":{"name":"write","parameters":{"type":"object","required":["path","content"],"properties":{"path":{"type":"string"},"content":{"type":"string"}}}}},)"
    R"({"type":"custom","custom":{"name":"apply_patch","format":{"type":"grammar","grammar":{"syntax":"lark","definition":"start: /.+/"}}}}])";
// Two messages without enclosing brackets, to be spliced into a messages array: a custom tool call
// with null content, and the tool message that answers it by the same id.
const std::string kCustomCall =
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"custom","custom":{"name":"apply_patch","input":"x"}}]},{"role":"tool","tool_call_id":"c1","content":"ok"})";

// Bodies as agents write them; `stream` is "true" or "false".
std::vector<std::string> bodies(const std::string& stream) {
    return {
        R"({"stream":)" + stream + R"(,"messages":[)" + kMessage + R"(],"model":"m","temperature":0.123456789,"top_p":1})",
        R"({"model":"m","messages":[)" + kCustomCall + "," + kMessage + R"(],"tools":)" + kTools +
            R"(,"tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[{"type":"custom","custom":{"name":"apply_patch"}}]}},"stream":)" +
            stream + "}",
        "{ \"model\" : \"m\" , \"messages\" : [" + kMessage + "] ,\n \"stream\" : " + stream +
            R"( , "x" : "\u00e9\/", "seed":1.0E+2 })" + "\n",
    };
}

// Replaces the first occurrence only. The text must contain `from`: otherwise find returns npos
// and replace throws std::out_of_range, so an expectation built on a missing piece cannot pass
// unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

FakeHttpServer::Script answering() {
    return [](FakeConnection& c, const ReceivedRequest& r) {
        if (r.body.find("You are a JSON-only response bot") != std::string::npos) return;  // not used
        // Both spellings are needed because one of the bodies has spaces around its colons. A body
        // with neither gets a plain JSON completion.
        if (r.body.find(R"("stream":true)") == std::string::npos && r.body.find(R"("stream" : true)") == std::string::npos) {
            c.write(http_reply(200, completion_body(3, 2)));
            return;
        }
        c.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n");
        c.write(chunk(usage_event(3, 2) + "data: [DONE]\n\n"));
        c.write("0\r\n\r\n");
    };
}

FakeHttpServer::Script classifying_as(std::string_view classification) {
    // The classification reply is built once and held by the script. Requests without the
    // classifier's prompt fall through to the ordinary answer, so one fake server can play both
    // parts of the local model.
    return [reply = classification_reply(classification)](FakeConnection& c, const ReceivedRequest& r) {
        if (r.body.find("You are a JSON-only response bot") != std::string::npos) c.write(reply);
        else answering()(c, r);
    };
}

// `fields` is extra header text, with its own CRLF, and `stream` is pasted into the JSON as it
// stands. `local_answer` says that the local model, not the upstream, is to receive the body.
struct Route {
    const char* name;
    std::string_view classification;
    std::string fields;
    std::string stream;
    bool local_answer;
};

TEST(ClientBytes, ReachTheUpstreamAsWrittenButForWhatVestibarChanges) {
    const std::vector<Route> routes = {
        {"bypass", kArchitecture, "x-vestibar-bypass: true\r\n", "false", false},
        {"bypass stream", kArchitecture, "x-vestibar-bypass: true\r\n", "true", false},
        {"stream", kArchitecture, "", "true", false},
        {"remote_only", kArchitecture, "", "false", false},
        {"remote_only stream", kArchitecture, "", "true", false},
        {"local model", kShell, "", "false", true},
    };
    for (const auto& route : routes) {
        for (const auto& body : bodies(route.stream)) {
            SCOPED_TRACE(std::string(route.name) + ": " + body);
            // New servers for each pair of route and body keep the request counts below to a
            // single call.
            FakeHttpServer upstream(answering());
            FakeHttpServer llm(classifying_as(route.classification));
            auto config = test_config(upstream.url() + "/v1", llm.url());
            // With a limit of one, the two-line message is over the limit and gets cut wherever
            // messages are processed.
            config.text_compression.max_files_in_listing = 1;
            // The routes "stream" and "remote_only stream" differ only in this switch: without it
            // the streamed message is expected uncut.
            config.routing.classify_streams = route.name == std::string("remote_only stream");
            if (route.local_answer) config.routing.local_answer = LocalAnswer::model;
            TestServer server(config);

            auto r = http_exchange(server.port(), post_json("/v1/chat/completions", body, route.fields));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);

            std::string expected = body;
            // Messages change only if there is no bypass field and the request is either not a
            // stream or a stream that is classified.
            const bool pipeline = route.fields.empty() && (route.stream == "false" || config.routing.classify_streams);
            if (pipeline && !route.local_answer) expected = replaced(expected, kMessage, kCutMessage);
            if (route.stream == "true") {
                // Finds the end of the last member's value, before the closing brace and any space
                // or line feed around it. For a body ending in `1.0E+2 }` and a line feed, the new
                // member goes directly after `1.0E+2`.
                const auto end = expected.find_last_not_of(" \n}") + 1;
                expected.insert(end, R"(,"stream_options":{"include_usage":true})");
            }
            if (route.local_answer) {
                expected = replaced(expected, R"("m")", "\"" + config.llm.model + "\"");
                // The first request is the classification; the second is the client's body, uncut,
                // with only the model name exchanged.
                ASSERT_EQ(llm.requests().size(), 2u);
                EXPECT_EQ(llm.requests()[1].body, expected);
                EXPECT_TRUE(upstream.requests().empty());
                continue;
            }
            ASSERT_EQ(upstream.requests().size(), 1u);
            EXPECT_EQ(upstream.requests()[0].body, expected);
        }
    }
}

// Stream options the API accepts, whatever members they hold, go on as the client wrote them; a stream whose
// options make no choice on usage is asked for it among them, and a choice the client made stays.
TEST(ClientBytes, StreamOptionsTheApiAcceptsGoOnAsWritten) {
    struct Case {
        std::string options;
        std::string on_a_stream;  // what they become on a stream
    };
    const std::string obfuscation = R"({"include_usage":false,"include_obfuscation":true})";
    // Absent and null both count as no choice. An absent member is added at the front of the
    // object, a null is replaced where it stands with its spacing kept, and an explicit false or
    // true is left alone.
    const Case cases[] = {
        {"{}", R"({"include_usage":true})"},
        {R"({"include_obfuscation":false})", R"({"include_usage":true,"include_obfuscation":false})"},
        {R"({ "include_usage" : null, "x" : [1.50e+2] })", R"({ "include_usage" : true, "x" : [1.50e+2] })"},
        {obfuscation, obfuscation},
        {R"({"x":"\u00e9","include_usage":true})", R"({"x":"\u00e9","include_usage":true})"},
    };
    const std::vector<Route> routes = {
        {"bypass", kArchitecture, "x-vestibar-bypass: true\r\n", "false", false},
        {"bypass stream", kArchitecture, "x-vestibar-bypass: true\r\n", "true", false},
        {"stream", kArchitecture, "", "true", false},
        {"remote_only", kArchitecture, "", "false", false},
    };
    for (const auto& route : routes) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(route.name) + ": " + c.options);
            FakeHttpServer upstream(answering());
            FakeHttpServer llm(classifying_as(route.classification));
            TestServer server(test_config(upstream.url() + "/v1", llm.url()));
            // The head ends with the stream value, so the options are the last member and the
            // expected body differs from the sent one in them alone.
            const std::string head = R"({"model":"m","messages":[)" + kMessage + R"(],"stream":)" + route.stream;
            const std::string body = head + R"(,"stream_options":)" + c.options + "}";

            auto r = http_exchange(server.port(), post_json("/v1/chat/completions", body, route.fields));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200) << r->body;
            // Nothing else changes: the listing is not cut at the default limit.
            const std::string expected =
                route.stream == "true" ? head + R"(,"stream_options":)" + c.on_a_stream + "}" : body;
            ASSERT_EQ(upstream.requests().size(), 1u);
            EXPECT_EQ(upstream.requests()[0].body, expected);
        }
    }
}

}  // namespace
}  // namespace vestibar::test

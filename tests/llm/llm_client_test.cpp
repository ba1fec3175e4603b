// The local model client and the model-based classification against a scripted local model server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "intent/classifier_prompt.hpp"
#include "intent/intent_classifier.hpp"
#include "llm/llm_client.hpp"
#include "log/logging.hpp"
#include "pipeline/pipeline.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"

namespace vestibar::test {
namespace {

namespace asio = boost::asio;

// Runs a coroutine to completion on its own event loop.
template <typename T>
T run(asio::awaitable<T> a) {
    // The result sits in an optional so that T needs no default constructor, and so that the loop
    // below can tell "not finished yet" from a finished value.
    asio::io_context ioc;
    std::optional<T> out;
    // The lambda refers to a and out by reference. That works because the loop is driven inside
    // this same call, so both outlive the coroutine's use of them.
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
    // Idle pooled connections keep the loop busy, so stop as soon as the result is in.
    while (!out && ioc.run_one()) {
    }
    return std::move(*out);
}

// The argument is pasted into the reply as raw JSON, not as text to be quoted. A caller passes the
// quotes itself, as in R"("hello")", or passes null to get a message without content.
std::string completion_with(std::string_view content_json) {
    return http_reply(200, std::string(R"({"id":"l","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":)") +
                               std::string(content_json) +
                               R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
}

// Only the endpoint and the time limit are set here. The model name, temperature and top_p that
// the tests expect in request bodies therefore come from defaults, and changing a default breaks
// those comparisons.
LlmConfig llm_at(const std::string& url, std::uint64_t timeout = 2) {
    LlmConfig c;
    c.endpoint = url;
    c.timeout_secs = timeout;
    return c;
}

// Builds a conversation of exactly one user message, the smallest input that makes the client or
// the classifier ask the model.
std::vector<ChatMessage> user_says(std::string text) {
    ChatMessage m;
    m.role = MessageRole::user;
    m.content = MessageContent(std::move(text));
    return {m};
}

// Runs one successful exchange and checks both ends of it: the reply as the client parsed it, then
// the request as the fake server recorded it. The system text is passed apart from the messages
// and must come out as the first message in the body.
TEST(LlmClient, SendsTheRequestExactlyAndReadsTheReply) {
    FakeHttpServer model(always(completion_with(R"("hello")")));
    auto client = LlmClient::create(llm_at(model.url() + "/custom/path?x=1"));
    ASSERT_TRUE(client);
    std::optional<std::string> system{"sys"};
    auto reply = run(client->chat_completion(user_says("hi"), std::nullopt, std::move(system)));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->choices.at(0).message.text_content(), "hello");

    // The exchange is over by now, so the request has been recorded. If none had arrived, at(0)
    // would throw and fail the test instead of reading past the end.
    const auto got = model.requests().at(0);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/custom/path?x=1");  // the endpoint is used as written
    EXPECT_EQ(got.headers.at("content-type"), "application/json");
    EXPECT_EQ(got.headers.count("authorization"), 0u);
    // The body is compared as text, so key order, spacing and number format all count. A float 0.1
    // widened to double would print as 0.10000000149011612 and fail here.
    EXPECT_EQ(got.body,
              R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"temperature":0.1,"top_p":0.9,"stream":false})");
}

// Each row scripts one way for the model to fail and states every view of that failure: error
// kind, display text, log line, metrics outcome and health summary. A new kind of failure needs
// all of them.
TEST(LlmClient, EveryFailureBecomesItsErrorAndLogLine) {
    struct Case {
        std::string name;
        FakeHttpServer::Script script;
        std::uint64_t timeout;
        Error::Kind kind;
        std::string error;  // display text, or its start
        std::string log;    // the one ERROR line, or empty for none
        ClassificationOutcome outcome;  // the fallback reason the metrics count
        std::string summary;  // what the local model's health shows: nothing of the reply
    };
    // The body "loading" appears in the error and the log but not in the summary. Parse failures
    // log nothing under this target. The hanging server sleeps 1500 ms against a limit of 1 s,
    // leaving half a second of margin, and a limit of 0 means immediate timeout, not "no limit".
    std::vector<Case> cases = {
        {"error status", always(http_reply(503, "loading", "text/plain")), 2, Error::Kind::Llm,
         "LLM inference error: Request failed with status 503 Service Unavailable: loading",
         "LLM request failed: 503 Service Unavailable - loading", ClassificationOutcome::model_error,
         "LLM inference error: Request failed with status 503 Service Unavailable"},
        {"no usage", always(http_reply(200, R"({"id":"l","object":"o","created":1,"model":"m","choices":[]})")), 2,
         Error::Kind::Llm, "LLM inference error: Failed to parse LLM response: missing field `usage`", "",
         ClassificationOutcome::model_error, "LLM inference error: Failed to parse LLM response"},
        {"not JSON", always(http_reply(200, "<html>")), 2, Error::Kind::Llm,
         "LLM inference error: Failed to parse LLM response: ", "", ClassificationOutcome::model_error,
         "LLM inference error: Failed to parse LLM response"},
        {"hangs", [](FakeConnection&, const ReceivedRequest&) { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); },
         1, Error::Kind::Timeout, "Timeout error: LLM request timed out after 1s", "LLM request timeout after 1s",
         ClassificationOutcome::timeout, "Timeout error: LLM request timed out after 1s"},
        {"zero time limit", always(completion_with(R"("x")")), 0, Error::Kind::Timeout,
         "Timeout error: LLM request timed out after 0s", "LLM request timeout after 0s",
         ClassificationOutcome::timeout, "Timeout error: LLM request timed out after 0s"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Server and client are new for each case, so a connection left over from one failure
        // cannot influence the next.
        FakeHttpServer model(c.script);
        auto client = LlmClient::create(llm_at(model.url() + "/v1/chat/completions", c.timeout));
        // Starts after the client has been created, so that the lines compared below belong to the
        // request alone.
        logging::Capture capture;
        auto reply = run(client->chat_completion(user_says("hi"), std::nullopt, std::nullopt));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind(), c.kind);
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // "not JSON" row relies on it: its expected text ends at ": ", leaving the JSON parser's
        // own wording open.
        EXPECT_EQ(reply.error().display().rfind(c.error, 0), 0u) << reply.error().display();
        EXPECT_EQ(fallback_outcome(reply.error()), c.outcome);
        EXPECT_EQ(model_error_summary(reply.error()), c.summary);
        const auto lines = capture.messages("vestibar::llm");
        if (c.log.empty()) EXPECT_TRUE(lines.empty());
        else EXPECT_EQ(lines, std::vector<std::string>{c.log});
    }

    // Nothing listening: one "LLM request error" line and an Http error.
    auto client = LlmClient::create(llm_at("http://127.0.0.1:1/v1/chat/completions"));
    logging::Capture capture;
    // A refused connection has to be told apart from a slow or broken model: it gives kind Http
    // and outcome unreachable, where the rows above give Timeout or Llm.
    auto reply = run(client->chat_completion(user_says("hi"), std::nullopt, std::nullopt));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), Error::Kind::Http);
    EXPECT_EQ(fallback_outcome(reply.error()), ClassificationOutcome::unreachable);
    // The count is asserted first because the next line indexes the first entry, which must exist.
    ASSERT_EQ(capture.messages("vestibar::llm").size(), 1u);
    EXPECT_EQ(capture.messages("vestibar::llm")[0].rfind("LLM request error: ", 0), 0u);
}

// Takes the server's base address without a path and adds the chat-completions path itself.
// Everything else in the configuration keeps its default.
Config pipeline_config(const std::string& llm_base) {
    Config c;
    c.llm = llm_at(llm_base + "/v1/chat/completions");
    return c;
}

// Drives the whole pipeline through one model answer, then checks the classification, the routing,
// the timing report, the exact prompt sent and the log lines.
TEST(Classifier, AsksTheModelWithTheFixedPromptAndReadsItsAnswer) {
    // Once the JSON string is decoded, the content reads Sure! {"intent":"shell",...} done. The
    // classifier must find the object between the surrounding words, and lower-case "shell" must
    // map to Intent::SHELL.
    FakeHttpServer model(always(completion_with(R"("Sure! {\"intent\":\"shell\",\"confidence\":0.95,\"reasoning\":\"lists\"} done")")));
    auto pipeline = Pipeline::create(pipeline_config(model.url()));
    ASSERT_TRUE(pipeline);
    logging::Capture capture;
    ProcessRequest request{user_says("list the files in src"), {}, std::nullopt};
    auto result = run((*pipeline)->process(std::move(request)));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->classification.intent, Intent::SHELL);
    // 0.95 has no exact binary form, so the comparison allows a few units in the last place.
    EXPECT_FLOAT_EQ(result->classification.confidence, 0.95f);
    EXPECT_EQ(result->classification.reasoning, "lists");
    EXPECT_EQ(result->route, Route::local_only);
    ASSERT_EQ(result->local_commands.size(), 1u);
    const auto& report = result->classification_report;
    EXPECT_EQ(report.outcome, ClassificationOutcome::model);
    // The wait for the model is one part of the whole classification time, so it must be above
    // zero yet no longer than elapsed.
    EXPECT_GT(report.model_wait.count(), 0);
    EXPECT_GE(report.elapsed, report.model_wait);
    EXPECT_EQ(report.model_error, "");

    const auto got = model.requests().at(0);
    // The long classifier prompt travels in the user message, with the request appended after a
    // fixed heading. The system message holds just the short JSON-only instruction seen in the
    // body below.
    const std::string prompt = std::string(CLASSIFIER_SYSTEM_PROMPT) + "\n\nUser request:\nlist the files in src";
    // Escapes by hand the two characters handled here, newline and quote. Should the prompt ever
    // gain a backslash, a tab or another control character, this loop must learn it too or the
    // comparison fails.
    std::string escaped;
    for (char ch : prompt) {
        if (ch == '\n') escaped += "\\n";
        else if (ch == '"') escaped += "\\\"";
        else escaped += ch;
    }
    EXPECT_EQ(got.body, R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"system","content":"You are a JSON-only response bot. Respond with valid JSON only, no markdown."},{"role":"user","content":")" +
                            escaped + R"("}],"temperature":0.1,"top_p":0.9,"stream":false})");
    // The first line is fixed, but the second contains a measured duration, so only its beginning
    // and its end are compared.
    const auto lines = capture.messages("vestibar::pipeline");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Stage 1: Intent Classification");
    EXPECT_EQ(lines[1].rfind("Pipeline completed in ", 0), 0u);
    EXPECT_TRUE(lines[1].ends_with("ms, intent=SHELL, route=local_only")) << lines[1];
}

// The user's text leads the keyword rules to DEBUG while the prose reply mentions "shell". A
// result of DEBUG thus shows that the fallback reads the user's message and not the model's words.
TEST(Classifier, UnusableRepliesFallBackToKeywordsAndNoUserMessageAsksNothing) {
    struct Case {
        std::string name;
        std::string reply;  // the model's message content as JSON
        Intent expected;
        bool warned;
        ClassificationOutcome outcome;
    } cases[] = {
        {"plain prose", R"("I think it is a shell thing")", Intent::DEBUG, true, ClassificationOutcome::bad_classification},
        {"null content", "null", Intent::DEBUG, true, ClassificationOutcome::bad_classification},
        {"deeply nested", "\"" + std::string(100000, '[') + "\"", Intent::DEBUG, true,
         ClassificationOutcome::bad_classification},
        {"valid JSON that is not a classification", R"("42")", Intent::UNKNOWN, false, ClassificationOutcome::model},
    };
    // The 100000 open brackets must end in an ordinary parse error and not in exhausted stack. The
    // reply 42 is valid JSON, so it counts as the model's own answer, UNKNOWN, with no fallback
    // and no warning.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer model(always(completion_with(c.reply)));
        auto pipeline = Pipeline::create(pipeline_config(model.url()));
        logging::Capture capture;
        ProcessRequest request{user_says("the app crashed with an exception"), {}, std::nullopt};
        auto result = run((*pipeline)->process(std::move(request)));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->classification.intent, c.expected);
        EXPECT_EQ(result->classification_report.outcome, c.outcome);
        // The summary the local model's health shows leaves out what the model said.
        EXPECT_EQ(result->classification_report.model_error.find("shell thing"), std::string::npos);
        bool warned = false;
        for (const auto& line : capture.messages("vestibar::pipeline"))
            warned |= line.rfind("LLM classification failed: Intent classification error: Failed to parse intent classification: ", 0) == 0;
        // Comparing for equality checks both directions: a row that expects no warning fails if
        // one is logged.
        EXPECT_EQ(warned, c.warned);
    }

    // The server is here to prove that it is not asked: a conversation holding only an assistant
    // message gives nothing to classify.
    FakeHttpServer model(always(completion_with(R"("{}")")));
    auto pipeline = Pipeline::create(pipeline_config(model.url()));
    ChatMessage assistant;
    assistant.role = MessageRole::assistant;
    assistant.content = MessageContent("hello");
    logging::Capture capture;
    ProcessRequest request{{assistant}, {}, std::nullopt};
    auto result = run((*pipeline)->process(std::move(request)));
    ASSERT_TRUE(result);
    // The whole struct is compared, so the confidence of 0 and the fixed reasoning text are part
    // of the contract.
    EXPECT_EQ(result->classification, (IntentClassification{Intent::UNKNOWN, 0.0f, "No user message found", std::nullopt}));
    EXPECT_EQ(result->route, Route::remote_only);
    EXPECT_EQ(result->classification_report.outcome, ClassificationOutcome::no_user_message);
    EXPECT_EQ(result->classification_report.model_wait.count(), 0);
    EXPECT_TRUE(model.requests().empty());
    EXPECT_TRUE(capture.messages("vestibar::llm").empty());
}

// The model sleeps 2500 ms against a limit of 1 s. The wait must reach 1000 ms, and the whole call
// must end before 2000 ms, which rules out both waiting for the server and a second full attempt.
TEST(Classifier, AHangingModelCostsNoMoreThanItsTimeLimit) {
    FakeHttpServer model([](FakeConnection&, const ReceivedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    });
    auto config = pipeline_config(model.url());
    config.llm.timeout_secs = 1;
    auto pipeline = Pipeline::create(config);
    // Taken after the pipeline is built, so set-up time does not count against the upper bound.
    const auto start = std::chrono::steady_clock::now();
    ProcessRequest request{user_says("who are you"), {}, std::nullopt};
    auto result = run((*pipeline)->process(std::move(request)));
    ASSERT_TRUE(result);
    // With no answer from the model, the keyword rules must still recognise "who are you".
    EXPECT_EQ(result->classification.intent, Intent::META);
    EXPECT_EQ(result->classification_report.outcome, ClassificationOutcome::timeout);
    EXPECT_GE(result->classification_report.model_wait, std::chrono::milliseconds(1000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace vestibar::test

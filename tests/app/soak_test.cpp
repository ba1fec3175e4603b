// A bounded soak of the built program: a few hundred keep-alive clients at once, mixing the bypass,
// the pipeline's remote route, the local route and streams against fakes, every reply checked, and
// the counters equal to what was sent, exactly. 15 s by default; VESTIBAR_SOAK_SECONDS sets another
// length.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>

#include "support/chat_samples.hpp"
#include "support/client_connection.hpp"
#include "support/fake_http.hpp"
#include "support/proc_info.hpp"
#include "support/vestibar_child.hpp"

namespace vestibar::test {
namespace {

using namespace std::chrono_literals;

// Each client is one thread with one connection open at a time, so this also bounds the client
// connections the server holds at once.
constexpr int kClients = 256;
// Each client opens a new connection after this many requests, so accepting stays part of the load.
constexpr int kRequestsPerConnection = 50;
constexpr std::string_view kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";

// atol gives 0 for text that is no number, so an unset variable, "abc", "0" and "-5" all mean 15
// seconds, while "60" means a minute.
std::chrono::seconds soak_length() {
    const char* text = std::getenv("VESTIBAR_SOAK_SECONDS");
    const long seconds = text ? std::atol(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 15);
}

// Every request carries its own number as "n=K"; the fakes derive their answers from it, so the
// generator knows each reply and each count in advance.
std::uint64_t number_in(std::string_view body) {
    // The first "n=" in the whole body counts, so no model name or prompt text ahead of the tag
    // may contain one. Twenty characters hold the longest 64-bit number, and strtoull stops at the
    // space after the digits. A body without a tag gives 0, which no request carries.
    const auto at = body.find("n=");
    if (at == std::string_view::npos) return 0;
    return std::strtoull(std::string(body.substr(at + 2, 20)).c_str(), nullptr, 10);
}

// Never 0, so a reply whose usage went uncounted changes the totals. For n = 10 a plain completion
// has 10 % 7 + 1 = 4 tokens and a stream 10 % 5 + 1 = 1. Neither 7 nor 5 shares a factor with the
// four kinds, so each kind meets every value.
std::uint64_t completion_of(std::uint64_t n) { return n % 7 + 1; }
std::uint64_t stream_completion_of(std::uint64_t n) { return n % 5 + 1; }

// Both what the fake sends and what the client must receive, byte for byte. The comment line and
// the one event ended by CRLF are there to be passed on unchanged; a relay that normalised them
// would fail the comparison.
std::string stream_body(std::uint64_t n) {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n: keep-alive\n\n"
           "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\r\n\r\n" +
           usage_event(n, stream_completion_of(n)) + "data: [DONE]\n\n";
}

// Answers the bypass, remote and stream requests from the body alone and keeps no state, so it
// doesn't matter which connection a request comes in on or in what order.
void soak_upstream(FakeConnection& c, const ReceivedRequest& r) {
    const auto n = number_in(r.body);
    if (r.body.find("\"stream\":true") != std::string::npos) {
        // The events in two pieces, split inside the usage line.
        const auto events = stream_body(n);
        // The first chunk ends just before the name of the completion count. The stream counters
        // come out right only if the server joins the two pieces before it reads the usage.
        const auto split = events.find("completion_tokens");
        c.write(chunked_head(200) + chunk(events.substr(0, split)));
        c.write(chunk(events.substr(split)) + "0\r\n\r\n");
    } else {
        // The remote route must hand this id on under another header name, and the bypass must
        // not; exchange() checks both.
        c.write(http_reply(200, completion_body(n, completion_of(n)), "application/json",
                           "x-request-id: rid-" + std::to_string(n) + "\r\n"));
    }
}

// The word in the prompt picks the route: "qq-arch" is classified as ARCHITECTURE and goes
// upstream, anything else as SHELL and is answered locally.
void soak_local_model(FakeConnection& c, const ReceivedRequest& r) {
    const bool remote = r.body.find("qq-arch") != std::string::npos;
    c.write(classification_reply(remote ? R"({"intent":"ARCHITECTURE","confidence":0.9,"reasoning":"r"})"
                                        : R"({"intent":"SHELL","confidence":0.9,"reasoning":"r"})"));
}

// The order is that of n % kinds: request 4 is a bypass, 5 remote, 6 local, 7 a stream. The last
// name is the number of kinds and sizes the arrays in Tally, so a new kind goes before it and
// needs its own cases in exchange(), where default means stream.
enum Kind { bypass, remote, local, stream, kinds };

// What one client sent and saw; summed over all clients at the end.
struct Tally {
    // Requests that got a reply, right or wrong; one that failed to send or was never answered is
    // only in `bad`.
    std::uint64_t sent[kinds] = {};
    // Tokens the fakes reported, by kind. The local entries stay 0, since local requests are
    // tallied in local_estimate.
    std::uint64_t prompt[kinds] = {};
    std::uint64_t completion[kinds] = {};
    std::uint64_t local_estimate = 0;
    std::uint64_t bad = 0;
    std::string first_problem;

    void problem(std::string text) {
        if (bad++ == 0) first_problem = std::move(text);
    }
    void add(const Tally& o) {
        for (int k = 0; k < kinds; ++k) {
            sent[k] += o.sent[k];
            prompt[k] += o.prompt[k];
            completion[k] += o.completion[k];
        }
        local_estimate += o.local_estimate;
        // Must come before the counts are added: `bad` still being 0 is what tells that no earlier
        // client had a problem. The text kept is from the first client merged, not the earliest in
        // time.
        if (bad == 0 && o.bad) first_problem = o.first_problem;
        bad += o.bad;
    }
};

// Sends request number `n` (its kind is n % 4) on the connection and checks the whole reply.
bool exchange(ClientConnection& conn, std::uint64_t n, Tally& t) {
    const auto kind = static_cast<Kind>(n % kinds);
    const std::string tag = " n=" + std::to_string(n) + " ";
    std::string request;
    switch (kind) {
        case bypass:
            request = post_json_kept("/v1/chat/completions", chat_body("soak-bypass", "hi" + tag),
                                     "x-vestibar-bypass: true\r\n");
            break;
        case remote:
            request = post_json_kept("/v1/chat/completions", chat_body("soak-remote", "qq-arch" + tag));
            break;
        case local:
            request = post_json_kept("/v1/chat/completions",
                                     chat_body("soak-local", "qq-shell" + tag + std::string(n % 13, '.')));
            break;
        default:
            request = post_json_kept("/v1/chat/completions", chat_body("soak-stream", "hi" + tag, true));
    }
    // False means the connection is of no more use and the caller opens another. A reply with the
    // wrong content is noted as a problem but returns true, and the connection is kept.
    if (!conn.send(request)) {
        t.problem("send failed");
        return false;
    }
    auto r = conn.read_reply(30s);
    if (!r) {
        t.problem("no reply to request " + std::to_string(n));
        return false;
    }
    // Counted before the reply is checked, because the server has handled the request even if its
    // answer turns out wrong.
    t.sent[kind] += 1;
    bool ok = r->status == 200;
    switch (kind) {
        case bypass:
        case remote:
            // For n = 5 the remote reply must carry "rid-5".
            ok = ok && r->body == completion_body(n, completion_of(n)) &&
                 (kind == bypass ? r->headers.count("x-vestibar-request-id") == 0
                                 : r->headers["x-vestibar-request-id"] == "rid-" + std::to_string(n));
            t.prompt[kind] += n;
            t.completion[kind] += completion_of(n);
            break;
        case local: {
            // The estimate is the bytes of the prompt divided by 4, rounded down. For n = 6 the
            // text is "qq-shell n=6 " and six dots, 19 bytes, so 4 tokens. The varying dots make
            // the rounding matter.
            const std::uint64_t expected = (std::string("qq-shell") + tag + std::string(n % 13, '.')).size() / 4;
            boost::system::error_code ec;
            // With an error code, malformed JSON is reported as a problem instead of throwing in a
            // client thread; `!ec` is tested before any field is looked up.
            auto body = boost::json::parse(r->body, ec);
            ok = ok && !ec && body.at("id").as_string() == "vestibar-local" &&
                 body.at("model").as_string() == kLocalModel &&
                 body.at("usage").at("prompt_tokens").to_number<std::uint64_t>() == expected &&
                 body.at("usage").at("completion_tokens").to_number<std::uint64_t>() == 8;
            t.local_estimate += expected;
            break;
        }
        default:
            ok = ok && r->headers["content-type"] == "text/event-stream" && r->body == stream_body(n);
            t.prompt[kind] += n;
            t.completion[kind] += stream_completion_of(n);
    }
    if (!ok) t.problem("request " + std::to_string(n) + ": " + std::to_string(r->status) + " " + r->body.substr(0, 300));
    return true;
}

TEST(Soak, HundredsOfClientsEveryReplyCheckedAndCountersExact) {
    ScratchDir dir;
    FakeHttpServer upstream(soak_upstream);
    FakeHttpServer llm(soak_local_model);
    ChildConfig config(upstream.url() + "/v1", llm.url() + "/v1/chat/completions");
    config.upstream_timeout_secs = 30;
    config.llm_timeout_secs = 30;
    VestibarChild child(dir, config);
    ASSERT_TRUE(child.started()) << child.process().out() << child.process().err();

    const auto length = soak_length();
    // Shared by all clients, so no two requests have the same number and the kinds stay evenly
    // mixed overall. It starts at 1 because 0 is number_in()'s answer for a body without a number.
    std::atomic<std::uint64_t> next{1};
    std::mutex m;
    Tally total;
    const auto started = std::chrono::steady_clock::now();
    const auto cpu_before = cpu_time(child.pid());
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        // The captured references stay valid because every thread is joined before the test leaves
        // this scope.
        clients.emplace_back([&] {
            Tally t;
            // The time is looked at only between requests. One already sent is always waited for,
            // so the run may last a little longer than `length`, but no request is abandoned with
            // its count in doubt.
            while (std::chrono::steady_clock::now() - started < length) {
                ClientConnection conn(child.port());
                if (!conn.connected()) {
                    t.problem("connect failed");
                    break;
                }
                // The break leaves this connection only; the outer loop opens the next one while
                // time remains.
                for (int k = 0; k < kRequestsPerConnection && std::chrono::steady_clock::now() - started < length; ++k)
                    if (!exchange(conn, next++, t)) break;
            }
            // Each client fills its own tally without locking and takes the mutex once, at its
            // end.
            std::lock_guard lock(m);
            total.add(t);
        });
    }
    // After the joins `total` can be read without the lock, and no client has a request under way
    // when the counters are fetched.
    for (auto& c : clients) c.join();
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto cpu = cpu_time(child.pid()) - cpu_before;

    std::uint64_t sent = 0;
    for (auto n : total.sent) sent += n;
    std::printf("[ figures  ] soak: %d clients, %.1f s, %llu requests (%.0f/s): %llu bypass, %llu remote, %llu local, "
                "%llu stream; server processor time %.1f s, peak resident %llu KiB, %zu descriptors after\n",
                kClients, took, static_cast<unsigned long long>(sent), static_cast<double>(sent) / took,
                static_cast<unsigned long long>(total.sent[bypass]), static_cast<unsigned long long>(total.sent[remote]),
                static_cast<unsigned long long>(total.sent[local]), static_cast<unsigned long long>(total.sent[stream]),
                static_cast<double>(cpu.count()) / 1000, static_cast<unsigned long long>(peak_resident_kib(child.pid())),
                open_descriptors(child.pid()));
    EXPECT_EQ(total.bad, 0u) << "first: " << total.first_problem;
    // Without any traffic every comparison below would be 0 against 0 and pass.
    EXPECT_GT(total.sent[stream], 0u);

    const auto s = stats_of(child.port());
    // The "remote" token counts join bypass and remote requests and keep streams apart, whereas a
    // model's own token counts include its streams: "soak-stream" has 0 requests but all the
    // stream tokens.
    expect_counters(s, {
        {{"requests_processed"}, sent},
        {{"local", "requests"}, total.sent[local]},
        {{"local", "input_tokens_estimated"}, total.local_estimate},
        {{"remote", "requests"}, total.sent[remote]},
        {{"remote", "bypass_requests"}, total.sent[bypass]},
        {{"remote", "stream_requests"}, total.sent[stream]},
        {{"remote", "input_tokens"}, total.prompt[bypass] + total.prompt[remote]},
        {{"remote", "output_tokens"}, total.completion[bypass] + total.completion[remote]},
        {{"remote", "stream_input_tokens"}, total.prompt[stream]},
        {{"remote", "stream_output_tokens"}, total.completion[stream]},
        {{"per_model", "soak-bypass", "requests"}, total.sent[bypass]},
        {{"per_model", "soak-bypass", "input_tokens"}, total.prompt[bypass]},
        {{"per_model", "soak-remote", "requests"}, total.sent[remote]},
        {{"per_model", "soak-remote", "output_tokens"}, total.completion[remote]},
        {{"per_model", "soak-stream", "stream_requests"}, total.sent[stream]},
        {{"per_model", "soak-stream", "requests"}, 0u},
        {{"per_model", "soak-stream", "input_tokens"}, total.prompt[stream]},
        {{"per_model", "soak-stream", "output_tokens"}, total.completion[stream]},
    });
    EXPECT_FALSE(s.at("per_model").as_object().contains("soak-local")) << "local answers are not counted per model";
    EXPECT_FALSE(child.process().wait(0ms)) << "the server ended";
}

}  // namespace
}  // namespace vestibar::test

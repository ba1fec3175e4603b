/*
 * Builds the synthetic bodies that the benchmarks read: chat requests, Messages requests, model
 * replies, event streams and a file listing. Text comes from a fixed set of code snippets and from
 * a seeded word stream that each builder needing prose starts afresh, so nothing depends on a
 * clock or a random device. Chat requests are assembled as typed records and serialized by
 * write_chat_request, while Messages requests go straight through json::Writer. Both grow by whole
 * conversation turns until the next one would pass the requested size, then close with a user
 * message. Replies and streams are mostly literal JSON, with the variable text spliced in.
 */
#include "corpus.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "types/chat.hpp"
#include "types/chat_json.hpp"
#include "json/writer.hpp"

namespace vestibar::bench {
namespace {

// Code as it appears in assistant conversations: indentation, string literals with escapes, paths.
constexpr std::array<std::string_view, 4> kCode = {
    R"cpp(#include <cstdio>
#include <string>

// Reads the whole file; returns false when it cannot be opened.
bool read_file(const std::string& path, std::string& out) {
	FILE* f = std::fopen(path.c_str(), "rb");
	if (!f) {
		std::fprintf(stderr, "cannot open \"%s\"\n", path.c_str());
		return false;
	}
	char buf[4096];
	for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
	std::fclose(f);
	return true;
}
)cpp",
    R"py(def parse_line(line: str) -> dict[str, str]:
    """Splits `key = "value"` pairs; backslashes escape the quote."""
    out = {}
    for part in line.split(";"):
        key, _, value = part.partition("=")
        out[key.strip()] = value.strip().strip('"').replace('\\"', '"')
    return out


if __name__ == "__main__":
    print(parse_line('name = "a \\"quoted\\" word"; path = "C:\\\\tmp\\\\x"'))
)py",
    R"ts(export async function fetchJson(url: string): Promise<unknown> {
  const res = await fetch(url, { headers: { "Accept": "application/json" } });
  if (!res.ok) {
    throw new Error(`request to ${url} failed: ${res.status} ${res.statusText}`);
  }
  return res.json();
}
)ts",
    R"sh(#!/usr/bin/env bash
set -euo pipefail
for f in "$@"; do
  if grep -q "TODO" "$f"; then
    printf '%s\t%s\n' "$f" "$(wc -l < "$f")"
  fi
done
)sh",
};

// The words hold only letters, with nothing that JSON must escape. sse_stream and
// chat_stream_events rely on this, since they paste words into string literals unescaped.
constexpr std::array<std::string_view, 40> kWords = {
    "the", "request", "handler", "reads", "a", "value", "from", "queue", "and", "writes", "it", "to",
    "socket", "when", "connection", "closes", "early", "we", "drop", "pending", "reply", "instead", "of",
    "waiting", "for", "timer", "that", "never", "fires", "so", "memory", "stays", "flat", "under", "load",
    "this", "keeps", "latency", "low", "too",
};

// Deterministic word stream.
class Words {
public:
    std::string_view next() {
        // Unsigned arithmetic wraps modulo 2^64, which is the generator's modulus, so overflow
        // here is part of the computation.
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of a generator with a power-of-two modulus repeat quickly: the lowest three
        // have a period of at most 8. As 40 is a multiple of 8, taking the remainder of the raw
        // state would expose that cycle, so the index comes from the top 31 bits.
        return kWords[(state_ >> 33) % kWords.size()];
    }

    // About `bytes` of sentences; a line feed every `line` bytes (0: none).
    std::string prose(std::size_t bytes, std::size_t line) {
        std::string out;
        std::size_t since_feed = 0;
        // Whole words are added until the length is reached, so zero bytes returns an empty string
        // and leaves the stream where it was.
        while (out.size() < bytes) {
            const std::string_view w = next();
            out += w;
            // The extra one counts the separator. The feed comes after the word that reaches the
            // limit, so words are never split by it and lines run to `line` bytes or slightly
            // more.
            since_feed += w.size() + 1;
            if (line && since_feed >= line) {
                out += ".\n";
                since_feed = 0;
            } else {
                out += ' ';
            }
        }
        // The loop leaves at least `bytes` characters, so this only cuts and never pads. The cut
        // may fall inside a word.
        out.resize(bytes);
        return out;
    }

private:
    // The fixed start makes every new Words yield the same sequence. Changing it, or the order in
    // which a builder draws words, changes the generated bodies and so the figures measured on
    // them.
    std::uint64_t state_ = 42;
};

// The index wraps, so callers can pass any turn number. A heavy turn uses i to i + 3 and therefore
// holds all four snippets, starting from a different one each time.
std::string code(std::size_t i) { return std::string(kCode[i % kCode.size()]); }

// This overload of parse throws on malformed JSON, so a typing mistake in a schema literal shows
// up when the corpus is built.
boost::json::value schema(std::string_view json) { return boost::json::parse(json); }

// Shared by both request formats. messages_request_body dereferences the description and the
// parameters unchecked, so each tool listed here must have both.
std::vector<Tool> coding_tools() {
    const auto tool = [](std::string name, std::string description, std::string_view parameters) {
        return Tool{"function", ToolFunction{std::move(name), std::move(description), schema(parameters)}};
    };
    return {
        tool("read_file", "Read a file from the workspace. Returns its text with line numbers.",
             R"({"type":"object","properties":{"path":{"type":"string","description":"Path relative to the workspace root"},"start_line":{"type":"integer","minimum":1},"end_line":{"type":"integer","minimum":1}},"required":["path"],"additionalProperties":false})"),
        tool("write_file", "Create or overwrite a file with the given content.",
             R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string","description":"The full new text of the file"}},"required":["path","content"]})"),
        tool("run_command", "Run a shell command in the workspace and return its output.",
             R"({"type":"object","properties":{"command":{"type":"string"},"timeout_seconds":{"type":"number","default":60},"cwd":{"type":"string"}},"required":["command"]})"),
        tool("search", "Search the workspace for a regular expression.",
             R"({"type":"object","properties":{"pattern":{"type":"string"},"glob":{"type":"string"},"case_sensitive":{"type":"boolean","default":false},"max_results":{"type":"integer","enum":[10,50,100]}},"required":["pattern"]})"),
    };
}

ChatMessage text_message(MessageRole role, std::string text) {
    ChatMessage m;
    m.role = role;
    m.content = MessageContent(std::move(text));
    return m;
}

// One exchange: a question with code, a tool call, the tool's result, and an answer with a fix.
void add_heavy_turn(std::vector<ChatMessage>& messages, std::size_t i, Words& words) {
    messages.push_back(text_message(
        MessageRole::user, "Why does this fail on the second call?\n```\n" + code(i) + "```\n" + words.prose(80, 0)));
    ChatMessage call;
    call.role = MessageRole::assistant;
    // The multiplier is odd, so different turns get different ids. The width of eight is only a
    // minimum: turn 0 gives call_00000000, turn 1 gives call_9e3779b1, and later products can be
    // longer where size_t has 64 bits.
    const std::string id = fmt::format("call_{:08x}", i * 2654435761u);
    // The arguments are JSON text held in a string, so their quotes are escaped once more when the
    // request is written. Doubled braces are literal ones to fmt.
    call.tool_calls = std::vector<ToolCall>{
        {id, "function", {"read_file", fmt::format(R"({{"path":"src/module_{}.cpp","start_line":1}})", i)}}};
    messages.push_back(std::move(call));
    ChatMessage result = text_message(MessageRole::tool, code(i + 1) + code(i + 2));
    // The result must carry the id of the call before it, which is why id is kept as a separate
    // string and not moved into the call.
    result.tool_call_id = id;
    messages.push_back(std::move(result));
    messages.push_back(text_message(MessageRole::assistant, words.prose(200, 70) + "\n```diff\n-" + code(i + 3) +
                                                                "```\n" + words.prose(120, 0)));
}

// A light turn has no code and just two line feeds at most in its answer, where the prose breaks
// near every 600 bytes, so almost nothing needs escaping.
void add_light_turn(std::vector<ChatMessage>& messages, Words& words) {
    messages.push_back(text_message(MessageRole::user, words.prose(600, 0)));
    messages.push_back(text_message(MessageRole::assistant, words.prose(1800, 600)));
}

// Measures with the serializer that produces the final body, so escapes and punctuation are
// counted exactly. It writes the whole request each time, hence the cost grows with the request.
std::size_t written_size(const ChatCompletionRequest& r) { return write_chat_request(r).size(); }

// The result includes the two surrounding quotes that append_escaped writes, which fill_to allows
// for.
std::size_t escaped_size(std::string_view s) {
    std::string out;
    json::append_escaped(out, s);
    return out.size();
}

// The last message's text, cut so that the whole body is at most `bytes`.
void fill_to(ChatCompletionRequest& r, std::size_t bytes, std::string text) {
    r.messages.push_back(text_message(MessageRole::user, ""));
    const std::size_t base = written_size(r);  // with the empty text's two quotes
    // The fixed part alone already fills the target, so the message is taken back. The body can
    // then be longer than `bytes`.
    if (base >= bytes) {
        r.messages.pop_back();
        return;
    }
    // The two quotes are in base and again in escaped_size, so they are added back once. With base
    // 1000 and a target of 1500, room is 502: 500 unescaped characters and their quotes.
    const std::size_t room = bytes - base + 2;
    std::size_t keep = std::min(text.size(), room);
    // Each pass drops as many raw bytes as the escaped text is over. A raw byte takes at least one
    // byte when escaped, so this converges, but dropping escaped characters can free more than
    // needed and leave the body a little short. The inner min keeps the unsigned count from
    // wrapping below zero.
    while (keep > 0 && escaped_size(std::string_view(text).substr(0, keep)) > room)
        keep -= std::min(keep, escaped_size(std::string_view(text).substr(0, keep)) - room);
    text.resize(keep);
    r.messages.back().content = MessageContent(std::move(text));
}

}  // namespace

std::string chat_request_body(std::size_t bytes, Escapes escapes) {
    Words words;
    ChatCompletionRequest r;
    r.model = "gpt-4o";
    r.temperature = 0.2f;
    r.stream = true;
    r.messages.push_back(text_message(
        MessageRole::system,
        escapes == Escapes::heavy
            ? "You are a coding assistant.\n- Answer with code when asked.\n- Keep \"explanations\" short.\n"
            : "You are a coding assistant. Answer with code when asked and keep explanations short."));
    // Small requests carry no tool list, as a first short question does.
    if (bytes >= 8192) r.tools = coding_tools();
    // The closing text is prepared at 64 KiB, far more than the gap left when a turn is refused,
    // so fill_to has enough to cut from.
    std::string last = escapes == Escapes::heavy ? words.prose(40, 0) + "\n```\n" : words.prose(64 * 1024, 0);
    if (escapes == Escapes::heavy)
        for (std::size_t i = 0; last.size() < 64 * 1024; ++i) last += code(i);
    // Turns are measured alone (plus a comma each) so that building a large body stays linear.
    const std::size_t empty = written_size(ChatCompletionRequest{});
    // Taken after the system message and the tools are in place, since the loop only adds the
    // turns to it.
    std::size_t size = written_size(r);
    for (std::size_t i = 0;; ++i) {
        ChatCompletionRequest turn;
        if (escapes == Escapes::heavy) add_heavy_turn(turn.messages, i, words);
        else add_light_turn(turn.messages, words);
        // Subtracting the empty request leaves what the messages take. Two messages already
        // include the comma between them, so adding two for commas errs one byte high, on the side
        // of stopping early.
        size += written_size(turn) - empty + turn.messages.size();
        // The 2048 bytes are kept for the closing user message. A target of 1024 stops at the
        // first turn, giving just the system and user messages.
        if (size + 2048 > bytes) break;
        for (auto& m : turn.messages) r.messages.push_back(std::move(m));
    }
    fill_to(r, bytes, std::move(last));
    return write_chat_request(r);
}

std::string unmatched_user_text(std::size_t bytes) {
    Words words;
    return words.prose(bytes, 90);
}

// prose_bytes sizes only the leading prose. The fenced JSON follows it, so the reply is longer
// than that and the object sits at the very end.
std::string classification_reply(std::size_t prose_bytes) {
    Words words;
    std::string out = words.prose(prose_bytes, 100);
    out += "\n```json\n{\"intent\": \"DEBUG\", \"confidence\": 0.86, \"reasoning\": \"The user reports a crash "
           "with a stack trace and asks why.\", \"sub_intent\": \"segfault\"}\n```";
    return out;
}

std::string completion_reply(std::size_t content_bytes) {
    std::string text;
    for (std::size_t i = 0; text.size() < content_bytes; ++i) text += code(i);
    // content_bytes counts the text before escaping, so the body grows by the escapes as well as
    // by the envelope.
    text.resize(content_bytes);
    std::string out =
        R"({"id":"chatcmpl-9x2Lk3Qm","object":"chat.completion","created":1718000000,"model":"gpt-4o-mini",)"
        R"("choices":[{"index":0,"message":{"role":"assistant","content":)";
    json::append_escaped(out, text);
    out += R"(},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":1213,"completion_tokens":)";
    // Usage follows the content at four bytes a token: 4096 bytes give 1024 completion tokens and
    // a total of 2237.
    out += std::to_string(content_bytes / 4);
    out += R"(,"total_tokens":)";
    out += std::to_string(1213 + content_bytes / 4);
    out += R"(},"system_fingerprint":"fp_0ba0d124f1"})";
    return out;
}

// `bytes` is a lower bound: whole events are added until it is reached, then the usage event and
// the end marker follow. With usage_null every content chunk also carries a null usage member,
// which a reader must not take for the final count.
std::string sse_stream(std::size_t bytes, bool usage_null) {
    Words words;
    std::string out;
    std::string token;
    while (out.size() < bytes) {
        token.assign(" ");
        token += words.next();
        out += R"(data: {"id":"chatcmpl-9x2Lk3Qm","object":"chat.completion.chunk","created":1718000000,)"
               R"("model":"gpt-4o-mini","system_fingerprint":"fp_0ba0d124f1","choices":[{"index":0,)"
               R"("delta":{"content":")";
        out += token;
        out += R"("},"logprobs":null,"finish_reason":null}])";
        out += usage_null ? ",\"usage\":null}\n\n" : "}\n\n";
    }
    out += R"(data: {"id":"chatcmpl-9x2Lk3Qm","object":"chat.completion.chunk","created":1718000000,)"
           R"("model":"gpt-4o-mini","choices":[],"usage":{"prompt_tokens":1213,"completion_tokens":4100,)"
           R"("total_tokens":5313}})"
           "\n\ndata: [DONE]\n\n";
    return out;
}

namespace {

// Opens a block with its type and first member; the caller adds the rest and closes it.
void begin_block(json::Writer& w, std::string_view type, std::string_view key, std::string_view text) {
    w.begin_object();
    w.key("type");
    w.string(type);
    w.key(key);
    w.string(text);
}

// A turn whose blocks `blocks` writes.
template <typename Blocks>
void write_turn(json::Writer& w, std::string_view role, Blocks&& blocks) {
    w.begin_object();
    w.key("role");
    w.string(role);
    w.key("content");
    w.begin_array();
    // Runs while the content array is open, so the callback must close every block it opens or the
    // end calls below would close the wrong level.
    blocks();
    w.end_array();
    w.end_object();
}

// One Messages exchange: a question with code, a tool call and its result, an answer with a fix.
void write_messages_turn(json::Writer& w, std::size_t i, Words& words) {
    const std::string id = fmt::format("toolu_{:08x}", i * 2654435761u);
    write_turn(w, "user", [&] {
        begin_block(w, "text", "text", "Why does this fail on the second call?\n```\n" + code(i) + "```\n" + words.prose(80, 0));
        w.end_object();
    });
    write_turn(w, "assistant", [&] {
        begin_block(w, "text", "text", words.prose(120, 0));
        w.end_object();
        begin_block(w, "tool_use", "id", id);
        w.key("name");
        w.string("read_file");
        w.key("input");
        // Here the input is a JSON object in its own right, unlike the chat format, whose
        // arguments are a string. It is parsed so that the writer can take it as a value.
        w.value(boost::json::parse(fmt::format(R"({{"path":"src/module_{}.cpp","start_line":1}})", i)));
        w.end_object();
    });
    write_turn(w, "user", [&] {
        begin_block(w, "tool_result", "tool_use_id", id);
        w.key("content");
        w.string(code(i + 1) + code(i + 2));
        w.end_object();
    });
    write_turn(w, "assistant", [&] {
        begin_block(w, "text", "text", words.prose(200, 70) + "\n```diff\n-" + code(i + 3) + "```\n");
        w.end_object();
    });
}

// Both arguments are pasted in as raw JSON. A finish reason must therefore arrive as null or with
// its own quotes, and the delta as a complete object.
std::string chunk_event(std::string_view delta, std::string_view finish_reason) {
    return fmt::format(R"(data: {{"id":"chatcmpl-9x2Lk3Qm","object":"chat.completion.chunk","created":1718000000,)"
                       R"("model":"qwen3-coder","choices":[{{"index":0,"delta":{},"finish_reason":{}}}]}})"
                       "\n\n",
                       delta, finish_reason);
}

}  // namespace

std::string messages_request_body(std::size_t bytes) {
    Words words;
    std::string head;
    json::Writer w(head);
    w.begin_object();
    w.key("model");
    w.string("claude-sonnet-4-5");
    w.key("max_tokens");
    w.uint(32000);
    w.key("stream");
    w.boolean(true);
    w.key("system");
    w.begin_array();
    for (const std::string_view text : {"You are a coding agent.", "Keep \"explanations\" short.\n"}) {
        begin_block(w, "text", "text", text);
        w.end_object();
    }
    w.end_array();
    if (bytes >= 8192) {
        w.key("tools");
        w.begin_array();
        for (const auto& tool : coding_tools()) {
            w.begin_object();
            w.key("name");
            w.string(tool.function.name);
            w.key("description");
            w.string(*tool.function.description);
            w.key("input_schema");
            w.value(*tool.function.parameters);
            w.end_object();
        }
        w.end_array();
    }
    w.key("messages");
    w.begin_array();
    // The copy is taken with the messages array and the request object still open. The writer
    // never closes them; the end of `last` does.
    std::string body = head;
    std::string last = "{\"role\":\"user\",\"content\":";
    json::append_escaped(last, words.prose(200, 0) + "\n```\n" + code(0) + "```");
    // Closes the message, the messages array and the request, in that order.
    last += "}]}";
    for (std::size_t i = 0;; ++i) {
        std::string turn;
        json::Writer t(turn);
        // The array is there so that the writer puts commas between the turn's four messages.
        t.begin_array();
        write_messages_turn(t, i, words);
        t.end_array();
        // The turn's objects without the brackets, then a comma for the next.
        if (body.size() + turn.size() + last.size() > bytes) break;
        // Takes all but the first and last characters: [{a},{b}] becomes {a},{b}. The trailing
        // comma is always valid because `last` follows, either after another turn or directly.
        body.append(turn, 1, turn.size() - 2);
        body += ',';
    }
    return body + last;
}

std::string chat_stream_events(std::size_t events) {
    constexpr std::size_t kArgumentPieces = 10;
    Words words;
    std::string out = chunk_event(R"({"role":"assistant","content":""})", "null");
    // The 15 set aside are for the events around the text. Asking for 1000 gives 985 text events.
    // Adding on the left avoids an unsigned wrap, so a small count just yields no text while the
    // tool call and the ending remain.
    for (std::size_t i = 0; i + kArgumentPieces + 5 < events; ++i)
        out += chunk_event(fmt::format(R"({{"content":" {}"}})", words.next()), "null");
    out += chunk_event(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_file","arguments":""}}]})", "null");
    const std::string_view arguments = R"({"path": "src/module_1.cpp", "start_line": 1})";
    // The 45 bytes give a step of 5 and so nine pieces. Adding one keeps the step above zero and
    // the number of pieces within kArgumentPieces.
    const std::size_t piece = arguments.size() / kArgumentPieces + 1;
    for (std::size_t at = 0; at < arguments.size(); at += piece) {
        std::string delta = R"({"tool_calls":[{"index":0,"function":{"arguments":)";
        // A slice such as {"pat is not valid JSON by itself and contains quotes, so it is escaped
        // as a string; a reader has to join the decoded pieces before parsing them.
        json::append_escaped(delta, arguments.substr(at, piece));
        delta += "}}]}";
        out += chunk_event(delta, "null");
    }
    out += chunk_event("{}", R"("tool_calls")");
    out += R"(data: {"id":"chatcmpl-9x2Lk3Qm","object":"chat.completion.chunk","created":1718000000,)"
           R"("model":"qwen3-coder","choices":[],"usage":{"prompt_tokens":1213,"completion_tokens":1000,"total_tokens":2213}})"
           "\n\ndata: [DONE]\n\n";
    return out;
}

std::string listing(std::size_t lines) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i)
        out += fmt::format("-rw-r--r-- 1 dev dev {:>8} Jun 10 12:{:02} src/module_{}/file_{}.cpp\n",
                           (i * 7919) % 100000, i % 60, i / 100, i);
    return out;
}

}  // namespace vestibar::bench

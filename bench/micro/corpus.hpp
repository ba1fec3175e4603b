// Realistic inputs for the micro-benchmarks, built deterministically so runs compare.
#pragma once

#include <cstddef>
#include <string>

namespace vestibar::bench {

enum class Escapes {
    heavy,  // a coding-assistant conversation: code in messages, tool calls and results, schemas
    light,  // the same shape with prose: few line feeds, quotes or backslashes
};

// A chat-completion request body of about `bytes` bytes (never more), as a client sends it.
std::string chat_request_body(std::size_t bytes, Escapes escapes);

// A last user message of about `bytes` bytes in which no classification keyword occurs, so every
// keyword is looked for across the whole text.
std::string unmatched_user_text(std::size_t bytes);

// The local model's answer: a fenced classification after `prose_bytes` of talk.
std::string classification_reply(std::size_t prose_bytes);

// A non-streaming chat.completion reply whose answer text is about `content_bytes` of code.
std::string completion_reply(std::size_t content_bytes);

// Server-sent chat.completion.chunk events totalling about `bytes`, then a usage event and [DONE].
// With `usage_null` every chunk carries "usage":null, as upstreams send when usage is requested.
std::string sse_stream(std::size_t bytes, bool usage_null);

// A Messages API request body of about `bytes` bytes, as a coding agent sends it: system blocks, tools
// with schemas, and turns of text, tool_use and tool_result blocks holding code.
std::string messages_request_body(std::size_t bytes);

// The local model's chat-completion stream of `events` events: text deltas, then one tool call whose
// arguments come in ten pieces, the finish, the usage and [DONE].
std::string chat_stream_events(std::size_t events);

// A directory listing of `lines` lines.
std::string listing(std::size_t lines);

}  // namespace vestibar::bench

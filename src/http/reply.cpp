/*
 * Builds the stock replies and writes reply heads into a string the caller reuses. Both head
 * writers go through start_head, which puts the status line first, then the content type, the
 * reply's own headers and the CORS fields. They differ in how they frame the body: a complete
 * reply states its length, a streamed one is chunked or has no framing field added.
 */
#include "http/reply.hpp"

#include "net/http_head.hpp"

namespace vestibar {
namespace {

// Preflight replies add the allowed methods and headers to these. A reply of the server's own pages depends
// on the page that asked, so caches keep one per Origin and Sec-Fetch-Site.
void cors_fields(HeadWriter& head, const Readers& readers) {
    switch (readers.kind) {
        case Readers::Kind::any_page:
            head.field("access-control-allow-origin", "*");
            head.field("vary", "origin, access-control-request-method, access-control-request-headers");
            // Returns rather than breaks, so that the vary field below is not added to the one
            // just written.
            return;
        case Readers::Kind::listed:
            head.field("access-control-allow-origin", readers.origin);
            break;
        case Readers::Kind::same_origin:
            break;
    }
    // Sent for same_origin too, though it names no allowed origin: a cache must not hand that
    // reply to a page that would have got another answer.
    head.field("vary", "origin, sec-fetch-site");
}

void start_head(HeadWriter& head, unsigned status, std::string_view content_type, const HeaderList& headers,
                const Readers& readers) {
    head.status_line(status);
    if (!content_type.empty()) head.field("content-type", content_type);
    for (const auto& [name, value] : headers) head.field(name, value);
    cors_fields(head, readers);
}

}  // namespace

Reply json_reply(unsigned status, std::string body) { return Reply{status, "application/json", std::move(body), {}}; }

Reply text_reply(unsigned status, std::string body) {
    return Reply{status, "text/plain; charset=utf-8", std::move(body), {}};
}

// The empty content type makes start_head leave the field out; write_reply_head still sends
// "content-length: 0", so the client does not wait for a body.
Reply empty_reply(unsigned status) { return Reply{status, "", "", {}}; }

Reply error_reply(const Error& error) { return json_reply(error.status(), error.body()); }

Reply preflight_reply() {
    Reply r = empty_reply(200);
    r.headers = {{"access-control-allow-methods", "GET,POST,OPTIONS"}, {"access-control-allow-headers", "*"}};
    return r;
}

void write_reply_head(std::string& out, const Reply& reply, bool keep_alive, const Readers& readers) {
    out.clear();
    HeadWriter head(out);
    start_head(head, reply.status, reply.content_type, reply.headers, readers);
    head.field("content-length", static_cast<std::uint64_t>(reply.body.size()));
    if (!keep_alive) head.field("connection", "close");
    head.end();
}

void write_streamed_reply_head(std::string& out, const StreamedReply& reply, bool chunked, bool keep_alive,
                               const Readers& readers) {
    out.clear();
    HeadWriter head(out);
    start_head(head, reply.status, reply.content_type, reply.headers, readers);
    // Without chunking no length is added here, so the client knows the end of the body by the
    // connection closing; such a caller needs `keep_alive` false.
    if (chunked) head.field("transfer-encoding", "chunked");
    if (!keep_alive) head.field("connection", "close");
    head.end();
}

}  // namespace vestibar

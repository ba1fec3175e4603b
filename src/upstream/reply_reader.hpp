// The reader of one upstream reply: Beast parses it, and what the client keeps of it goes straight where it
// is used as it arrives (the status, the first content type and request id, the fields relayed to clients,
// the body), with no table of every field in between. No I/O: the caller puts the bytes it read.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "upstream/http_client.hpp"

namespace vestibar::upstream {

// The most bytes of a reply head read before the reply fails.
inline constexpr std::uint32_t kReplyHeaderLimit = 64 * 1024;

// Interim replies (100 Continue, 103 Early Hints) may come before the final one, unasked, and are skipped;
// 101 is final, as nothing here asks to switch protocols.
constexpr bool is_interim(unsigned status) { return status >= 100 && status <= 199 && status != 101; }

// One reader per reply, interim replies included (Beast's parser reads one message): a connection keeps
// its reader in an optional and emplaces a new one for each reply, which allocates nothing.
class ReplyReader final : public boost::beast::http::basic_parser<false> {
public:
    enum class Body {
        Whole,   // into body(), at most the body limit
        Pieces,  // into the piece the caller gives; need_buffer when it is full
    };

    // `body_limit`: past it the reply fails with body_limit (a content-length as soon as the head is read);
    // nothing for no limit. The reply to HEAD has no body, whatever its fields announce.
    ReplyReader(Body body, std::optional<std::uint64_t> body_limit, bool head_only);

    const Head& head() const { return head_; }
    Head take_head() { return std::move(head_); }
    // The body read so far (Body::Whole).
    std::string& body() { return body_; }

    // Where the next bytes of the body go (Body::Pieces); what is left of it after put() is piece_left().
    void give_piece(char* data, std::size_t size) {
        piece_ = data;
        piece_left_ = size;
    }
    std::size_t piece_left() const { return piece_left_; }

private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
    void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code&) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
    void on_finish_impl(error_code&) override {}

    std::size_t take_body(std::string_view bytes, error_code& ec);
    void relay(std::string_view name, std::string_view value);

    Body mode_;
    Head head_;
    std::string body_;
    char* piece_ = nullptr;
    std::size_t piece_left_ = 0;
    bool ungrouped_ = false;  // relayed fields taken in the order they came, to be grouped by name
};

}  // namespace vestibar::upstream

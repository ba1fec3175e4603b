#include "upstream/reply_reader.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "base/ascii.hpp"
#include "net/http_head.hpp"

namespace vestibar::upstream {
namespace {

namespace bhttp = boost::beast::http;

std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Among the names Beast does not know (those it knows are matched by number).
bool relayed_to_client(std::string_view name) {
    return ascii_iequals(name, "retry-after-ms") || ascii_istarts_with(name, "x-ratelimit-") ||
           ascii_istarts_with(name, "openai-");
}

// Up to this many relayed fields, each goes after the last of its name as it comes. A head of more is
// grouped once it is whole: placing each field by a scan would take time growing with the square of
// their number, which a server could push to tens of milliseconds within the head limit.
constexpr std::size_t kPlacedAsTheyCome = 32;

bool name_less(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return ascii_lower(x) < ascii_lower(y); });
}

// Fields of one name together, where the first of them came; in the order they came otherwise.
void group_by_name(std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::size_t> by_name(fields.size());
    std::iota(by_name.begin(), by_name.end(), 0);
    std::stable_sort(by_name.begin(), by_name.end(),
                     [&](std::size_t i, std::size_t j) { return name_less(fields[i].first, fields[j].first); });
    std::vector<std::size_t> first_of_name(fields.size());
    for (std::size_t k = 0; k < by_name.size(); ++k) {
        const bool new_name = k == 0 || name_less(fields[by_name[k - 1]].first, fields[by_name[k]].first);
        first_of_name[by_name[k]] = new_name ? by_name[k] : first_of_name[by_name[k - 1]];
    }
    std::vector<std::size_t> order(fields.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t i, std::size_t j) { return first_of_name[i] < first_of_name[j]; });
    std::vector<std::pair<std::string, std::string>> grouped;
    grouped.reserve(fields.size());
    for (const std::size_t i : order) grouped.push_back(std::move(fields[i]));
    fields = std::move(grouped);
}

}  // namespace

ReplyReader::ReplyReader(Body body, std::optional<std::uint64_t> body_limit, bool head_only) : mode_(body) {
    header_limit(kReplyHeaderLimit);
    skip(head_only);
    if (body_limit) this->body_limit(*body_limit);
    else this->body_limit(boost::none);
}

void ReplyReader::on_response_impl(int code, string_view, int, error_code&) {
    head_.status = static_cast<unsigned>(code);
    head_.reason = std::string(reason_phrase(head_.status));
}

void ReplyReader::on_field_impl(bhttp::field name, string_view name_string, string_view value, error_code&) {
    static constexpr std::string_view kRequestId = "x-request-id";
    const std::string_view text = view(value);
    if (name == bhttp::field::content_type) {
        if (!head_.content_type) head_.content_type = std::string(text);
    } else if (name == bhttp::field::retry_after) {
        relay(view(name_string), text);
    } else if (name == bhttp::field::unknown) {
        const bool request_id = ascii_iequals(view(name_string), kRequestId);
        if (request_id && !head_.request_id) head_.request_id = std::string(text);
        if (request_id || relayed_to_client(view(name_string))) relay(view(name_string), text);
    }
}

// In the order received, but that fields of one name stay together, after the first of their name: as a
// table of fields kept them, which clients of this one have always seen.
void ReplyReader::relay(std::string_view name, std::string_view value) {
    if (!is_safe_field_value(value)) return;
    auto& relayed = head_.relayed;
    if (ungrouped_ || relayed.size() >= kPlacedAsTheyCome) {
        ungrouped_ = true;
        relayed.emplace_back(name, value);
        return;
    }
    const auto same = std::find_if(relayed.rbegin(), relayed.rend(),
                                   [&](const auto& field) { return ascii_iequals(field.first, name); });
    if (same == relayed.rend()) relayed.emplace_back(name, value);
    else relayed.emplace(same.base(), name, value);
}

void ReplyReader::on_header_impl(error_code&) {
    if (ungrouped_) group_by_name(head_.relayed);
}

void ReplyReader::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
    // The parser has held the length to the body limit already.
    if (mode_ == Body::Whole && content_length) body_.reserve(static_cast<std::size_t>(*content_length));
}

std::size_t ReplyReader::on_body_impl(string_view body, error_code& ec) { return take_body(view(body), ec); }

std::size_t ReplyReader::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
    return take_body(view(body), ec);
}

std::size_t ReplyReader::take_body(std::string_view bytes, error_code& ec) {
    if (mode_ == Body::Whole) {
        body_.append(bytes);
        return bytes.size();
    }
    const std::size_t n = std::min(bytes.size(), piece_left_);
    if (n > 0) std::memcpy(piece_, bytes.data(), n);
    piece_ += n;
    piece_left_ -= n;
    if (n < bytes.size()) ec = bhttp::error::need_buffer;
    return n;
}

}  // namespace vestibar::upstream

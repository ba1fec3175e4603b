#include "api/tapped_stream.hpp"

namespace vestibar {

boost::asio::awaitable<std::optional<std::string_view>> TappedStream::next() {
    auto piece = co_await upstream_->next();
    if (!piece) co_return std::nullopt;
    tap_.on_chunk(*piece);
    co_return *piece;
}

}  // namespace vestibar

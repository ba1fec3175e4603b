// "/usage": what the requests of a time span came to, from the usage ledger, grouped as asked
// (?since=&until=&by=&tz=). A bad or unknown parameter gets 400 naming it; a ledger that is off, 503 with its
// reason.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "api/app_state.hpp"
#include "http/endpoint.hpp"
#include "ledger/usage_report.hpp"

namespace vestibar {

// The parameters in a request target, percent-decoded ("+" kept as "+", the sign of a time's offset). A name
// given twice, a name "/usage" does not take, or a value that does not decode, is an error naming it.
Result<UsageParams, std::string> usage_params(std::string_view target);

class UsageEndpoint final : public Endpoint {
public:
    explicit UsageEndpoint(std::shared_ptr<const AppState> state);
    ~UsageEndpoint() override;
    boost::asio::awaitable<Answer> answer(Request request) const override;

private:
    std::shared_ptr<const AppState> state_;
    // A query over a long ledger reads for a while: it runs here, not on an event loop.
    mutable boost::asio::thread_pool readers_{1};
};

}  // namespace vestibar

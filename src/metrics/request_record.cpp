/*
 * Turns a pipeline `Route` into the wider `RequestRoute`, and a `RequestRoute` into its label
 * text.
 */
#include "metrics/request_record.hpp"

namespace vestibar {

std::string_view to_string(RequestRoute route) {
    // Indexed by the enumerator's value, so the order must follow `RequestRoute`: `cached` is 3
    // and finds names[3].
    static constexpr std::string_view names[] = {"local_only", "local_then_remote", "remote_only",
                                                 "cached",     "bypass",            "stream",
                                                 "unrouted",   "relay",             "local_fallback"};
    return names[static_cast<int>(route)];
}

RequestRoute request_route(Route route) {
    switch (route) {
        case Route::local_only: return RequestRoute::local_only;
        case Route::local_then_remote: return RequestRoute::local_then_remote;
        case Route::remote_only: return RequestRoute::remote_only;
        case Route::cached: return RequestRoute::cached;
    }
    // Reached only by a value outside the four cases.
    return RequestRoute::unrouted;
}

}  // namespace vestibar

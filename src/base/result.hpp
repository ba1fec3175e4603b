// A value or an error, returned by every fallible operation; nothing unwinds across subsystems.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace vestibar {

// Marks a value as an error, so that Result can tell the two apart even where T and E are the same
// type.
template <typename E>
struct Failure {
    E error;
};

// Decays the type so the Failure owns its error: an lvalue is copied, an rvalue moved, a string
// literal kept as a pointer.
template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

template <typename T, typename E>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Converts the payload to E, so fail("text") can be returned where E is std::string.
    template <typename F>
        requires std::is_constructible_v<E, F&&>
    Result(Failure<F> failure) : v_(std::in_place_index<1>, E(std::move(failure.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Check ok() first: std::get throws std::bad_variant_access when the other alternative is
    // held.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// For operations that return nothing on success.
struct Unit {};

}  // namespace vestibar

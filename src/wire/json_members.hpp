// Looking up the members of a parsed body (the client's, the local model's) by the type they should have: a
// member of another type reads as absent, and the caller says what that means.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vestibar {

// The member unless it is absent or null.
inline const boost::json::value* present_member(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    return value && !value->is_null() ? value : nullptr;
}

inline const boost::json::string* string_member(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    return value ? value->if_string() : nullptr;
}

inline const boost::json::object* object_member(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    return value ? value->if_object() : nullptr;
}

}  // namespace vestibar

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

inline const boost::json::array* array_member(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    return value ? value->if_array() : nullptr;
}

// The text of a member; empty when it is absent or not a string.
inline std::string_view text_member(const boost::json::object& object, std::string_view key) {
    const boost::json::string* text = string_member(object, key);
    return text ? std::string_view(*text) : std::string_view();
}

// An object's "type" (a block's, an item's, a tool's); empty when it has no string one.
inline std::string_view type_of(const boost::json::object& object) { return text_member(object, "type"); }
inline std::string_view type_of(const boost::json::value& value) {
    const boost::json::object* object = value.if_object();
    return object ? type_of(*object) : std::string_view();
}

inline const boost::json::object* object_member(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    return value ? value->if_object() : nullptr;
}

}  // namespace vestibar

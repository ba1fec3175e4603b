#include "types/unicode.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "log/logging.hpp"

namespace vestibar::unicode {
namespace {

// ICU is only needed for non-ASCII text, which most requests never carry; loading it on first use
// keeps its half a megabyte of relocations and symbol tables out of an idle process. ICU's C
// functions carry the version in their names (u_strToLower_72), which the headers spell for us.
#define VESTIBAR_STR2(x) #x
#define VESTIBAR_STR(x) VESTIBAR_STR2(x)

using CaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);
using FromUtf8Fn = UChar* (*)(UChar*, int32_t, int32_t*, const char*, int32_t, UChar32, int32_t*, UErrorCode*);
using ToUtf8Fn = char* (*)(char*, int32_t, int32_t*, const UChar*, int32_t, UErrorCode*);
using PropertyFn = UBool (*)(UChar32);

struct Icu {
    CaseFn to_lower = nullptr;
    CaseFn to_upper = nullptr;
    FromUtf8Fn from_utf8 = nullptr;
    ToUtf8Fn to_utf8 = nullptr;
    PropertyFn is_white_space = nullptr;
    bool loaded() const { return to_lower && to_upper && from_utf8 && to_utf8 && is_white_space; }
};

Icu load_icu() {
    const char* library = "libicuuc.so." VESTIBAR_STR(U_ICU_VERSION_MAJOR_NUM);
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        logging::root().error("Failed to load {}: non-ASCII text keeps its case", library);
        return {};
    }
    Icu icu;
    icu.to_lower = reinterpret_cast<CaseFn>(dlsym(handle, VESTIBAR_STR(u_strToLower)));
    icu.to_upper = reinterpret_cast<CaseFn>(dlsym(handle, VESTIBAR_STR(u_strToUpper)));
    icu.from_utf8 = reinterpret_cast<FromUtf8Fn>(dlsym(handle, VESTIBAR_STR(u_strFromUTF8WithSub)));
    icu.to_utf8 = reinterpret_cast<ToUtf8Fn>(dlsym(handle, VESTIBAR_STR(u_strToUTF8)));
    icu.is_white_space = reinterpret_cast<PropertyFn>(dlsym(handle, VESTIBAR_STR(u_isUWhiteSpace)));
    if (!icu.loaded()) logging::root().error("{} lacks the functions we use: non-ASCII text keeps its case", library);
    return icu;
}

const Icu& icu() {
    static const Icu loaded = load_icu();
    return loaded;
}

// ICU's preflight convention: call with the current capacity, grow to the reported length once.
template <typename Call>
bool fill(std::u16string& out, Call call) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = call(out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(length));
        status = U_ZERO_ERROR;
        length = call(out.data(), static_cast<int32_t>(out.size()), &status);
    }
    if (U_FAILURE(status)) return false;
    out.resize(static_cast<size_t>(length));
    return true;
}

// The full mapping of the root locale through UTF-16, malformed bytes read as U+FFFD; the text
// unchanged if ICU is missing or fails.
std::string map_with_icu(std::string_view s, CaseFn Icu::*map) {
    constexpr UChar32 kReplacement = 0xFFFD;
    const Icu& lib = icu();
    if (!lib.loaded()) return std::string(s);
    std::u16string utf16(s.size(), u'\0');
    const bool decoded = fill(utf16, [&](char16_t* dst, int32_t cap, UErrorCode* status) {
        int32_t length = 0;
        lib.from_utf8(dst, cap, &length, s.data(), static_cast<int32_t>(s.size()), kReplacement, nullptr, status);
        return length;
    });
    std::u16string mapped(utf16.size() + 8, u'\0');
    const bool cased = decoded && fill(mapped, [&](char16_t* dst, int32_t cap, UErrorCode* status) {
        return (lib.*map)(dst, cap, utf16.data(), static_cast<int32_t>(utf16.size()), "", status);
    });
    if (!cased) return std::string(s);
    std::string out(mapped.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    lib.to_utf8(out.data(), static_cast<int32_t>(out.size()), &length, mapped.data(),
                static_cast<int32_t>(mapped.size()), &status);
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<size_t>(length));
    return out;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

template <typename AsciiMap>
std::string map_case(std::string_view s, AsciiMap ascii, CaseFn Icu::*map) {
    // ASCII text maps the same under the full mapping; skip ICU's UTF-16 round trip for it.
    if (!is_ascii(s)) return map_with_icu(s, map);
    std::string out(s);
    for (char& c : out) c = ascii(c);
    return out;
}

// White_Space: the ASCII members directly, the rest by ICU's property table.
bool is_white_space(UChar32 c) {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    const Icu& lib = icu();
    return lib.loaded() && lib.is_white_space(c);
}

// The code point starting at `at` and its length; a negative code point for a malformed sequence.
std::pair<UChar32, std::size_t> decode_at(std::string_view s, std::size_t at) {
    const char* p = s.data() + at;
    const auto lead = static_cast<unsigned char>(*p);
    if (lead < 0x80) return {lead, 1};
    const std::size_t n = utf8_sequence_length(p, s.data() + s.size());
    if (n == 0) return {-1, 1};
    UChar32 c = lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(p[k]) & 0x3F);
    return {c, n};
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto [c, length] = decode_at(s, begin);
        if (c < 0 || !is_white_space(c)) break;
        begin += length;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Back over at most three continuation bytes to the lead byte; it must decode to exactly the end.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
        const auto [c, length] = decode_at(s, start);
        if (c < 0 || start + length != end || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string to_lower(std::string_view utf8) {
    return map_case(
        utf8, ascii_lower, &Icu::to_lower);
}

std::string to_upper(std::string_view utf8) {
    return map_case(
        utf8, ascii_upper, &Icu::to_upper);
}

}  // namespace vestibar::unicode

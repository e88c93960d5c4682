/*
 * Small text helpers for lower-casing, splitting and viewing UTF-8 text as plain char.
 */
#include <cctype>
#include <sstream>

#include "common/string_util.h"

namespace Common {

std::string ToLower(std::string_view str) {
    std::string result{str};
    ToLowerInPlace(result);
    return result;
}

void ToLowerInPlace(std::string& str) {
    for (char& c : str) {
        // The cast matters: tolower is undefined for negative values other than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
}

// Inner empty pieces are kept but a trailing one is not: "a,,b" gives three pieces, "a," one.
std::vector<std::string> SplitString(const std::string& str, char delimiter) {
    std::istringstream stream{str};
    std::vector<std::string> output;
    for (std::string piece; std::getline(stream, piece, delimiter);) {
        output.push_back(std::move(piece));
    }
    return output;
}

// The view borrows the caller's bytes.
std::string_view U8stringToString(std::u8string_view u8str) {
    return std::string_view{reinterpret_cast<const char*>(u8str.data()), u8str.size()};
}

} // namespace Common

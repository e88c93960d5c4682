#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Common {

[[nodiscard]] std::string ToLower(std::string_view str);
void ToLowerInPlace(std::string& str);

// Consecutive delimiters give empty pieces; a trailing delimiter gives no empty last piece.
[[nodiscard]] std::vector<std::string> SplitString(const std::string& str, char delimiter);

[[nodiscard]] std::string_view U8stringToString(std::u8string_view u8str);

} // namespace Common

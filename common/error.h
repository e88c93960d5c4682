#pragma once

#include <string>

namespace Common {

// The C library's text for an error number.
std::string NativeErrorToString(int e);

// The text for the calling thread's current errno.
std::string GetLastErrorMsg();

} // namespace Common

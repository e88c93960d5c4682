#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace Common {

std::string NativeErrorToString(int e) {
    char buffer[256];
    // The GNU form may return a static string instead of filling the buffer.
    return std::string{strerror_r(e, buffer, sizeof(buffer))};
}

std::string GetLastErrorMsg() {
    return NativeErrorToString(errno);
}

} // namespace Common

// Import identities as the service resolvers match them.
#pragma once

#include <cstring>

constexpr const char* kLibKernel = "#libkernel#1#libkernel#257";
constexpr const char* kLibScePosix = "#libScePosix#1#libkernel#257";

// True when the identity carries the library part (a plain substring test).
inline bool identity_has_library(const char* identity, const char* library_part) {
    return identity != nullptr && std::strstr(identity, library_part) != nullptr;
}

// Import identities as the service resolvers match them.
#pragma once

#include <cstdint>
#include <cstring>

#include "resolve.h"

constexpr const char* kLibKernel = "#libkernel#1#libkernel#257";
constexpr const char* kLibScePosix = "#libScePosix#1#libkernel#257";

// True when the identity carries the library part (a plain substring test).
inline bool identity_has_library(const char* identity, const char* library_part) {
    return identity != nullptr && std::strstr(identity, library_part) != nullptr;
}

// One row of a resolver's table: a symbol name and the host function that serves it.
#define SERVED_FUNCTION(name, function) Served{name, reinterpret_cast<std::uint64_t>(&function)}

// The host function `served` lists for the identity's symbol name when the identity carries the
// library part, else 0.
template <size_t N>
std::uint64_t served_in_library(const char* identity, const char* library_part, const Served (&served)[N]) {
    return identity_has_library(identity, library_part) ? served_address(served, runtime_api_name(identity)) : 0;
}

// Import identities as the service resolvers match them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr const char* kLibKernel = "#libkernel#1#libkernel#257";
constexpr const char* kLibScePosix = "#libScePosix#1#libkernel#257";

// True when the identity carries the library part (a plain substring test).
inline bool identity_has_library(const char* identity, const char* library_part) {
    return identity != nullptr && std::strstr(identity, library_part) != nullptr;
}

// A service function the resolvers answer by its bare name.
struct Served {
    const char* name;
    std::uint64_t address;
};

// The address `served` lists for `name`, or 0.
template <std::size_t N>
std::uint64_t served_address(const Served (&served)[N], const char* name) {
    for (const Served& entry : served) {
        if (std::strcmp(name, entry.name) == 0) {
            return entry.address;
        }
    }
    return 0;
}

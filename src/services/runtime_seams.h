// What the services need from parts of the runtime that live outside this library: the NID name
// table of import resolution and the guest errno word of guest TLS. Declared only; the program
// that links the services provides both.
#pragma once

#include <cstring>

extern "C" {

// Symbol name of the identity's NID (the text up to the first '#'), or "" when it is unknown.
const char* runtime_api_name(const char* identity);

// Address of the calling thread's guest errno word.
int* runtime_errno(void);

} // extern "C"

// True when the identity carries the library part, e.g. "#libkernel#1#libkernel#257".
inline bool identity_has_library(const char* identity, const char* library_part) {
    return identity != nullptr && std::strstr(identity, library_part) != nullptr;
}

constexpr const char* kLibKernel = "#libkernel#1#libkernel#257";
constexpr const char* kLibScePosix = "#libScePosix#1#libkernel#257";

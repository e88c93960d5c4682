#pragma once
#include <cstddef>

// Length of a symbol's NID text, without the terminator.
constexpr size_t NID_LENGTH = 11;

// Writes the NID of a symbol name: 11 characters and a terminating NUL into `out`.
void nid_of(const char* name, char out[NID_LENGTH + 1]);

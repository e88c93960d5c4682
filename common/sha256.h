#pragma once

#include <cstddef>

#include "common/types.h"

// SHA-256 of `len` bytes at `data` into the 32-byte `out`.
void kel_sha256(const void* data, size_t len, u8 out[32]);

#pragma once

#include "common/types.h"

// The host pointer of a guest range backed as one contiguous block, or null.
using KelBackingFn = u8* (*)(VAddr address, u64 size);

// Copies `size` bytes of guest memory from `address` into `dest`, page by page where the range is
// not backed as one block; unbacked holes read as zeros.
void kel_copy_sparse(VAddr address, u8* dest, u64 size, KelBackingFn backing);

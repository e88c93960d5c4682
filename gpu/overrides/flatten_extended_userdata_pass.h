#pragma once

#include <cstddef>
#include <span>

#include "common/types.h"
#include "shader_recompiler/srt_info.h"

namespace Shader {

namespace IR {
struct Program;
}

namespace Optimization {

// Replaces the pointer chasing of constant reads through tables in guest memory by one flat
// buffer: every read gets a word of it (its slot), and generated walkers fill the buffer on the
// CPU. The walkers and the buffer size go into the program's Info.
void FlattenExtendedUserdataPass(IR::Program& program);

} // namespace Optimization

// Stored walkers come back through these: the code is checked against the generator's templates
// and copied into the walker pool. Null when the stored code is refused.
PFN_SrtWalker RegisterWalkerCode(const u8* code, size_t size, u32 flattened_bufsize_dw);
PFN_SrtWalker RegisterCaptureWalkerCode(const u8* code, size_t size,
                                        std::span<const u32> relocations,
                                        u32 flattened_bufsize_dw);

} // namespace Shader

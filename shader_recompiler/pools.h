#pragma once

#include "common/object_pool.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {

// The IR objects of one translation, released all together.
struct Pools {
    static constexpr u64 InstPoolSize = 8192;
    static constexpr u64 BlockPoolSize = 32;

    // Blocks unlink their instructions when destroyed, so they go first.
    void ReleaseContents() {
        block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }

    // Declared first so that it is destroyed last.
    Common::ObjectPool<IR::Inst> inst_pool{InstPoolSize};
    Common::ObjectPool<IR::Block> block_pool{BlockPoolSize};
};

} // namespace Shader

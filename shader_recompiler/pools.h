#pragma once

#include "common/object_pool.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {

// The IR objects of one translation, released all together.
struct Pools {
    static constexpr u64 InstPoolSize = 8192;
    static constexpr u64 BlockPoolSize = 32;

    // Neither kind touches the other when it goes, so the order is free.
    void ReleaseContents() {
        block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }

    Common::ObjectPool<IR::Inst> inst_pool{InstPoolSize};
    Common::ObjectPool<IR::Block> block_pool{BlockPoolSize};
};

} // namespace Shader

/*
 * Depth-first walk with an explicit stack, so deep graphs cannot exhaust the call stack. If A
 * leads to B and C, and both lead to D, the order is D, B, C, A.
 */
#include <algorithm>

#include <boost/container/flat_set.hpp>
#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/post_order.h"

namespace Shader::IR {

BlockList PostOrder(Block* first) {
    boost::container::small_vector<Block*, 16> block_stack;
    boost::container::flat_set<Block*> visited;
    BlockList post_order_blocks;

    visited.insert(first);
    block_stack.push_back(first);
    while (!block_stack.empty()) {
        Block* const block = block_stack.back();
        block_stack.pop_back();
        const auto successors = block->ImmSuccessors();
        const auto next = std::ranges::find_if(
            successors, [&visited](Block* successor) { return !visited.contains(successor); });
        if (next != successors.end()) {
            // Marked when pushed, so no block enters the walk twice, even in loops. The current
            // block goes back below its successor and is looked at again once that one is
            // finished.
            visited.insert(*next);
            block_stack.push_back(block);
            block_stack.push_back(*next);
            continue;
        }
        block->po_index = static_cast<u32>(post_order_blocks.size());
        post_order_blocks.push_back(block);
    }
    return post_order_blocks;
}

} // namespace Shader::IR

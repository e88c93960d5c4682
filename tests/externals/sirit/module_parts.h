// Declarations the test modules share: resource variables bound in descriptor set 0.
#pragma once

#include <cstdint>

#include <sirit/sirit.h>

namespace SiritTest {

inline constexpr std::uint32_t SpirV15 = 0x00010500;

inline Sirit::Id Bound(Sirit::Module& m, Sirit::Id type, spv::StorageClass storage,
                       std::uint32_t binding) {
    const Sirit::Id var = m.AddGlobalVariable(m.TypePointer(storage, type), storage);
    m.Decorate(var, spv::Decoration::DescriptorSet, 0U);
    m.Decorate(var, spv::Decoration::Binding, binding);
    return var;
}

/// A storage buffer viewed as a runtime array of `element`.
inline Sirit::Id StorageBuffer(Sirit::Module& m, Sirit::Id element, std::uint32_t stride,
                               std::uint32_t binding) {
    const Sirit::Id array = m.TypeRuntimeArray(element);
    m.Decorate(array, spv::Decoration::ArrayStride, stride);
    const Sirit::Id block = m.TypeStruct(array);
    m.Decorate(block, spv::Decoration::Block);
    m.MemberDecorate(block, 0, spv::Decoration::Offset, 0U);
    m.MemberName(block, 0, "data");
    return Bound(m, block, spv::StorageClass::StorageBuffer, binding);
}

} // namespace SiritTest

// Types, constants, undefined values and global variables: the declarations section.
#include <bit>
#include <cmath>
#include <cstring>

#include "module_impl.h"

namespace Sirit {

namespace {

/// Result id slot of a type declaration (OpTypeX %id ...) and of a typed one (OpX %type %id ...).
constexpr std::size_t TypeResultSlot = 1;
constexpr std::size_t ValueResultSlot = 2;

/// Round-to-nearest-even conversion of a float to IEEE half precision bits.
u32 FloatToHalf(float value) {
    const u32 bits = std::bit_cast<u32>(value);
    // The sign moves from bit 31 of the float to bit 15, where a half keeps its own.
    const u32 sign = (bits >> 16) & 0x8000;
    const u32 exponent = (bits >> 23) & 0xFF;
    u32 mantissa = bits & 0x7FFFFF;
    // An exponent of 255 means infinity or NaN. A NaN collapses to one pattern, 0x7E00 plus the
    // sign, and loses its payload.
    if (exponent == 0xFF) {
        return sign | 0x7C00 | (mantissa != 0 ? 0x200 : 0);
    }
    // Swaps the float bias of 127 for the half bias of 15. For 1.0 the stored exponent is 127, so
    // this gives 15 and the result is 15 << 10 = 0x3C00.
    const int half_exponent = static_cast<int>(exponent) - 127 + 15;
    if (half_exponent >= 0x1F) {
        return sign | 0x7C00;
    }
    if (half_exponent <= 0) {
        // Below 2^-25 a value is under half of the smallest subnormal, so it rounds to a signed
        // zero. Float zeros and float subnormals leave here too.
        if (half_exponent < -10) {
            return sign;
        }
        mantissa |= 0x800000;
        // With the implicit leading one made explicit, the mantissa can be shifted straight into
        // units of 2^-24. For 2^-15 half_exponent is 0, the shift is 14 and 0x800000 >> 14 gives
        // 0x200. The shift stays between 14 and 24.
        const u32 shift = static_cast<u32>(14 - half_exponent);
        u32 half = mantissa >> shift;
        const u32 rest = mantissa & ((1U << shift) - 1);
        const u32 halfway = 1U << (shift - 1);
        // An exact tie rounds up only when the kept part is odd. Rounding 0x3FF up gives 0x400,
        // which already is the smallest normal half, so the carry needs no case of its own.
        if (rest > halfway || (rest == halfway && (half & 1))) {
            ++half;
        }
        return sign | half;
    }
    u32 half = (static_cast<u32>(half_exponent) << 10) | (mantissa >> 13);
    const u32 rest = mantissa & 0x1FFF;
    // For 65520 the kept bits are 0x7BFF and the rest is exactly 0x1000. The kept part is odd, so
    // it becomes 0x7C00, which is infinity.
    if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) {
        ++half; // may carry into the exponent, which is the correct rounding
    }
    return sign | half;
}

} // namespace

// ---- Types ---------------------------------------------------------------------------------------

namespace {

// Appends a candidate at the end of the section and lets Deduplicate keep it or cut it off in
// favour of an equal earlier one. The operands callback must only write words: declaring another
// type or constant inside it would land in the middle of this instruction, so operand ids have to
// exist beforehand.
template <typename F>
Id DeclareType(Module::Impl& m, spv::Op op, F&& operands) {
    const std::size_t start = m.declarations.size();
    {
        // The inner scope ends the writer before Deduplicate reads the finished words.
        InstWriter inst{m.declarations, op};
        // Placeholder for the result id. Deduplicate fills it in only if the declaration turns out
        // to be new.
        inst.Word(0);
        operands(inst);
    }
    return m.Deduplicate(start, TypeResultSlot);
}

// Works like DeclareType, but the type id takes part in the comparison, so equal bits under two
// different types remain separate constants.
template <typename F>
Id DeclareValue(Module::Impl& m, spv::Op op, Id type, F&& operands) {
    const std::size_t start = m.declarations.size();
    {
        InstWriter inst{m.declarations, op};
        inst.Ref(type).Word(0);
        operands(inst);
    }
    return m.Deduplicate(start, ValueResultSlot);
}

constexpr auto NoOperands = [](InstWriter&) {};

} // namespace

Id Module::TypeVoid() {
    return DeclareType(*impl, spv::Op::OpTypeVoid, NoOperands);
}

Id Module::TypeBool() {
    return DeclareType(*impl, spv::Op::OpTypeBool, NoOperands);
}

Id Module::TypeInt(int width, bool is_signed) {
    const Id id = DeclareType(*impl, spv::Op::OpTypeInt, [&](InstWriter& inst) {
        inst.Word(static_cast<u32>(width)).Word(is_signed ? 1 : 0);
    });
    // Constant looks up the width and signedness here to encode its literal. When Deduplicate
    // returned an earlier id, the entry already exists and try_emplace leaves it alone.
    impl->scalar_types.try_emplace(id.value, Impl::ScalarInfo{width, false, is_signed});
    return id;
}

Id Module::TypeFloat(int width) {
    const Id id = DeclareType(*impl, spv::Op::OpTypeFloat,
                              [&](InstWriter& inst) { inst.Word(static_cast<u32>(width)); });
    impl->scalar_types.try_emplace(id.value, Impl::ScalarInfo{width, true, true});
    return id;
}

Id Module::TypeVector(Id component_type, int component_count) {
    return DeclareType(*impl, spv::Op::OpTypeVector, [&](InstWriter& inst) {
        inst.Ref(component_type).Word(static_cast<u32>(component_count));
    });
}

// The length is the id of a constant, not a literal number. Equal constants share an id, so arrays
// of equal element type and length share one as well.
Id Module::TypeArray(Id element_type, Id length) {
    return DeclareType(*impl, spv::Op::OpTypeArray,
                       [&](InstWriter& inst) { inst.Ref(element_type).Ref(length); });
}

Id Module::TypeRuntimeArray(Id element_type) {
    return DeclareType(*impl, spv::Op::OpTypeRuntimeArray,
                       [&](InstWriter& inst) { inst.Ref(element_type); });
}

// Two calls with the same member list return the same id, so names and decorations given to one
// apply to the other.
Id Module::TypeStruct(IdList members) {
    return DeclareType(*impl, spv::Op::OpTypeStruct,
                       [&](InstWriter& inst) { inst.Refs(members); });
}

Id Module::TypePointer(spv::StorageClass storage_class, Id type) {
    return DeclareType(*impl, spv::Op::OpTypePointer, [&](InstWriter& inst) {
        inst.Word(static_cast<u32>(storage_class)).Ref(type);
    });
}

Id Module::TypeFunction(Id return_type, IdList parameters) {
    return DeclareType(*impl, spv::Op::OpTypeFunction,
                       [&](InstWriter& inst) { inst.Ref(return_type).Refs(parameters); });
}

Id Module::TypeImage(Id sampled_type, spv::Dim dim, int depth, bool arrayed, bool ms, int sampled,
                     spv::ImageFormat format, std::optional<spv::AccessQualifier> access) {
    return DeclareType(*impl, spv::Op::OpTypeImage, [&](InstWriter& inst) {
        inst.Ref(sampled_type)
            .Word(static_cast<u32>(dim))
            .Word(static_cast<u32>(depth))
            .Word(arrayed ? 1 : 0)
            .Word(ms ? 1 : 0)
            .Word(static_cast<u32>(sampled))
            .Word(static_cast<u32>(format));
        // Without an access qualifier the instruction is one word shorter, so it has a different
        // header and does not merge with a qualified image type.
        if (access) {
            inst.Word(static_cast<u32>(*access));
        }
    });
}

Id Module::TypeSampledImage(Id image_type) {
    return DeclareType(*impl, spv::Op::OpTypeSampledImage,
                       [&](InstWriter& inst) { inst.Ref(image_type); });
}

Id Module::TypeSampler() {
    return DeclareType(*impl, spv::Op::OpTypeSampler, NoOperands);
}

// ---- Constants -----------------------------------------------------------------------------------

Id Module::ConstantTrue(Id type) {
    return DeclareValue(*impl, spv::Op::OpConstantTrue, type, NoOperands);
}

Id Module::ConstantFalse(Id type) {
    return DeclareValue(*impl, spv::Op::OpConstantFalse, type, NoOperands);
}

// Encodes the literal according to the type, not according to the alternative it holds, so an
// integer 1 and a float 1.0 give the same constant for a float type. The type must come from
// TypeInt or TypeFloat of this module; bool and vector types throw.
Id Module::Constant(Id type, Literal value) {
    const auto it = impl->scalar_types.find(type.value);
    if (it == impl->scalar_types.end()) {
        throw std::invalid_argument("Sirit: Constant needs an integer or float type");
    }
    const Impl::ScalarInfo info = it->second;
    u64 bits = 0;
    if (info.is_float) {
        // All alternatives pass through double, so 64-bit integers beyond 2^53 can be rounded
        // here.
        const double number = std::visit([](auto v) { return static_cast<double>(v); }, value);
        switch (info.width) {
        case 16:
            bits = FloatToHalf(static_cast<float>(number));
            break;
        case 32:
            bits = std::bit_cast<u32>(static_cast<float>(number));
            break;
        case 64:
            bits = std::bit_cast<u64>(number);
            break;
        default:
            throw std::invalid_argument("Sirit: unsupported float width");
        }
    } else {
        bits = std::visit(
            [](auto v) -> u64 {
                using T = decltype(v);
                if constexpr (std::is_floating_point_v<T>) {
                    // A floating literal for an integer type is cut toward zero: -1.5 becomes -1,
                    // then its two's complement bits.
                    return static_cast<u64>(static_cast<std::int64_t>(v));
                } else {
                    // Signed values sign-extend through int64, unsigned ones zero-extend.
                    return static_cast<u64>(v);
                }
            },
            value);
        // A width of 64 must skip the mask, because shifting a 64-bit value by 64 is undefined.
        if (info.width < 64) {
            const u64 mask = (u64{1} << info.width) - 1;
            bits &= mask;
            // Narrow signed constants keep their high-order bits sign-extended within the word.
            if (info.is_signed && info.width > 0 && info.width < 32 &&
                ((bits >> (info.width - 1)) & 1) != 0) {
                // For -2 in a signed 16-bit type, the mask leaves 0xFFFE, bit 15 is set and the
                // word becomes 0xFFFFFFFE. An unsigned 16-bit type keeps 0x0000FFFE.
                bits |= ~mask & 0xFFFFFFFFULL;
            }
        }
    }
    return DeclareValue(*impl, spv::Op::OpConstant, type, [&](InstWriter& inst) {
        inst.Word(static_cast<u32>(bits));
        // Wide constants take two words, low half first. A 64-bit 1.0 is written as 0 and then
        // 0x3FF00000.
        if (info.width > 32) {
            inst.Word(static_cast<u32>(bits >> 32));
        }
    });
}

Id Module::ConstantComposite(Id type, IdList constituents) {
    return DeclareValue(*impl, spv::Op::OpConstantComposite, type,
                        [&](InstWriter& inst) { inst.Refs(constituents); });
}

Id Module::ConstantNull(Id type) {
    return DeclareValue(*impl, spv::Op::OpConstantNull, type, NoOperands);
}

// Goes to the declarations section, not the current block, so one undefined value per type serves
// the whole module.
Id Module::OpUndef(Id type) {
    return DeclareValue(*impl, spv::Op::OpUndef, type, NoOperands);
}

// ---- Variables -----------------------------------------------------------------------------------

Id Module::AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                             std::optional<Id> initializer) {
    // Variables bypass Deduplicate, since two variables of the same type must stay distinct.
    // Sharing the declarations section keeps them behind the pointer type and initializer they
    // refer to.
    const Id id = impl->NewId();
    InstWriter inst{impl->declarations, spv::Op::OpVariable};
    inst.Ref(pointer_type).Ref(id).Word(static_cast<u32>(storage_class));
    if (initializer) {
        inst.Ref(*initializer);
    }
    return id;
}

Id Module::AddLocalVariable(Id pointer_type, spv::StorageClass storage_class,
                            std::optional<Id> initializer) {
    // Needs an open function with at least one label. The order of the tests matters:
    // functions.back() is read only once in_function guarantees an entry.
    if (!impl->in_function || impl->functions.back().label_end == Impl::NoLabel) {
        throw std::logic_error("Sirit: function variable outside a function's first block");
    }
    const Id id = impl->NewId();
    // Variables collect in their own buffer, which Assemble inserts right after the first label.
    // They can therefore be requested while any later block is being written.
    InstWriter inst{impl->functions.back().variables, spv::Op::OpVariable};
    inst.Ref(pointer_type).Ref(id).Word(static_cast<u32>(storage_class));
    if (initializer) {
        inst.Ref(*initializer);
    }
    return id;
}

} // namespace Sirit

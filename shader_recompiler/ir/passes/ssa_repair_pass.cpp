/*
 * Makes definitions dominate their uses again by sending values that break this through fresh
 * virtual registers. SsaRepairPass recomputes dominators and frontiers for the reachable blocks,
 * gathers the uses of an instruction that sit in blocks its own block does not dominate, and hands
 * them to RouteThroughRegister. That writes the register right after the definition and reads it
 * back before each such user, with CarrierOf choosing the conversion, if any. The result contains
 * virtual register reads and writes, so a register-to-SSA rewrite has to follow to turn them into
 * phis.
 */
#include <optional>
#include <span>

#include <boost/container/small_vector.hpp>

#include "shader_recompiler/ir/dominance.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;
using IR::Type;
using IR::Value;

// Virtual registers become phis and undefined values, and only some types have both in the
// back end. A value of another type crosses the register in a carrier form: doubles as their
// two halves, narrow values widened to 32 bits, float vectors as their bits.
struct Carrier {
    // Declared type of the register; the result of to_carrier must have exactly this type.
    Type type;
    Value (*to_carrier)(IR::IREmitter&, const Value&);
    // Must undo to_carrier bit for bit, since users receive its result in place of the original
    // value.
    Value (*from_carrier)(IR::IREmitter&, const Value&);
};

// Casts element by element and rebuilds the vector. The count may not exceed 4, the size of the
// array; for a count of 2 only the first two entries are filled, and the span leaves the empty
// rest out.
Value F32VectorToBits(IR::IREmitter& ir, const Value& value, size_t count) {
    std::array<Value, 4> elements;
    for (size_t i = 0; i < count; ++i) {
        elements[i] = ir.BitCast<IR::U32>(IR::F32{ir.CompositeExtract(value, i)});
    }
    return ir.CompositeConstruct(std::span<const Value>{elements.data(), count});
}

Value BitsToF32Vector(IR::IREmitter& ir, const Value& value, size_t count) {
    std::array<Value, 4> elements;
    for (size_t i = 0; i < count; ++i) {
        elements[i] = ir.BitCast<IR::F32>(IR::U32{ir.CompositeExtract(value, i)});
    }
    return ir.CompositeConstruct(std::span<const Value>{elements.data(), count});
}

// The element count is a template parameter so that each instance fits the function pointers of
// Carrier, which have no argument for it.
template <size_t N>
Value ToBits(IR::IREmitter& ir, const Value& value) {
    return F32VectorToBits(ir, value, N);
}

template <size_t N>
Value FromBits(IR::IREmitter& ir, const Value& value) {
    return BitsToF32Vector(ir, value, N);
}

// An empty result means the type crosses the register as it is. A type returned here, or passed
// through unchanged, also needs a case in UndefOpcode of the SSA rewrite, or a read with no
// definition on some path ends in its unreachable branch.
std::optional<Carrier> CarrierOf(Type type) {
    switch (type) {
    case Type::F64:
        return Carrier{Type::U32x2,
                       [](IR::IREmitter& ir, const Value& v) {
                           return ir.UnpackDouble2x32(IR::F64{v});
                       },
                       [](IR::IREmitter& ir, const Value& v) -> Value {
                           return ir.PackDouble2x32(v);
                       }};
    case Type::F16:
        return Carrier{Type::U32,
                       [](IR::IREmitter& ir, const Value& v) -> Value {
                           // Two steps are needed: the float is first reinterpreted as 16 raw
                           // bits, then widened as an integer, so no numeric conversion touches
                           // the value.
                           return ir.UConvert(32, ir.BitCast<IR::U16>(IR::F16{v}));
                       },
                       [](IR::IREmitter& ir, const Value& v) -> Value {
                           return ir.BitCast<IR::F16>(IR::U16{ir.UConvert(16, IR::U32{v})});
                       }};
    case Type::U16:
        return Carrier{Type::U32,
                       [](IR::IREmitter& ir, const Value& v) -> Value {
                           return ir.UConvert(32, IR::U16{v});
                       },
                       [](IR::IREmitter& ir, const Value& v) -> Value {
                           return ir.UConvert(16, IR::U32{v});
                       }};
    case Type::U8:
        return Carrier{Type::U32,
                       [](IR::IREmitter& ir, const Value& v) -> Value {
                           return ir.UConvert(32, IR::U8{v});
                       },
                       [](IR::IREmitter& ir, const Value& v) -> Value {
                           return ir.UConvert(8, IR::U32{v});
                       }};
    case Type::F32x2:
        return Carrier{Type::U32x2, ToBits<2>, FromBits<2>};
    case Type::F32x3:
        return Carrier{Type::U32x3, ToBits<3>, FromBits<3>};
    case Type::F32x4:
        return Carrier{Type::U32x4, ToBits<4>, FromBits<4>};
    default:
        return std::nullopt;
    }
}

// All escaping uses of one instruction share a single register and a single write, while each use
// gets its own read.
void RouteThroughRegister(IR::Program& program, IR::Inst& inst,
                          std::span<const IR::Use> escaping) {
    IR::Block& block = *inst.GetParent();
    // Taken before anything is inserted, so the conversion and the register write land directly
    // behind the definition, in that order.
    const auto after = std::next(IteratorOf(inst));
    IR::IREmitter ir{block, after};
    const std::optional<Carrier> carrier = CarrierOf(inst.Type());
    const Value stored = carrier ? carrier->to_carrier(ir, Value{&inst}) : Value{&inst};
    // Taking the index from the program's counter keeps this register apart from those numbered
    // earlier, whatever their type.
    const IR::VirtualReg reg{program.next_reg_index++, carrier ? carrier->type : inst.Type()};
    ir.SetVirtualReg(reg, stored);
    for (const IR::Use& use : escaping) {
        // The read goes into the user's own block, right in front of it. A user with two escaping
        // operands gets two reads.
        IR::IREmitter user_ir{*use.user->GetParent(), IteratorOf(*use.user)};
        Value loaded = user_ir.GetVirtualReg(reg);
        if (carrier) {
            loaded = carrier->from_carrier(user_ir, loaded);
        }
        use.user->SetArg(use.operand, loaded);
    }
}

} // Anonymous namespace

void SsaRepairPass(IR::Program& program) {
    // Dominance data from an earlier state of the graph is dropped before it is computed afresh.
    for (IR::Block* const block : program.post_order_blocks) {
        block->immediate_dominator = nullptr;
        block->dominance_frontiers.clear();
    }
    IR::ComputeDominators(program.post_order_blocks);
    IR::ComputeDominanceFrontiers(program.post_order_blocks);
    // The entry dominates every block the post order reaches; when that is every block of the
    // program, no use of the entry's instructions can escape it, and its walk is spared.
    const IR::Block* const entry = program.post_order_blocks.empty()
                                       ? nullptr
                                       : program.post_order_blocks.back();
    const bool entry_dominates_all = program.post_order_blocks.size() == program.blocks.size();
    boost::container::small_vector<IR::Use, 2> escaping;
    for (IR::Block* const block : program.post_order_blocks) {
        if (block == entry && entry_dominates_all) {
            continue;
        }
        for (IR::Inst& inst : *block) {
            // The vector is reused between instructions, so leftovers of the previous one must go
            // first.
            escaping.clear();
            // The uses are copied out before any rewriting, because RouteThroughRegister adds a
            // use of this instruction and redirects others, which would alter the list being
            // walked.
            for (const IR::Use& use : inst.Uses()) {
                if (!Dominates(block, use.user->GetParent())) {
                    escaping.push_back(use);
                }
            }
            if (!escaping.empty()) {
                RouteThroughRegister(program, inst, {escaping.data(), escaping.size()});
            }
        }
    }
}

} // namespace Shader::Optimization

// Function bodies: functions, blocks, structured control flow, phis and every instruction.
#include <spirv/unified1/AMD_gcn_shader.h>
#include <spirv/unified1/AMD_shader_explicit_vertex_parameter.h>
#include <spirv/unified1/AMD_shader_trinary_minmax.h>
#include <spirv/unified1/GLSL.std.450.h>
#include <spirv/unified1/NonSemanticDebugPrintf.h>

#include "module_impl.h"

namespace Sirit {

namespace {

// Takes a fresh id on each call and appends to the current function. Unlike declarations, equal
// instructions are not merged.
Id EmitResult(Module::Impl& m, spv::Op op, Id result_type, IdList operands) {
    const Id id = m.NewId();
    InstWriter{m.Code(), op}.Ref(result_type).Ref(id).Refs(operands);
    return id;
}

// Ids followed by literal words: member indexes and shuffle components.
Id EmitResult(Module::Impl& m, spv::Op op, Id result_type, IdList operands,
              std::span<const u32> literals) {
    // Literals go out as raw words after the ids, so the operand order of the instruction must be
    // ids first, then numbers.
    const Id id = m.NewId();
    InstWriter{m.Code(), op}.Ref(result_type).Ref(id).Refs(operands).Words(literals);
    return id;
}

// For instructions that have neither a result type nor a result id.
void EmitVoid(Module::Impl& m, spv::Op op, IdList operands) {
    InstWriter{m.Code(), op}.Refs(operands);
}

// Writes the fixed operands first, then the optional mask with its extra operands. The operands
// must follow the order of the mask bits they belong to, as nothing here sorts or checks them.
Id EmitImage(Module::Impl& m, spv::Op op, Id result_type, IdList fixed,
             spv::ImageOperandsMask mask, IdList operands) {
    const Id id = m.NewId();
    InstWriter inst{m.Code(), op};
    inst.Ref(result_type).Ref(id).Refs(fixed);
    // An empty mask leaves out the mask word and the operands as well, so operands passed without
    // a mask are not written.
    if (mask != spv::ImageOperandsMask::MaskNone) {
        inst.Word(static_cast<u32>(mask)).Refs(operands);
    }
    return id;
}

} // namespace

// ---- Functions and blocks ------------------------------------------------------------------------

Id Module::OpFunction(Id result_type, spv::FunctionControlMask control, Id function_type) {
    if (impl->in_function) {
        throw std::logic_error("Sirit: OpFunction inside a function");
    }
    // The new entry must exist before Code() is called, because the instructions that follow
    // belong in its body, not in that of the previous function.
    impl->functions.emplace_back();
    impl->in_function = true;
    const Id id = impl->NewId();
    InstWriter{impl->Code(), spv::Op::OpFunction}
        .Ref(result_type)
        .Ref(id)
        .Word(static_cast<u32>(control))
        .Ref(function_type);
    return id;
}

// Call this after OpFunction and before the first AddLabel. The words then lie ahead of label_end,
// and Assemble keeps them in front of the local variables.
Id Module::OpFunctionParameter(Id type) {
    return EmitResult(*impl, spv::Op::OpFunctionParameter, type, {});
}

void Module::OpFunctionEnd() {
    EmitVoid(*impl, spv::Op::OpFunctionEnd, {});
    // Lets the next OpFunction through and makes AddLocalVariable throw again. The body stays in
    // functions, so PatchDeferredPhi can still reach it.
    impl->in_function = false;
}

Id Module::OpFunctionCall(Id result_type, Id function, IdList arguments) {
    const Id id = impl->NewId();
    InstWriter{impl->Code(), spv::Op::OpFunctionCall}
        .Ref(result_type)
        .Ref(id)
        .Ref(function)
        .Refs(arguments);
    return id;
}

// Only reserves an id and writes nothing, so branches and merges can name a block before it is
// placed. AddLabel later puts it into the code.
Id Module::OpLabel() {
    return impl->NewId();
}

Id Module::AddLabel(Id label) {
    auto& code = impl->Code();
    InstWriter{code, spv::Op::OpLabel}.Ref(label);
    auto& function = impl->functions.back();
    // Only the first label of a function sets the split point. With a 5-word OpFunction, no
    // parameters and a 2-word OpLabel, label_end is 7; one 3-word parameter makes it 10.
    if (function.label_end == Impl::NoLabel) {
        function.label_end = code.size();
    }
    return label;
}

// Writes only the merge instruction. SPIR-V wants it directly before the branch that ends the
// block, so nothing may be emitted between the two.
void Module::OpSelectionMerge(Id merge_block, spv::SelectionControlMask control) {
    InstWriter{impl->Code(), spv::Op::OpSelectionMerge}.Ref(merge_block).Word(
        static_cast<u32>(control));
}

// The same placement rule holds as for OpSelectionMerge. The parameters are literals belonging to
// bits set in control, and must be given in the order of those bits.
void Module::OpLoopMerge(Id merge_block, Id continue_target, spv::LoopControlMask control,
                         std::span<const std::uint32_t> parameters) {
    InstWriter{impl->Code(), spv::Op::OpLoopMerge}
        .Ref(merge_block)
        .Ref(continue_target)
        .Word(static_cast<u32>(control))
        .Words(parameters);
}

void Module::OpBranchConditional(Id condition, Id true_label, Id false_label,
                                 std::uint32_t true_weight, std::uint32_t false_weight) {
    InstWriter inst{impl->Code(), spv::Op::OpBranchConditional};
    inst.Ref(condition).Ref(true_label).Ref(false_label);
    // The weights are written as a pair or not at all. Two zeros mean no weights, while 1 and 0
    // write both words.
    if (true_weight != 0 || false_weight != 0) {
        inst.Word(true_weight).Word(false_weight);
    }
}

// ---- Phi nodes -----------------------------------------------------------------------------------

Id Module::OpPhi(Id result_type, IdList operands) {
    return EmitResult(*impl, spv::Op::OpPhi, result_type, operands);
}

// Reserves the full phi with zero in place of each value. Its length is final from the start, so
// filling it in later moves no other word or recorded offset.
Id Module::DeferredOpPhi(Id result_type, IdList parent_labels) {
    auto& code = impl->Code();
    const Id id = impl->NewId();
    InstWriter inst{code, spv::Op::OpPhi};
    inst.Ref(result_type).Ref(id);
    // For a phi starting at body word 20, the header, type and id take 20 to 22 and first_pair is
    // 23. With two parents, values sit at 23 and 25 and labels at 24 and 26.
    const std::size_t first_pair = inst.Position();
    for (const Id label : parent_labels) {
        inst.Word(0).Ref(label);
    }
    // Stores the function by index, since adding functions may move the entries in memory.
    impl->deferred_phis.push_back({impl->functions.size() - 1, first_pair, parent_labels.size()});
    return id;
}

// Visits phis in creation order and asks func for each pair, with i starting again at 0 for every
// phi. It has to run before Assemble, because 0 is not a valid SPIR-V id. The callback must not
// create deferred phis or start a function, which could invalidate the list or the body reference
// held here.
void Module::PatchDeferredPhi(const PhiPatchFunc& func) {
    for (const Impl::DeferredPhi& phi : impl->deferred_phis) {
        auto& body = impl->functions[phi.function].body;
        for (std::size_t i = 0; i < phi.pair_count; ++i) {
            const std::size_t slot = phi.first_pair + i * 2;
            // The callback receives the recorded label and returns both halves, so it can replace
            // the parent as well as supply the value.
            const auto [value, parent] = func(i, Id{body[slot + 1]});
            body[slot] = value.value;
            body[slot + 1] = parent.value;
        }
    }
    // Emptying the list keeps a later call from patching the same phis again.
    impl->deferred_phis.clear();
}

// ---- Memory and composites -----------------------------------------------------------------------

Id Module::OpAccessChain(Id result_type, Id base, IdList indexes) {
    // The indexes are ids of values here, whereas OpCompositeExtract and OpCompositeInsert take
    // literal numbers.
    const Id id = impl->NewId();
    InstWriter{impl->Code(), spv::Op::OpAccessChain}
        .Ref(result_type)
        .Ref(id)
        .Ref(base)
        .Refs(indexes);
    return id;
}

Id Module::OpCompositeConstruct(Id result_type, IdList constituents) {
    return EmitResult(*impl, spv::Op::OpCompositeConstruct, result_type, constituents);
}

Id Module::OpCompositeExtract(Id result_type, Id composite,
                              std::span<const std::uint32_t> indexes) {
    return EmitResult(*impl, spv::Op::OpCompositeExtract, result_type, composite, indexes);
}

Id Module::OpCompositeInsert(Id result_type, Id object, Id composite,
                             std::span<const std::uint32_t> indexes) {
    return EmitResult(*impl, spv::Op::OpCompositeInsert, result_type, {object, composite},
                      indexes);
}

Id Module::OpVectorShuffle(Id result_type, Id vector1, Id vector2,
                           std::span<const std::uint32_t> components) {
    // Components count through both vectors in sequence: with two four-component inputs, 5 picks
    // the second component of vector2.
    return EmitResult(*impl, spv::Op::OpVectorShuffle, result_type, {vector1, vector2},
                      components);
}

void Module::OpImageWrite(Id image, Id coordinate, Id texel, spv::ImageOperandsMask mask,
                          IdList operands) {
    InstWriter inst{impl->Code(), spv::Op::OpImageWrite};
    inst.Ref(image).Ref(coordinate).Ref(texel);
    // Follows the same mask rule as EmitImage, which cannot be used because a write has no result.
    if (mask != spv::ImageOperandsMask::MaskNone) {
        inst.Word(static_cast<u32>(mask)).Refs(operands);
    }
}

// ---- Extended instructions -----------------------------------------------------------------------

Id Module::OpExtInst(Id result_type, Id set, std::uint32_t instruction, IdList operands) {
    const Id id = impl->NewId();
    InstWriter{impl->Code(), spv::Op::OpExtInst}
        .Ref(result_type)
        .Ref(id)
        .Ref(set)
        .Word(instruction)
        .Refs(operands);
    return id;
}

Id Module::OpDebugPrintf(Id format, IdList arguments) {
    // The type and the set are resolved before the writer opens, as either may add to other module
    // sections on first use. The format must be the id of an OpString, as returned by String.
    const Id void_type = TypeVoid();
    const Id set = impl->ExtSetId(ExtSet::DebugPrintf);
    const Id id = impl->NewId();
    InstWriter{impl->Code(), spv::Op::OpExtInst}
        .Ref(void_type)
        .Ref(id)
        .Ref(set)
        .Word(NonSemanticDebugPrintfDebugPrintf)
        .Ref(format)
        .Refs(arguments);
    return id;
}

// ---- Table-generated instructions ----------------------------------------------------------------

#define SIRIT_ARGS_0
// These names must match the parameters that SIRIT_PARAMS_n and SIRIT_RT_PARAMS_n declare, since
// both end up in one definition. A larger operand count needs a new line here as well.
#define SIRIT_ARGS_1 a0
#define SIRIT_ARGS_2 a0, a1
#define SIRIT_ARGS_3 a0, a1, a2
#define SIRIT_ARGS_4 a0, a1, a2, a3
#define SIRIT_ARGS_5 a0, a1, a2, a3, a4
#define SIRIT_ARGS_6 a0, a1, a2, a3, a4, a5

// Used when method and opcode share a name. SIRIT_OP(OpFAdd, 2) would define Module::OpFAdd, which
// calls EmitResult with {a0, a1}; the _AS form takes a separate opcode name.
#define SIRIT_OP(name, n) SIRIT_OP_AS(name, name, n)
#define SIRIT_OP_AS(name, op, n)                                                                  \
    Id Module::name(SIRIT_RT_PARAMS_##n) {                                                        \
        return EmitResult(*impl, spv::Op::op, result_type, {SIRIT_ARGS_##n});                     \
    }
#define SIRIT_VOID_OP(name, n) SIRIT_VOID_OP_AS(name, name, n)
#define SIRIT_VOID_OP_AS(name, op, n)                                                             \
    void Module::name(SIRIT_PARAMS_##n) {                                                         \
        EmitVoid(*impl, spv::Op::op, {SIRIT_ARGS_##n});                                           \
    }
// The set is looked up on each call, so a module imports it only once one of its instructions is
// used.
#define SIRIT_EXT_OP(name, set, instruction, n)                                                   \
    Id Module::name(SIRIT_RT_PARAMS_##n) {                                                        \
        return OpExtInst(result_type, impl->ExtSetId(ExtSet::set), instruction, {SIRIT_ARGS_##n}); \
    }
// The optional mask and its operands come after the n fixed ids, matching the order EmitImage
// writes.
#define SIRIT_IMAGE_OP(name, n)                                                                   \
    Id Module::name(SIRIT_RT_PARAMS_##n, spv::ImageOperandsMask mask, IdList operands) {          \
        return EmitImage(*impl, spv::Op::name, result_type, {SIRIT_ARGS_##n}, mask, operands);    \
    }
#include "sirit/sirit_ops.inc"

} // namespace Sirit

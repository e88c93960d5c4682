/*
 * Builds a complete fragment shader module that drops fragments lying on the negative side of a
 * clip distance. It first collects which components of the vertex outputs hold clip distances,
 * then declares one vec4 input per group that has them, loads these inputs once and emits a
 * compare-and-demote block for each distance. When no output holds a clip distance, the lists stay
 * empty and the shader's main just returns.
 */
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sirit/sirit.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"

namespace Shader::Backend::SPIRV {

std::vector<u32> EmitDiscardFragmentShader(const std::array<OutputMap, 3>& vs_outputs) {
    // (component, location) of every clip distance the vertex stage writes.
    std::vector<std::pair<u32, u32>> planes;
    // Several distances can share a group; the set reduces them to one input per location, in
    // ascending order. Distances in group 1 components 0 and 1 and in group 2 component 0 give
    // three planes but only locations 1 and 2.
    std::set<u32> locations;
    for (u32 group = 0; group < vs_outputs.size(); ++group) {
        for (u32 comp = 0; comp < 4; ++comp) {
            const auto output = static_cast<u32>(vs_outputs[group][comp]);
            if (output >= static_cast<u32>(Output::ClipDist0) &&
                output <= static_cast<u32>(Output::ClipDist7)) {
                planes.emplace_back(comp, group);
                locations.insert(group);
            }
        }
    }
    ASSERT_MSG(locations.size() <= 2, "more than 2 clip planes locations");

    Sirit::Module module{0x00010500};
    module.AddCapability(spv::Capability::Shader);
    module.AddExtension("SPV_EXT_demote_to_helper_invocation");
    module.AddCapability(spv::Capability::DemoteToHelperInvocationEXT);
    module.SetMemoryModel(spv::AddressingModel::Logical, spv::MemoryModel::GLSL450);
    const Sirit::Id void_id{module.TypeVoid()};
    const Sirit::Id bool_id{module.TypeBool()};
    const Sirit::Id float_id{module.TypeFloat(32)};
    const Sirit::Id vec4_id{module.TypeVector(float_id, 4)};
    const Sirit::Id zero{module.Constant(float_id, 0.0f)};
    const Sirit::Id main{module.OpFunction(void_id, spv::FunctionControlMask::MaskNone,
                                           module.TypeFunction(void_id))};

    const Sirit::Id input_pointer{module.TypePointer(spv::StorageClass::Input, vec4_id)};
    std::vector<Sirit::Id> inputs;
    std::vector<u32> input_location;
    for (const u32 location : locations) {
        const Sirit::Id input{module.AddGlobalVariable(input_pointer, spv::StorageClass::Input)};
        module.Decorate(input, spv::Decoration::Location, location);
        module.Name(input, fmt::format("ccdist{}_in", inputs.size()));
        inputs.push_back(input);
        input_location.push_back(location);
    }
    // The entry point lists its interface variables, so the inputs have to be declared before this
    // call.
    module.AddEntryPoint(spv::ExecutionModel::Fragment, main, "main", inputs);
    module.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    module.AddLabel();

    std::vector<Sirit::Id> distances;
    for (size_t i = 0; i < inputs.size(); ++i) {
        distances.push_back(module.OpLoad(vec4_id, inputs[i]));
        module.Name(distances.back(), fmt::format("ccdist{}", i));
    }
    for (const auto& [comp, group] : planes) {
        // Maps the group back to its position in the inputs: with locations 1 and 2, group 2 is
        // found at index 1.
        const size_t input = std::distance(
            input_location.begin(),
            std::find(input_location.begin(), input_location.end(), group));
        const Sirit::Id plane{module.OpCompositeExtract(float_id, distances[input], comp)};
        module.Name(plane, fmt::format("plane{}", comp + 4 * group));
        // An ordered compare is false for NaN, so such a fragment is kept, as is one at exactly
        // zero.
        const Sirit::Id test{module.OpFOrdLessThan(bool_id, plane, zero)};
        const Sirit::Id then_label{module.OpLabel()};
        const Sirit::Id merge_label{module.OpLabel()};
        module.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
        module.OpBranchConditional(test, then_label, merge_label);
        module.AddLabel(then_label);
        // Demotion does not end the block, so a branch must follow it, and later planes are still
        // tested.
        module.OpDemoteToHelperInvocationEXT();
        module.OpBranch(merge_label);
        module.AddLabel(merge_label);
    }
    module.OpReturn();
    module.OpFunctionEnd();
    return module.Assemble();
}

} // namespace Shader::Backend::SPIRV

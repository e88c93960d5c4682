#pragma once

#include <vector>

#include <sirit/sirit.h>

#include "common/types.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

// Builds the tessellation shaders through which rect-list and quad-list draws run as patch
// lists: the control shader turns each patch into the four control points of a quad with all
// levels 1, and the evaluation shader places each corner of the quad at its control point. The
// fragment shader's inputs are passed through as vec4 attributes at their own locations.
class QuadRectListEmitter : public Sirit::Module {
public:
    explicit QuadRectListEmitter(const HwFragmentRuntimeInfo& fs_info);

    void EmitRectListTCS();
    void EmitQuadListTCS();
    void EmitPassthroughTES();

private:
    Sirit::Id DefineEntry(spv::ExecutionModel model);
    void DefineInputs();
    void DefineOutputs(spv::ExecutionModel model);
    Sirit::Id AddInput(Sirit::Id type);
    Sirit::Id AddOutput(Sirit::Id type);
    Sirit::Id Int(s32 value);
    // The Position member of a per-vertex block reached through `base` and `index`.
    Sirit::Id PositionPointer(spv::StorageClass storage, Sirit::Id base, Sirit::Id index);
    void Finish();

    HwFragmentRuntimeInfo fs_info;
    Sirit::Id main;
    Sirit::Id void_id;
    Sirit::Id bool_id;
    Sirit::Id float_id;
    Sirit::Id uint_id;
    Sirit::Id int_id;
    Sirit::Id bvec2_id;
    Sirit::Id vec2_id;
    Sirit::Id vec3_id;
    Sirit::Id vec4_id;
    Sirit::Id float_one;
    Sirit::Id float_min_one;
    Sirit::Id int_zero;
    Sirit::Id gl_per_vertex_type;
    Sirit::Id gl_in;
    // The control shader's output array, or the evaluation shader's output block.
    Sirit::Id gl_out;
    Sirit::Id gl_tess_level_inner;
    Sirit::Id gl_tess_level_outer;
    // The evaluation shader's TessCoord, or the control shader's InvocationId.
    Sirit::Id gl_builtin_input;
    std::vector<Sirit::Id> inputs;
    std::vector<Sirit::Id> outputs;
    std::vector<Sirit::Id> interfaces;
};

} // namespace Shader::Backend::SPIRV

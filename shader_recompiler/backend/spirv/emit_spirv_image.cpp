/*
 * Turns the IR's image operations into SPIR-V: sampling, gathering, size and level queries, reads
 * and writes, and the cube face arithmetic. Sampling emitters begin with BeginSampling, which
 * picks image and sampler from the packed handle and reshapes the coordinates to the declared
 * image. They then collect optional arguments in ImageOperands and hand integer texels back as
 * floats, the form the IR carries. Reads, writes and size queries work on the image without a
 * sampler.
 */
#include <boost/container/static_vector.hpp>

#include "common/logging/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/ir/inst_info.h"

namespace Shader::Backend::SPIRV {
namespace {

using AmdGpu::ImageType;

bool Is1D(ImageType type) {
    return type == ImageType::Color1D || type == ImageType::Color1DArray;
}

// One-dimensional images are declared two-dimensional, so their operands gain a zero second
// component.
template <bool is_float>
Id PadImageOperand(EmitContext& ctx, Id operand, ImageType type) {
    if (!Is1D(type)) {
        return operand;
    }
    if constexpr (is_float) {
        return ctx.OpCompositeConstruct(ctx.F32[2], operand, ctx.f32_zero_value);
    } else {
        return ctx.OpCompositeConstruct(ctx.U32[2], operand, ctx.u32_zero_value);
    }
}

// Collects the optional arguments of an image instruction: mask says which are present and
// operands holds their ids. SPIR-V matches the two by position, lowest mask bit first, and nothing
// here sorts them. Callers must therefore add bias, level or derivatives before an offset, and a
// level before a sample index.
struct ImageOperands {
    void Add(spv::ImageOperandsMask bit, Id operand) {
        // An invalid id means the argument is absent, so callers can pass optional ids untested
        // and the mask stays in step with the list.
        if (!Sirit::ValidId(operand)) {
            return;
        }
        mask = mask | bit;
        operands.push_back(operand);
    }

    // Only constant offsets are portable to every sampling instruction; gathers also take run-time
    // ones.
    void AddOffset(EmitContext& ctx, ImageType type, const IR::Value& offset,
                   bool can_use_runtime_offsets) {
        if (offset.IsEmpty()) {
            return;
        }
        // A single immediate is a one-component offset. For one-dimensional images it is widened
        // with a constant zero, since ConstOffset accepts constants only.
        if (offset.IsImmediate()) {
            const Id value = ctx.ConstS32(static_cast<s32>(offset.U32()));
            Add(spv::ImageOperandsMask::ConstOffset,
                Is1D(type) ? ctx.ConstantComposite(ctx.S32[2], value, ctx.ConstS32(0)) : value);
            return;
        }
        IR::Inst* const inst = offset.Inst();
        // A vector offset arrives as a composite instruction. When its parts are all immediates it
        // can still be folded into a constant, for example parts 1 and 0xFFFFFFFF into (1, -1),
        // and so stays usable where run-time offsets are not allowed.
        if (inst->AreAllArgsImmediates()) {
            const IR::Opcode op = inst->GetOpcode();
            if (op == IR::Opcode::CompositeConstructU32x2 ||
                op == IR::Opcode::CompositeConstructU32x3) {
                const size_t count = op == IR::Opcode::CompositeConstructU32x2 ? 2 : 3;
                boost::container::static_vector<Id, 3> parts;
                for (size_t i = 0; i < count; ++i) {
                    parts.push_back(ctx.ConstS32(static_cast<s32>(inst->Arg(i).U32())));
                }
                Add(spv::ImageOperandsMask::ConstOffset,
                    ctx.ConstantComposite(ctx.S32[count], parts));
                return;
            }
        }
        // The offset is dropped with a warning and the instruction is emitted without it, so the
        // shader still builds but samples unshifted.
        if (!can_use_runtime_offsets) {
            LOG_WARNING(Render_Vulkan,
                        "Runtime offset provided to unsupported image sample instruction");
            return;
        }
        Add(spv::ImageOperandsMask::Offset, PadImageOperand<false>(ctx, ctx.Def(offset), type));
    }

    void AddDerivatives(EmitContext& ctx, ImageType type, Id dx, Id dy) {
        // Grad takes two operands under one mask bit, so both are added or neither. That is why
        // the mask is set here and not through Add, which pairs one bit with one operand.
        if (!Sirit::ValidId(dx) || !Sirit::ValidId(dy)) {
            return;
        }
        mask = mask | spv::ImageOperandsMask::Grad;
        operands.push_back(PadImageOperand<true>(ctx, dx, type));
        operands.push_back(PadImageOperand<true>(ctx, dy, type));
    }

    spv::ImageOperandsMask mask{};
    boost::container::static_vector<Id, 4> operands;
};

// The low 16 bits of a handle index the images and the high 16 bits the samplers, as SampledImage
// uses them: 0x00020005 names image 5 with sampler 2.
const EmitContext::TextureDefinition& Texture(EmitContext& ctx, u32 handle) {
    return ctx.images[handle & 0xFFFFU];
}

Id SampledImage(EmitContext& ctx, u32 handle, const EmitContext::TextureDefinition& texture) {
    const Id image = ctx.OpLoad(texture.image_type, texture.id);
    const Id sampler = ctx.OpLoad(ctx.sampler_type, ctx.samplers[handle >> 16]);
    return ctx.OpSampledImage(texture.sampled_type, image, sampler);
}

// Integer texels are recast bit for bit, not converted, so an integer 1 keeps the pattern
// 0x00000001 and does not become 1.0.
Id ToFloat(EmitContext& ctx, const EmitContext::TextureDefinition& texture, Id texel) {
    return texture.is_integer ? ctx.OpBitcast(ctx.F32[4], texel) : texel;
}

Id F32(EmitContext& ctx, f32 value) {
    return ctx.ConstF32(value);
}

// The ordered compare puts zero, negative zero and NaN on the not-less side, which the cube
// emitters treat as the positive face.
Id Less(EmitContext& ctx, Id value) {
    return ctx.OpFOrdLessThan(ctx.U1[1], value, ctx.f32_zero_value);
}

Id Pick(EmitContext& ctx, Id cond, Id if_true, Id if_false) {
    return ctx.OpSelect(ctx.F32[1], cond, if_true, if_false);
}

// A depth comparison yields one value while the IR result has four, so it goes to the first
// component and the rest are zero.
Id DrefSample(EmitContext& ctx, const EmitContext::TextureDefinition& texture, Id texel) {
    if (texture.is_integer) {
        texel = ctx.OpBitcast(ctx.F32[1], texel);
    }
    return ctx.OpCompositeConstruct(ctx.F32[4], texel, ctx.f32_zero_value, ctx.f32_zero_value,
                                    ctx.f32_zero_value);
}

} // Anonymous namespace

// The guest's cube coordinates run from 1 to 3 and count 8 faces per array slice; the host's
// cube array is a 2D array of 6 faces per slice.
template <bool is_float>
Id FixImageCoords(EmitContext& ctx, Id coords, ImageType type) {
    const VectorIds& types = is_float ? ctx.F32 : ctx.U32;
    const Id zero = is_float ? ctx.f32_zero_value : ctx.u32_zero_value;
    switch (type) {
    case ImageType::Color1D:
        // A one-dimensional coordinate is a scalar.
        return ctx.OpCompositeConstruct(types[2], coords, zero);
    // The zero goes between the two parts because the layer comes last in a 2D array coordinate:
    // (0.5, 3) becomes (0.5, 0, 3).
    case ImageType::Color1DArray:
        return ctx.OpCompositeConstruct(types[3], ctx.OpCompositeExtract(types[1], coords, 0U),
                                        zero, ctx.OpCompositeExtract(types[1], coords, 1U));
    case ImageType::Cube:
        if constexpr (is_float) {
            const Id s = ctx.OpCompositeExtract(ctx.F32[1], coords, 0U);
            const Id t = ctx.OpCompositeExtract(ctx.F32[1], coords, 1U);
            const Id f = ctx.OpCompositeExtract(ctx.F32[1], coords, 2U);
            const Id one = F32(ctx, 1.0f);
            // Taking two from the face number for each whole slice closes the gap between 8 and 6
            // faces. With f at 10, slice is 1 and layer is 10 - 2 = 8, which is face 2 of the
            // second slice (6 + 2). Below 8 nothing is taken off.
            const Id slice = ctx.OpFloor(ctx.F32[1], ctx.OpFDiv(ctx.F32[1], f, F32(ctx, 8.0f)));
            const Id layer = ctx.OpFma(ctx.F32[1], slice, F32(ctx, -2.0f), f);
            // Both face coordinates are shifted down by one, so 1.5 lands at 0.5, the middle of
            // the face.
            return ctx.OpCompositeConstruct(ctx.F32[3], ctx.OpFSub(ctx.F32[1], s, one),
                                            ctx.OpFSub(ctx.F32[1], t, one), layer);
        }
        return coords;
    default:
        return coords;
    }
}
// The template body is defined in this source file, so both forms are instantiated here to let
// other translation units link against them.
template Id FixImageCoords<true>(EmitContext&, Id, ImageType);
template Id FixImageCoords<false>(EmitContext&, Id, ImageType);

// Ties go to z, then y.
Id SelectCubeResult(EmitContext& ctx, Id x, Id y, Id z, Id x_res, Id y_res, Id z_res) {
    const Id abs_x = ctx.OpFAbs(ctx.F32[1], x);
    const Id abs_y = ctx.OpFAbs(ctx.F32[1], y);
    const Id abs_z = ctx.OpFAbs(ctx.F32[1], z);
    // Z wins when its magnitude is at least that of both others; y is then compared with x alone,
    // because its result is used only after z has lost. For (1, -1, 0.5) z loses and the tie
    // between x and y goes to y.
    const Id z_major =
        ctx.OpLogicalAnd(ctx.U1[1], ctx.OpFOrdGreaterThanEqual(ctx.U1[1], abs_z, abs_y),
                         ctx.OpFOrdGreaterThanEqual(ctx.U1[1], abs_z, abs_x));
    const Id y_major = ctx.OpFOrdGreaterThanEqual(ctx.U1[1], abs_y, abs_x);
    return Pick(ctx, z_major, z_res, Pick(ctx, y_major, y_res, x_res));
}

namespace {

// The start every sampling operation shares: the image and its sampler combined, and the
// coordinates as the image is declared.
struct Sampling {
    const EmitContext::TextureDefinition& texture;
    Id sampled;
    Id coords;
};

Sampling BeginSampling(EmitContext& ctx, u32 handle, Id coords) {
    const auto& texture = Texture(ctx, handle);
    const Id sampled = SampledImage(ctx, handle, texture);
    return {texture, sampled, FixImageCoords<true>(ctx, coords, texture.view_type)};
}

} // Anonymous namespace

Id EmitImageSampleImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id bias,
                              const IR::Value& offset) {
    const auto [texture, sampled, fixed] = BeginSampling(ctx, handle, coords);
    ImageOperands operands;
    operands.Add(spv::ImageOperandsMask::Bias, bias);
    operands.AddOffset(ctx, texture.view_type, offset, false);
    const Id texel = ctx.OpImageSampleImplicitLod((*texture.data_types)[4], sampled, fixed,
                                                  operands.mask, operands.operands);
    return ToFloat(ctx, texture, texel);
}

Id EmitImageSampleExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id lod,
                              const IR::Value& offset) {
    const auto [texture, sampled, fixed] = BeginSampling(ctx, handle, coords);
    ImageOperands operands;
    // An explicit-level sample requires either Lod or Grad. This emitter supplies Lod, so lod must
    // be a valid id; Add would otherwise skip it silently.
    operands.Add(spv::ImageOperandsMask::Lod, lod);
    operands.AddOffset(ctx, texture.view_type, offset, false);
    const Id texel = ctx.OpImageSampleExplicitLod((*texture.data_types)[4], sampled, fixed,
                                                  operands.mask, operands.operands);
    return ToFloat(ctx, texture, texel);
}

Id EmitImageSampleDrefImplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref,
                                  Id bias, const IR::Value& offset) {
    const auto [texture, sampled, fixed] = BeginSampling(ctx, handle, coords);
    ImageOperands operands;
    operands.Add(spv::ImageOperandsMask::Bias, bias);
    operands.AddOffset(ctx, texture.view_type, offset, false);
    const Id texel = ctx.OpImageSampleDrefImplicitLod((*texture.data_types)[1], sampled, fixed,
                                                      dref, operands.mask, operands.operands);
    return DrefSample(ctx, texture, texel);
}

Id EmitImageSampleDrefExplicitLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id dref,
                                  Id lod, const IR::Value& offset) {
    const auto [texture, sampled, fixed] = BeginSampling(ctx, handle, coords);
    ImageOperands operands;
    operands.Add(spv::ImageOperandsMask::Lod, lod);
    operands.AddOffset(ctx, texture.view_type, offset, false);
    const Id texel = ctx.OpImageSampleDrefExplicitLod((*texture.data_types)[1], sampled, fixed,
                                                      dref, operands.mask, operands.operands);
    return DrefSample(ctx, texture, texel);
}

Id EmitImageGather(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,
                   const IR::Value& offset) {
    const auto [texture, sampled, fixed] = BeginSampling(ctx, handle, coords);
    const auto info = inst->Flags<IR::TextureInstInfo>();
    const Id component = ctx.ConstU32(static_cast<u32>(info.gather_comp));
    ImageOperands operands;
    operands.AddOffset(ctx, texture.view_type, offset, true);
    const Id texels = ctx.OpImageGather((*texture.data_types)[4], sampled, fixed, component,
                                        operands.mask, operands.operands);
    return ToFloat(ctx, texture, texels);
}

Id EmitImageGatherDref(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, const IR::Value& offset,
                       Id dref) {
    const auto [texture, sampled, fixed] = BeginSampling(ctx, handle, coords);
    ImageOperands operands;
    operands.AddOffset(ctx, texture.view_type, offset, true);
    // A gather returns one comparison result per texel, so there are four components already and
    // DrefSample is not needed.
    const Id texels = ctx.OpImageDrefGather((*texture.data_types)[4], sampled, fixed, dref,
                                            operands.mask, operands.operands);
    return ToFloat(ctx, texture, texels);
}

// Returns four unsigned values: sizes first, the level count last, and zero in places without a
// dimension. The level count is also zero when has_mips is false.
Id EmitImageQueryDimensions(EmitContext& ctx, IR::Inst*, u32 handle, Id lod, bool has_mips) {
    const auto& texture = Texture(ctx, handle);
    const Id image = ctx.OpLoad(texture.image_type, texture.id);
    const Id zero = ctx.u32_zero_value;
    const auto query = [&](int components) {
        const Id type = ctx.U32[components];
        // Storage and multisampled images are queried without a level, so lod is ignored for them.
        if (texture.is_storage || texture.view_type == ImageType::Color2DMsaa) {
            return ctx.OpImageQuerySize(type, image);
        }
        return ctx.OpImageQuerySizeLod(type, image, lod);
    };
    // Vulkan has no level query on storage images; their view holds the one level bound.
    const auto levels = [&] {
        if (!has_mips) {
            return zero;
        }
        return texture.is_storage ? ctx.u32_one_value : ctx.OpImageQueryLevels(ctx.U32[1], image);
    };
    const auto extract = [&](Id size, u32 index) {
        return ctx.OpCompositeExtract(ctx.U32[1], size, index);
    };
    switch (texture.view_type) {
    case ImageType::Color1D: {
        const Id size = query(2);
        const Id x = extract(size, 0);
        return ctx.OpCompositeConstruct(ctx.U32[4], x, zero, zero, levels());
    }
    case ImageType::Color1DArray: {
        const Id size = query(3);
        const Id x = extract(size, 0);
        // The declared size is (width, height, layers); the height is skipped and the layer count
        // moves to second place, so width 256 with 4 layers gives (256, 4, 0, levels).
        const Id layers = extract(size, 2);
        return ctx.OpCompositeConstruct(ctx.U32[4], x, layers, zero, levels());
    }
    case ImageType::Color2D:
    case ImageType::Color2DMsaa: {
        // Both the level and the size query emit instructions, and C++ leaves the evaluation order
        // of arguments open. The local fixes the order in which they are emitted.
        const Id mips = levels();
        return ctx.OpCompositeConstruct(ctx.U32[4], query(2), zero, mips);
    }
    case ImageType::Color3D:
    case ImageType::Cube:
    case ImageType::Color2DArray: {
        const Id mips = levels();
        return ctx.OpCompositeConstruct(ctx.U32[4], query(3), mips);
    }
    default:
        UNREACHABLE_MSG("SPIR-V Instruction");
    }
}

Id EmitImageQueryLod(EmitContext& ctx, IR::Inst*, u32 handle, Id coords) {
    const auto [texture, sampled, fixed] = BeginSampling(ctx, handle, coords);
    // The IR result is four floats: the query's two, then zeros.
    const Id lod = ctx.OpImageQueryLod(ctx.F32[2], sampled, fixed);
    return ctx.OpCompositeConstruct(ctx.F32[4], lod, ctx.f32_zero_value, ctx.f32_zero_value);
}

Id EmitImageGradient(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id derivatives_dx,
                     Id derivatives_dy, const IR::Value& offset, const IR::Value&) {
    const auto [texture, sampled, fixed] = BeginSampling(ctx, handle, coords);
    ImageOperands operands;
    operands.AddDerivatives(ctx, texture.view_type, derivatives_dx, derivatives_dy);
    operands.AddOffset(ctx, texture.view_type, offset, false);
    // Derivatives take the place of a level, and SPIR-V accepts Grad only on the explicit-level
    // opcode. Both must be valid ids, or the instruction would have neither Grad nor Lod.
    const Id texel = ctx.OpImageSampleExplicitLod((*texture.data_types)[4], sampled, fixed,
                                                  operands.mask, operands.operands);
    return ToFloat(ctx, texture, texel);
}

Id EmitImageRead(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id lod, Id ms) {
    const auto& texture = Texture(ctx, handle);
    const Id result_type = (*texture.data_types)[4];
    const Id fixed = FixImageCoords<false>(ctx, coords, texture.view_type);
    ImageOperands operands;
    Id texel;
    if (texture.is_storage) {
        // The level operand is always present in the IR (zero without a level); only a read
        // that names a level passes it on.
        if (inst->Flags<IR::TextureInstInfo>().has_lod && Sirit::ValidId(lod)) {
            // Reads by level have no fallback, unlike EmitImageWrite: without device support this
            // path stops at the assertion.
            if (!ctx.profile.supports_image_load_store_lod) {
                UNREACHABLE_MSG("Unsupported ImageRead with Lod");
            }
            operands.Add(spv::ImageOperandsMask::Lod, lod);
        }
        const Id image = ctx.OpLoad(texture.image_type, texture.id);
        texel = ctx.OpImageRead(result_type, image, fixed, operands.mask, operands.operands);
    } else {
        const Id image = ctx.OpLoad(texture.image_type, texture.id);
        if (texture.view_type == ImageType::Color2DMsaa) {
            if (Sirit::ValidId(ms)) {
                // The sample index wraps at the image's sample count.
                const Id samples = ctx.OpImageQuerySamples(ctx.U32[1], image);
                operands.Add(spv::ImageOperandsMask::Sample, ctx.OpUMod(ctx.U32[1], ms, samples));
            }
        } else {
            // No has_lod test is needed here: a fetch accepts a level of zero, which the IR
            // supplies when none is named.
            operands.Add(spv::ImageOperandsMask::Lod, lod);
            if (Sirit::ValidId(ms)) {
                LOG_ERROR(Render_Recompiler, "image is not MS but ms operand is provided");
            }
        }
        texel = ctx.OpImageFetch(result_type, image, fixed, operands.mask, operands.operands);
    }
    return ToFloat(ctx, texture, texel);
}

void EmitImageWrite(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id lod, Id ms,
                    Id color) {
    const auto& texture = Texture(ctx, handle);
    const Id fixed = FixImageCoords<false>(ctx, coords, texture.view_type);
    Id variable = texture.id;
    ImageOperands operands;
    if (inst->Flags<IR::TextureInstInfo>().has_lod && Sirit::ValidId(lod)) {
        if (ctx.profile.supports_image_load_store_lod) {
            operands.Add(spv::ImageOperandsMask::Lod, lod);
        } else {
            // Without writes by level the image is declared as one view per level.
            LOG_WARNING(Render, "Fallback for ImageWrite with LOD");
            // The fallback needs a binding declared as an array of views. The level then picks the
            // element to write through, so level 2 uses the third view, and no Lod operand is
            // added.
            ASSERT(texture.mip_fallback_mode == MipStorageFallbackMode::DynamicIndex);
            const Id pointer_type =
                ctx.TypePointer(spv::StorageClass::UniformConstant, texture.image_type);
            variable = ctx.OpAccessChain(pointer_type, variable, lod);
        }
    }
    if (texture.view_type == ImageType::Color2DMsaa) {
        operands.Add(spv::ImageOperandsMask::Sample, ms);
    }
    const Id image = ctx.OpLoad(texture.image_type, variable);
    // Colours arrive as floats, so for an integer image their bits are recast unchanged, the
    // reverse of ToFloat.
    if (texture.is_integer) {
        color = ctx.OpBitcast((*texture.data_types)[4], color);
    }
    ctx.OpImageWrite(image, fixed, color, operands.mask, operands.operands);
}

// Faces are numbered in pairs, positive then negative: x has 0 and 1, y 2 and 3, z 4 and 5. For
// (0.5, 0.25, -1), z has the largest magnitude and is negative, so the result is 5, returned as a
// float.
Id EmitCubeFaceIndex(EmitContext& ctx, IR::Inst*, Id x, Id y, Id z) {
    if (ctx.profile.supports_native_cube_calc) {
        return ctx.OpCubeFaceIndexAMD(ctx.F32[1], ctx.OpCompositeConstruct(ctx.F32[3], x, y, z));
    }
    const Id x_res = Pick(ctx, Less(ctx, x), F32(ctx, 1.0f), F32(ctx, 0.0f));
    const Id y_res = Pick(ctx, Less(ctx, y), F32(ctx, 3.0f), F32(ctx, 2.0f));
    const Id z_res = Pick(ctx, Less(ctx, z), F32(ctx, 5.0f), F32(ctx, 4.0f));
    return SelectCubeResult(ctx, x, y, z, x_res, y_res, z_res);
}

// Gives the horizontal face coordinate before any division by the major axis. Its sign depends on
// the face: (0.5, 0.25, -1) lies on the negative z face and gives -x, which is -0.5. The T and
// major-axis emitters also choose through SelectCubeResult, so the three agree on the axis.
Id EmitCubeFaceCoordS(EmitContext& ctx, IR::Inst*, Id x, Id y, Id z) {
    const Id neg_x = ctx.OpFNegate(ctx.F32[1], x);
    const Id neg_z = ctx.OpFNegate(ctx.F32[1], z);
    const Id x_res = Pick(ctx, Less(ctx, x), z, neg_z);
    const Id z_res = Pick(ctx, Less(ctx, z), neg_x, x);
    return SelectCubeResult(ctx, x, y, z, x_res, x, z_res);
}

// Gives the vertical face coordinate: -y on the x and z faces, and on the y faces z, negated when
// y is negative. For (0.5, 0.25, -1) this is -0.25.
Id EmitCubeFaceCoordT(EmitContext& ctx, IR::Inst*, Id x, Id y, Id z) {
    const Id neg_y = ctx.OpFNegate(ctx.F32[1], y);
    const Id neg_z = ctx.OpFNegate(ctx.F32[1], z);
    const Id y_res = Pick(ctx, Less(ctx, y), neg_z, z);
    return SelectCubeResult(ctx, x, y, z, neg_y, y_res, neg_y);
}

// Returns twice the dominant component with its sign kept, so (0.5, 0.25, -1) gives -2. Dividing a
// face coordinate by the magnitude of this value lands between -0.5 and 0.5.
Id EmitCubeFaceMajorAxis(EmitContext& ctx, IR::Inst*, Id x, Id y, Id z) {
    const Id two = F32(ctx, 2.0f);
    return SelectCubeResult(ctx, x, y, z, ctx.OpFMul(ctx.F32[1], two, x),
                            ctx.OpFMul(ctx.F32[1], two, y), ctx.OpFMul(ctx.F32[1], two, z));
}

// This operation must be gone from the IR before emission, since reaching it stops at the
// assertion; the same holds for EmitImageSampleRaw.
Id EmitImageHandle(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("Unreachable instruction");
}

Id EmitImageSampleRaw(EmitContext&, IR::Inst*, u32, Id, Id, Id, Id, Id) {
    UNREACHABLE_MSG("Unreachable instruction");
}

} // namespace Shader::Backend::SPIRV

// The emit context's declarations: buffers and their aliases, bindings across stages, buffer
// offsets from the push block, images, samplers, shared memory and stage interfaces.
#include <cstring>

#include <gtest/gtest.h>

#include "context_module.h"
#include "module_view.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "spirv_program.h"
#include "spirv_words.h"

// Runtime records are given by the fields that matter; the rest are meant to be zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Type;
using SiritTest::ValidateVulkan13;

// Guest descriptors live in the flat buffer after the 16 user-data words.
constexpr u32 FLAT_DESCRIPTORS = 16;

// Both at and count are in 32-bit words. The buffer only ever grows here, so words placed earlier
// by another descriptor survive, and descriptors may be added in any order.
void PutWords(Info& info, u32 at, const u32* words, u32 count) {
    if (info.flattened_ud_buf.size() < at + count) {
        info.flattened_ud_buf.resize(at + count);
    }
    std::memcpy(info.flattened_ud_buf.data() + at, words, count * sizeof(u32));
}

// Appends a buffer resource together with the guest descriptor it is read from, and returns the
// entry inside info so that a test can adjust it. Call it before the emit context is built, since
// the declarations are made from these entries.
BufferResource& AddBuffer(Info& info, Type used_types, bool written, u32 mtype = 0,
                          BufferType type = BufferType::Guest) {
    const u32 index = static_cast<u32>(info.buffers.count++);
    BufferResource& buffer = info.buffers[index];
    buffer = BufferResource{};
    buffer.used_types = used_types;
    buffer.is_written = written;
    buffer.buffer_type = type;
    AmdGpu::Buffer sharp{};
    sharp.base_address = 0x1000;
    sharp.num_records = 64;
    sharp.mtype = mtype;
    // Four words per buffer descriptor: buffer 2 sits at 16 + 2 * 4 = 24. Image descriptors start
    // at word 128, so 28 buffers fit before the two ranges would meet.
    const u32 at = FLAT_DESCRIPTORS + index * 4;
    PutWords(info, at, sharp.raw, 4);
    // Marks the descriptor as one plain read at the offset stored next, which has to be the same
    // word PutWords wrote to.
    buffer.sharp_fetch.summary = SharpSummary::SingleLoad;
    buffer.sharp_fetch.offsets[0] = static_cast<u16>(at);
    return buffer;
}

// Works like AddBuffer for images. The is_array flag belongs to the shader's use of the image and
// is set apart from the descriptor's type, so a test can make the two disagree.
ImageResource& AddImage(Info& info, AmdGpu::ImageType type, bool is_array = false,
                        u32 base_level = 0, u32 last_level = 0,
                        MipStorageFallbackMode mips = MipStorageFallbackMode::None) {
    const u32 index = static_cast<u32>(info.images.count++);
    ImageResource& image = info.images[index];
    image = ImageResource{};
    image.is_array = is_array;
    image.mip_fallback_mode = mips;
    // Starting from the null descriptor gives the fields not set below a defined value.
    AmdGpu::Image sharp = AmdGpu::Image::Null(false);
    sharp.base_address = 0x100;
    sharp.type = static_cast<u64>(type);
    sharp.base_level = base_level;
    sharp.last_level = last_level;
    // Eight words per image descriptor, so image 1 sits at 128 + 8 = 136, clear of the buffer
    // descriptors below 128.
    const u32 at = 128 + index * 8;
    PutWords(info, at, sharp.raw, 8);
    image.sharp_fetch.summary = SharpSummary::SingleLoad;
    image.sharp_fetch.offsets[0] = static_cast<u16>(at);
    return image;
}

// Emits a program whose one block just returns, which leaves the context's declarations as the
// thing to look at. Resources and runtime state must be set first; afterwards test.bindings holds
// the advanced counters.
std::vector<u32> EmitEmpty(TestProgram& test, const Profile& profile = Profile{}) {
    test.AddBlock();
    test.Return();
    return test.Emit(profile);
}

// The variable's type: the pointee of its pointer type.
u32 PointeeOf(const ModuleView& view, u32 variable) {
    // Operand 0 of OpVariable is its result type, and OpTypePointer lists its own id, the storage
    // class and then the pointee, hence operand 2. The variable must exist, because neither lookup
    // is checked.
    const auto var = view.Defining(variable);
    const auto pointer = view.Defining(var->operands[0]);
    return pointer->operands[2];
}

TEST(EmitContext, BuffersTakeOneBindingEachWhateverTheirAliases) {
    TestProgram test;
    Info& info = *test.info;
    // Two used types on one buffer produce two variables that alias the same binding, which is why
    // the first entry below expects a count of 2.
    AddBuffer(info, Type::U32 | Type::U16, false);
    // Written with mtype 3, this buffer is expected to be Coherent, while the written one with
    // mtype 1 further down is not.
    AddBuffer(info, Type::F32 | Type::U32, true, 3);
    AddBuffer(info, Type::U8, false);
    // The shared-memory buffer takes a binding from the same sequence as the guest buffers and is
    // expected to be Coherent although its mtype is 0.
    AddBuffer(info, Type::U32, true, 0, BufferType::SharedMemory);
    AddBuffer(info, Type::U32, true, 1);
    AddImage(info, AmdGpu::ImageType::Color2D);
    const std::vector<u32> words = EmitEmpty(test);
    ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
    const ModuleView view{words};

    struct Expected {
        const char* name;
        size_t count;
        u32 binding;
        bool non_writable;
        bool coherent;
    };
    // A guest buffer is named after the buffer counter once it has moved past it.
    const Expected expected[]{
        {"ssbo_1", 2, 0, true, false},  {"ssbo_2", 2, 1, false, true},
        {"ssbo_3", 1, 2, true, false},  {"ssbo_shmem", 1, 3, false, true},
        {"ssbo_5", 1, 4, false, false},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const std::vector<u32> ids = view.AllNamed(e.name);
        // Asserting the count first keeps a missing name from passing unnoticed, as the loop below
        // would then have nothing to check.
        ASSERT_EQ(ids.size(), e.count);
        for (const u32 id : ids) {
            EXPECT_EQ(view.Decoration(id, spv::Decoration::Binding), e.binding);
            EXPECT_EQ(view.Decoration(id, spv::Decoration::DescriptorSet), 0U);
            EXPECT_EQ(view.Decoration(id, spv::Decoration::NonWritable).has_value(),
                      e.non_writable);
            EXPECT_EQ(view.Decoration(id, spv::Decoration::Coherent).has_value(), e.coherent);
        }
    }
    // Buffers come first and occupy bindings 0 to 4, so the image gets 5. The unified counter ends
    // at 5 + 1 = 6, while the buffer counter ignores the image and stays at 5.
    EXPECT_EQ(view.Decoration(view.Named("cs_img0"), spv::Decoration::Binding), 5U);
    EXPECT_EQ(test.bindings.unified, 6U);
    EXPECT_EQ(test.bindings.buffer, 5U);

    // Buffers of one element type share one runtime array, decorated once.
    const auto arrays = view.Of(spv::Op::OpTypeRuntimeArray);
    EXPECT_EQ(arrays.size(), 4U) << "u32, f32, u16 and u8 elements";
    for (const auto& array : arrays) {
        EXPECT_EQ(view.DecorationCount(array.operands[0], spv::Decoration::ArrayStride), 1U);
    }
}

TEST(EmitContext, BindingsContinueFromTheEarlierStages) {
    TestProgram test;
    // The counters differ on purpose: the binding must come from unified (7) and the name from
    // buffer, which gives 4 + 1 = 5 for ssbo_5.
    test.bindings = {.unified = 7, .buffer = 4};
    AddBuffer(*test.info, Type::U32, false);
    // Levels 2 to 5 inclusive are 5 - 2 + 1 = 4 views, so with dynamic mip indexing this image
    // fills bindings 8 to 11 and pushes the next image to 12.
    AddImage(*test.info, AmdGpu::ImageType::Color2D, false, 2, 5,
             MipStorageFallbackMode::DynamicIndex);
    AddImage(*test.info, AmdGpu::ImageType::Color3D);
    // Samplers need no descriptor for their declaration here; the count alone yields two
    // variables, bound after all the images.
    test.info->samplers.count = 2;
    const std::vector<u32> words = EmitEmpty(test);
    ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
    const ModuleView view{words};
    EXPECT_EQ(view.Decoration(view.Named("ssbo_5"), spv::Decoration::Binding), 7U);
    // Four mip levels, one view each.
    EXPECT_EQ(view.Decoration(view.Named("cs_img0"), spv::Decoration::Binding), 8U);
    EXPECT_EQ(view.Decoration(view.Named("cs_img1"), spv::Decoration::Binding), 12U);
    EXPECT_EQ(view.Decoration(view.Named("cs_samp0"), spv::Decoration::Binding), 13U);
    EXPECT_EQ(view.Decoration(view.Named("cs_samp1"), spv::Decoration::Binding), 14U);
    // The sum is 7 + 1 buffer + 4 mip views + 1 image + 2 samplers = 15.
    EXPECT_EQ(test.bindings.unified, 15U);
    EXPECT_EQ(test.bindings.buffer, 5U);
    // The mip views form an array variable. OpTypeArray holds its id, the element type and the id
    // of the length constant, so the length has to be looked up through operand 2.
    const auto mip_array = view.Defining(PointeeOf(view, view.Named("cs_img0")));
    ASSERT_EQ(mip_array->op, spv::Op::OpTypeArray);
    EXPECT_EQ(view.ConstantValue(mip_array->operands[2]), 4U);
}

TEST(EmitContext, ImageViewsFollowTheDescriptorType) {
    struct Case {
        AmdGpu::ImageType type;
        bool is_array;
        spv::Dim dim;
        bool arrayed;
        bool ms;
        AmdGpu::ImageType view;
    };
    using T = AmdGpu::ImageType;
    // The view depends on both the descriptor type and the is_array flag: a 2D array read without
    // the flag becomes a plain 2D view, and a cube becomes an arrayed 2D image. One-dimensional
    // types are also declared with the 2D dimension, while view_type still reports them as 1D.
    const Case cases[]{
        {T::Color1D, false, spv::Dim::Dim2D, false, false, T::Color1D},
        {T::Color1DArray, true, spv::Dim::Dim2D, true, false, T::Color1DArray},
        {T::Color2DArray, false, spv::Dim::Dim2D, false, false, T::Color2D},
        {T::Cube, false, spv::Dim::Dim2D, true, false, T::Cube},
        {T::Color3D, false, spv::Dim::Dim3D, false, false, T::Color3D},
        {T::Color2DMsaa, false, spv::Dim::Dim2D, false, true, T::Color2DMsaa},
        {T::Color2DMsaaArray, false, spv::Dim::Dim2D, false, true, T::Color2DMsaa},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.type));
        TestProgram test;
        AddImage(*test.info, c.type, c.is_array);
        Bindings bindings{};
        const Profile profile{};
        // The context is built directly because view_type and the image type id are read from its
        // fields. Each case has its own program and counters, so images[0] is the image under
        // test.
        EmitContext ctx{profile, test.runtime_info, *test.info, bindings};
        ASSERT_EQ(ctx.images.size(), 1U);
        EXPECT_EQ(ctx.images[0].view_type, c.view);
        const auto words = ctx.Assemble();
        const ModuleView view{words};
        const auto image = view.Defining(ctx.images[0].image_type.value);
        ASSERT_EQ(image->op, spv::Op::OpTypeImage);
        // OpTypeImage operands run: result id, sampled type, dimension, depth, arrayed,
        // multisampled, sampled. The value 1 in the last of these means the image is used with a
        // sampler.
        EXPECT_EQ(image->operands[2], static_cast<u32>(c.dim));
        EXPECT_EQ(image->operands[4], c.arrayed ? 1U : 0U);
        EXPECT_EQ(image->operands[5], c.ms ? 1U : 0U);
        EXPECT_EQ(image->operands[6], 1U) << "sampled";
    }
}

// The same descriptor type is accepted without the array flag and then viewed as Color2DMsaa;
// asking for the arrayed view is what stops the emitter. The death check runs in a child process,
// so the test itself goes on.
TEST(EmitContextDeathTest, ArrayedViewOfAMultisampledArrayIsRefused) {
    TestProgram test;
    AddImage(*test.info, AmdGpu::ImageType::Color2DMsaaArray, true);
    EXPECT_DEATH((void)EmitEmpty(test), "Invalid texture type 15");
}

// The prologue reads each guest buffer's offset byte from the push block; a context is driven
// by hand here because the prologue belongs to another family of emitters.
std::vector<u32> EmitOffsets(EmitContext& ctx) {
    // The offsets are loads and bit extracts, which SPIR-V allows only inside a function body, so
    // main must be opened before they are defined and closed afterwards.
    const Id main{BeginMain(ctx)};
    ctx.DefineBufferProperties();
    return FinishMain(ctx, main, spv::ExecutionModel::GLCompute);
}

TEST(EmitContext, BufferOffsetsComeFromThePushBlockByteOfEachBufferNumber) {
    TestProgram test;
    // The three buffers are numbered 15, 16 and 17. The offset names use that number itself,
    // unlike the ssbo names, which are one higher.
    test.bindings.buffer = 15;
    // Three element widths ask for three scaled offsets besides the byte offset: word for U16,
    // dword for U32 and qword for U64.
    AddBuffer(*test.info, Type::U32 | Type::U16 | Type::U64, false);
    // This buffer gets no offset, yet it still uses up number 16, so the next buffer reads byte 17
    // and not byte 16.
    AddBuffer(*test.info, Type::U32, false, 0, BufferType::Flatbuf);
    AddBuffer(*test.info, Type::U8, true);
    Profile profile{};
    // Without this profile flag the context is not asked for offsets, so it must be set before the
    // context is constructed.
    profile.needs_buffer_offsets = true;
    EmitContext ctx{profile, test.runtime_info, *test.info, test.bindings};
    const std::vector<u32> words = EmitOffsets(ctx);
    ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
    const ModuleView view{words};
    EXPECT_NE(view.Named("buf15_off"), 0U);
    EXPECT_NE(view.Named("buf15_word_off"), 0U);
    EXPECT_NE(view.Named("buf15_dword_off"), 0U);
    EXPECT_NE(view.Named("buf15_qword_off"), 0U);
    EXPECT_EQ(view.Named("buf16_off"), 0U) << "special buffers are bound at their start";
    // Buffer 17 is byte 17: member 5, component 0, bits 8 to 15; u8 only needs no other offset.
    const u32 off17 = view.Named("buf17_off");
    ASSERT_NE(off17, 0U);
    // Ids are nonzero, so the OR is zero only when both names are absent.
    EXPECT_EQ(view.Named("buf17_word_off") | view.Named("buf17_dword_off"), 0U);
    const auto extract = view.Defining(off17);
    ASSERT_EQ(extract->op, spv::Op::OpBitFieldUExtract);
    // Operands 3 and 4 of the extract are the bit offset and the bit count. Byte 17 is byte 17 % 4
    // = 1 of its word, so it starts at bit 8 and is 8 bits wide.
    EXPECT_EQ(view.ConstantValue(extract->operands[3]), 8U);
    EXPECT_EQ(view.ConstantValue(extract->operands[4]), 8U);
    // Follows the value back to its source: the extract's base is a load, and the load's pointer
    // is an access chain whose indices start at operand 3, after the type, the result and the
    // base.
    const auto load = view.Defining(extract->operands[2]);
    const auto chain = view.Defining(load->operands[2]);
    ASSERT_EQ(chain->op, spv::Op::OpAccessChain);
    EXPECT_EQ(view.ConstantValue(chain->operands[3]), 5U);
    EXPECT_EQ(view.ConstantValue(chain->operands[4]), 0U);
    // For byte elements the offset is used unscaled, so it is the very id named buf17_off. The
    // 32-bit size has no id, since this buffer has no 32-bit alias.
    EXPECT_EQ(ctx.buffers[2].Offset(EmitContext::PointerSize::B8).value, off17);
    EXPECT_FALSE(ctx.buffers[2].Offset(EmitContext::PointerSize::B32));
}

// The push block has 40 offset bytes while buffer numbers run on across a pipeline's stages: a
// buffer numbered past them has no offset byte and must not index past the block.
TEST(EmitContext, BuffersNumberedPastThePushBlockGetNoOffset) {
    TestProgram test;
    // The four buffers are numbered 38 to 41. Offset bytes run from 0 to 39, so the limit falls
    // between the second and the third buffer.
    test.bindings.buffer = 38;
    for (int i = 0; i < 4; ++i) {
        AddBuffer(*test.info, Type::U32, false);
    }
    Profile profile{};
    profile.needs_buffer_offsets = true;
    EmitContext ctx{profile, test.runtime_info, *test.info, test.bindings};
    const std::vector<u32> words = EmitOffsets(ctx);
    ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
    const ModuleView view{words};
    EXPECT_NE(view.Named("buf38_dword_off"), 0U);
    EXPECT_NE(view.Named("buf39_dword_off"), 0U);
    EXPECT_EQ(view.Named("buf40_off"), 0U);
    EXPECT_EQ(view.Named("buf41_off"), 0U);
    // Entry 2 is buffer number 38 + 2 = 40, the first without an offset byte; its offset stays an
    // unset id, which callers can test for.
    EXPECT_FALSE(ctx.buffers[2].Offset(EmitContext::PointerSize::B32));
}

TEST(EmitContext, SharedMemoryIsOnePlainArrayOrAliasedBlocks) {
    struct Case {
        Type types;
        u32 size;
        std::vector<std::pair<const char*, u32>> arrays;
    };
    // Sizes are in bytes and element counts round up: 102 bytes are 51 u16 elements but 25.5 u32
    // elements, hence 26, and 100 bytes are 12.5 u64 elements, hence 13. Rounding down would leave
    // the last bytes out of reach.
    const Case cases[]{
        {Type::U32, 256, {{"shared_mem_u32", 64}}},
        {Type::U16 | Type::U32, 102, {{"shared_mem_u16", 51}, {"shared_mem_u32", 26}}},
        {Type::U64, 100, {{"shared_mem_u64", 13}}},
    };
    Profile profile{};
    // Aliased blocks in workgroup memory need the explicit layout capability, so the two-type case
    // depends on this flag.
    profile.supports_workgroup_explicit_memory_layout = true;
    for (const Case& c : cases) {
        TestProgram test;
        test.info->shared_types = c.types;
        test.runtime_info.hw.cs.shared_memory_size = c.size;
        const std::vector<u32> words = EmitEmpty(test, profile);
        ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
        const ModuleView view{words};
        // More than one element type means several variables over the same memory, and each of
        // them must then be marked Aliased.
        const bool aliased = c.arrays.size() > 1;
        for (const auto& [name, elements] : c.arrays) {
            SCOPED_TRACE(name);
            const u32 variable = view.Named(name);
            ASSERT_NE(variable, 0U);
            EXPECT_EQ(view.Decoration(variable, spv::Decoration::Aliased).has_value(), aliased);
            u32 type = PointeeOf(view, variable);
            if (aliased) {
                EXPECT_TRUE(view.Decoration(type, spv::Decoration::Block).has_value());
                // An aliased variable points to a Block struct. Operand 0 of the struct type is
                // its own id and operand 1 its first member, so this steps from the struct to the
                // array inside.
                type = view.Defining(type)->operands[1];
                EXPECT_TRUE(view.Decoration(type, spv::Decoration::ArrayStride).has_value());
            }
            const auto array = view.Defining(type);
            ASSERT_EQ(array->op, spv::Op::OpTypeArray);
            EXPECT_EQ(view.ConstantValue(array->operands[2]), elements);
            // The inverse of the check in the aliased branch: a plain workgroup array must not
            // carry an ArrayStride. For aliased arrays the expression is false whatever the
            // decoration, so this line then checks nothing.
            EXPECT_FALSE(view.Decoration(type, spv::Decoration::ArrayStride).has_value() &&
                         !aliased);
        }
    }
}

TEST(EmitContextDeathTest, SharedMemoryOutsideComputeIsRefused) {
    // The type set below is the same one that is accepted for the default program above; the
    // fragment stage is what makes it fail.
    TestProgram test{HwStage::Fragment, SwStage::Fragment};
    test.info->shared_types = Type::U32;
    EXPECT_DEATH((void)EmitEmpty(test), "Assertion Failed!");
}

TEST(EmitContext, FragmentInputsSkipNonFlatDefaultsAndMakeRoomForClipDistances) {
    TestProgram test{HwStage::Fragment, SwStage::Fragment};
    HwFragmentRuntimeInfo& fs = test.runtime_info.hw.fs;
    fs.num_inputs = 4;
    // With clip distance emulation on, location 0 is given to the clip distances and each
    // parameter moves up by one, so parameter 0 lands at location 1.
    fs.inputs[0] = {.param_index = 0};
    // A default input that is not flat gets no variable, but its location is not reused: parameter
    // 2 is still at 2 + 1 = 3.
    fs.inputs[1] = {.param_index = 1, .is_default = true, .is_flat = false};
    fs.inputs[2] = {.param_index = 2, .is_default = true, .is_flat = true};
    fs.clip_distance_emulation = true;
    // The interpolation entry uses the same index as the input, and it goes with the Flat
    // decoration expected on fs_in_attr2 below.
    test.info->fs_interpolation[2] = {Qualifier::Flat, Qualifier::None};
    const std::vector<u32> words = EmitEmpty(test);
    ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
    const ModuleView view{words};
    EXPECT_EQ(view.Decoration(view.Named("fs_in_attr0"), spv::Decoration::Location), 1U);
    EXPECT_EQ(view.Named("fs_in_attr1"), 0U);
    const u32 flat_default = view.Named("fs_in_attr2");
    EXPECT_EQ(view.Decoration(flat_default, spv::Decoration::Location), 3U);
    EXPECT_TRUE(view.Decoration(flat_default, spv::Decoration::Flat).has_value());
    EXPECT_EQ(view.Decoration(view.Named("cldist_attr0"), spv::Decoration::Location), 0U);
}

TEST(EmitContext, BarycentricsPreferTheAmdBuiltInsAndShareOneKhrVariable) {
    // Each call uses a fresh program that reads all four barycentric forms, so the two runs differ
    // just in which extension the profile offers.
    const auto emit = [](bool amd, bool khr) {
        TestProgram test{HwStage::Fragment, SwStage::Fragment};
        for (const auto attribute :
             {IR::Attribute::BaryCoordSmooth, IR::Attribute::BaryCoordSmoothCentroid,
              IR::Attribute::BaryCoordSmoothSample, IR::Attribute::BaryCoordPullModel}) {
            test.info->loads.Set(attribute, 0);
        }
        Profile profile{};
        profile.supports_amd_shader_explicit_vertex_parameter = amd;
        profile.supports_fragment_shader_barycentric = khr;
        return EmitEmpty(test, profile);
    };
    const auto builtins = [](const ModuleView& view, spv::BuiltIn builtin) {
        size_t count = 0;
        for (const auto& inst : view.Of(spv::Op::OpDecorate)) {
            // OpDecorate operands are target, decoration and then any extra values. The decoration
            // is compared first because some decorations, such as Block, have no third operand to
            // read.
            count += inst.operands[1] == static_cast<u32>(spv::Decoration::BuiltIn) &&
                     inst.operands[2] == static_cast<u32>(builtin);
        }
        return count;
    };
    {
        // With both extensions offered, the AMD built-ins win: the KHR variable is absent, and so
        // is FragCoord, which the KHR path needs for the pull model.
        const std::vector<u32> words = emit(true, true);
        ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
        const ModuleView view{words};
        EXPECT_EQ(builtins(view, spv::BuiltIn::BaryCoordSmoothAMD), 1U);
        EXPECT_EQ(builtins(view, spv::BuiltIn::BaryCoordPullModelAMD), 1U);
        EXPECT_EQ(builtins(view, spv::BuiltIn::BaryCoordKHR), 0U);
        EXPECT_EQ(builtins(view, spv::BuiltIn::FragCoord), 0U);
    }
    {
        const std::vector<u32> words = emit(false, true);
        ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
        const ModuleView view{words};
        // One KHR variable serves the several smooth forms, so the count must be 1 and not one per
        // attribute read.
        EXPECT_EQ(builtins(view, spv::BuiltIn::BaryCoordKHR), 1U);
        EXPECT_EQ(builtins(view, spv::BuiltIn::SampleId), 1U) << "for the sample form";
        EXPECT_EQ(builtins(view, spv::BuiltIn::FragCoord), 1U) << "for the pull model";
    }
}

TEST(EmitContext, PerVertexInputsAreLoadedAtEachVertexWithAmdParameters) {
    TestProgram test{HwStage::Fragment, SwStage::Fragment};
    HwFragmentRuntimeInfo& fs = test.runtime_info.hw.fs;
    fs.num_inputs = 2;
    fs.inputs[0] = {.param_index = 0};
    fs.inputs[1] = {.param_index = 1};
    // Only input 0 is per-vertex; input 1 is smooth and is there to show that the loading step
    // leaves it alone.
    test.info->fs_interpolation[0] = {Qualifier::PerVertex, Qualifier::None};
    test.info->fs_interpolation[1] = {Qualifier::Smooth, Qualifier::None};
    Profile profile{};
    profile.supports_amd_shader_explicit_vertex_parameter = true;
    EmitContext ctx{profile, test.runtime_info, *test.info, test.bindings};
    ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
    const Id main{BeginMain(ctx)};
    // The declared variable's id is kept before the inputs are loaded, because the checks below
    // need it to find the decoration and to compare the source of each load.
    const Id variable{ctx.input_params[0].id};
    // Emits one load per vertex, so it has to run between BeginMain and FinishMain like any other
    // function code.
    ctx.DefineAmdPerVertexAttribs();
    // Vulkan requires this origin mode on fragment entry points; without it the hand-built module
    // would not validate.
    ctx.AddExecutionMode(main, spv::ExecutionMode::OriginUpperLeft);
    const std::vector<u32> words = FinishMain(ctx, main, spv::ExecutionModel::Fragment);
    ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
    const ModuleView view{words};
    EXPECT_TRUE(view.Decoration(variable.value, spv::Decoration::ExplicitInterpAMD).has_value());
    const auto& loaded = ctx.input_params[0];
    EXPECT_TRUE(loaded.is_loaded);
    for (u32 k = 0; k < 3; ++k) {
        const auto load = view.Defining(loaded.id_array[k].value);
        ASSERT_TRUE(load.has_value());
        EXPECT_EQ(load->op, spv::Op::OpExtInst);
        // OpExtInst operands are type, result, instruction set, instruction number and then the
        // arguments, so 4 is the interpolant and 5 the vertex index, which must match the slot k
        // in id_array.
        EXPECT_EQ(load->operands[4], variable.value);
        EXPECT_EQ(view.ConstantValue(load->operands[5]), k);
    }
    EXPECT_FALSE(ctx.input_params[1].is_loaded) << "only per-vertex inputs are loaded";
}

TEST(EmitContext, DualSourceBlendingPutsBothColoursAtLocationZero) {
    TestProgram test{HwStage::Fragment, SwStage::Fragment};
    test.info->stores.Set(IR::Attribute::RenderTarget0, 0);
    test.info->stores.Set(IR::Attribute::RenderTarget1, 0);
    test.runtime_info.hw.fs.dual_source_blending = true;
    const std::vector<u32> words = EmitEmpty(test);
    ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
    const ModuleView view{words};
    // Both colours share location 0 and are told apart by the Index decoration: 0 for the first
    // source and 1 for the second.
    for (u32 i = 0; i < 2; ++i) {
        const u32 color = view.Named("frag_color" + std::to_string(i));
        EXPECT_EQ(view.Decoration(color, spv::Decoration::Location), 0U);
        EXPECT_EQ(view.Decoration(color, spv::Decoration::Index), i);
    }
    // A third render target has no place when the two sources share one location, so the emitter
    // must stop instead of declaring it.
    TestProgram three{HwStage::Fragment, SwStage::Fragment};
    for (const auto rt : {IR::Attribute::RenderTarget0, IR::Attribute::RenderTarget1,
                          IR::Attribute::RenderTarget2}) {
        three.info->stores.Set(rt, 0);
    }
    three.runtime_info.hw.fs.dual_source_blending = true;
    EXPECT_DEATH((void)EmitEmpty(three), "there must be at most two MRT exports");
}

TEST(EmitContext, TessellationAndGeometryArraysAreSizedFromTheRuntimeState) {
    {
        TestProgram hull{HwStage::Hull, SwStage::TessellationControl};
        hull.runtime_info.sw.tcs = {.num_input_control_points = 3, .num_threads = 3,
                                    .hs_output_cp_stride = 16, .ls_stride = 20,
                                    .hs_output_base = 0};
        const std::vector<u32> words = EmitEmpty(hull);
        ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
        const ModuleView view{words};
        // The input is an array of control points, each holding an array of vec4 slots. The outer
        // length is 32 although the state names three input control points; the inner length comes
        // from ls_stride, 20 / 16 rounded up to 2.
        const auto outer = view.Defining(PointeeOf(view, view.Named("in_attrs")));
        EXPECT_EQ(view.ConstantValue(outer->operands[2]), 32U);
        const auto inner = view.Defining(outer->operands[1]);
        EXPECT_EQ(view.ConstantValue(inner->operands[2]), 2U) << "20 bytes are two vec4 slots";
    }
    {
        TestProgram domain{HwStage::Vertex, SwStage::TessellationEval};
        // A stride of 16 bytes is one vec4 slot per control point, which takes location 0. Patch
        // inputs follow it, so patch 0 is at 1 and patch 3 at 1 + 3 = 4.
        domain.runtime_info.sw.tes.hs_output_cp_stride = 16;
        domain.info->uses_patches = (1U << 0) | (1U << 3);
        const std::vector<u32> words = EmitEmpty(domain);
        ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
        const ModuleView view{words};
        EXPECT_EQ(view.Decoration(view.Named("patch_in0"), spv::Decoration::Location), 1U);
        EXPECT_EQ(view.Decoration(view.Named("patch_in3"), spv::Decoration::Location), 4U);
        // The locations keep the patch number even where bits of uses_patches are clear, so the
        // unused patches 1 and 2 leave a gap instead of moving patch 3 down.
        EXPECT_EQ(view.Named("patch_in1"), 0U);
    }
    {
        TestProgram geometry{HwStage::Geometry, SwStage::Geometry};
        geometry.runtime_info.hw.gs.in_primitive = AmdGpu::PrimitiveType::AdjTriangleList;
        geometry.runtime_info.hw.gs.in_vertex_data_size = 12;
        geometry.runtime_info.hw.gs.output_vertices = 3;
        geometry.runtime_info.hw.gs.num_invocations = 1;
        const std::vector<u32> words = EmitEmpty(geometry);
        ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
        const ModuleView view{words};
        const auto vertices = view.Defining(PointeeOf(view, view.Named("gl_in")));
        // A triangle with adjacency has six vertices: three corners and three neighbours.
        EXPECT_EQ(view.ConstantValue(vertices->operands[2]), 6U);
        // The vertex data size of 12 yields attributes 0 and 1 and no attribute 2.
        EXPECT_NE(view.Named("gs_in_attr1"), 0U);
        EXPECT_EQ(view.Named("gs_in_attr2"), 0U);
    }
}

TEST(EmitContext, VertexOutputsMakeRoomForEmulatedClipDistances) {
    TestProgram test{HwStage::Vertex, SwStage::Vertex};
    test.info->stores.Set(IR::Attribute::Param0, 0);
    test.info->stores.Set(IR::Attribute::Param1, 0);
    test.info->stores.Set(IR::Attribute::ClipDistance, 0);
    Profile profile{};
    profile.needs_clip_distance_emulation = true;
    test.AddBlock();
    test.Return();
    // The context built by hand gets its own counters, so that it does not advance test.bindings
    // before test.Emit builds the module from the same program.
    Bindings bindings{};
    EmitContext ctx{profile, test.runtime_info, *test.info, bindings};
    const std::vector<u32> words = test.Emit(profile);
    ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
    const ModuleView view{words};
    // As on the fragment side, the emulated clip distances take location 0 and the parameters move
    // up by one; the two stages must agree on this shift for their interfaces to match.
    EXPECT_EQ(view.Decoration(view.Named("out_attr0"), spv::Decoration::Location), 1U);
    EXPECT_EQ(view.Decoration(view.Named("out_attr1"), spv::Decoration::Location), 2U);
    EXPECT_EQ(view.Decoration(view.Named("cldist_attr0"), spv::Decoration::Location), 0U);
    // No built-in clip distances: the fragment stage emulates them from the extra output.
    for (const auto& inst : view.Of(spv::Op::OpDecorate)) {
        EXPECT_FALSE(inst.operands[1] == static_cast<u32>(spv::Decoration::BuiltIn) &&
                     inst.operands[2] == static_cast<u32>(spv::BuiltIn::ClipDistance));
    }
    // The clip distance output is also listed after the two parameters, as entry 2 of
    // output_params, and must be the same variable.
    EXPECT_EQ(ctx.output_params[2].id, ctx.clip_distances);

    // A local shader writes its outputs as one array for the hull stage instead.
    TestProgram local{HwStage::Local, SwStage::Vertex};
    // The stride is in bytes: 36 / 16 = 2.25, rounded up to three slots.
    local.runtime_info.hw.ls.ls_stride = 36;
    local.info->stores.Set(IR::Attribute::Param0, 0);
    const std::vector<u32> local_words = EmitEmpty(local);
    ASSERT_EQ(ValidateVulkan13(local_words), "") << SiritTest::Disassemble(local_words);
    const ModuleView local_view{local_words};
    EXPECT_EQ(local_view.Named("out_attr0"), 0U);
    const auto array = local_view.Defining(PointeeOf(local_view, local_view.Named("out_attrs")));
    EXPECT_EQ(local_view.ConstantValue(array->operands[2]), 3U) << "36 bytes are three vec4 slots";
}

TEST(EmitContext, ModulesOnlyDeclareTheFloatWidthsTheShaderUses) {
    TestProgram test;
    const std::vector<u32> words = EmitEmpty(test);
    const ModuleView view{words};
    // The 8-bit and 16-bit integer types are declared even in this empty shader, whereas half and
    // double floats are absent, as is the frexp result struct built on doubles.
    EXPECT_NE(view.Named("u8_id"), 0U);
    EXPECT_NE(view.Named("i16_id"), 0U);
    EXPECT_EQ(view.Named("f16_id"), 0U);
    EXPECT_EQ(view.Named("f64_id"), 0U);
    EXPECT_EQ(view.Named("frexp_result_f64"), 0U);
    // The push block is declared even though this program has no buffers that could need an offset
    // from it.
    EXPECT_NE(view.Named("push_data"), 0U);
    EXPECT_EQ(view.Named("AuxData") != 0, true);
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

// Image emitters: every operation on every view type it applies to emits a module that passes
// the Vulkan validator, and the cube helpers, coordinate fix-ups and query layout match the
// reference on the device.
#include <cmath>
#include <cstring>

#include <vulkan/vulkan.h>

#include <gtest/gtest.h>

#include "module_view.h"
#include "probe_device.h"
#include "probe_table.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/ir/inst_info.h"
#include "spirv_program.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using AmdGpu::ImageType;
using IR::Opcode;
using IR::Type;

// The slot of the output buffer in three places: the handle that store operations name, the entry
// the ImageProgram constructor fills first, and the index into the buffers the device run returns.
constexpr u32 OUTPUT = 0;

// Copies words into the flattened user data at a word offset. The buffer only grows, so sharps can
// be placed in any order without cutting off one written earlier at a higher offset.
void PutWords(Info& info, u32 at, const u32* words, u32 count) {
    if (info.flattened_ud_buf.size() < at + count) {
        info.flattened_ud_buf.resize(at + count);
    }
    std::memcpy(info.flattened_ud_buf.data() + at, words, count * sizeof(u32));
}

// What a test varies about its image. The tests fill it by position, for example {type, is_array,
// is_written, num_format, data_format, is_atomic}, so a new field belongs at the end with a
// default, or existing initialisers change meaning.
struct ImageSetup {
    ImageType type;
    // Nothing derives this from the type, so each setup has to state it to match: true for the 1D
    // and 2D array types, false for the others, the cube included.
    bool is_array;
    bool is_written;
    AmdGpu::NumberFormat num_format = AmdGpu::NumberFormat::Float;
    AmdGpu::DataFormat data_format = AmdGpu::DataFormat::Format32_32_32_32;
    bool is_atomic = false;
};

// A shader with one output buffer, one image (handle 0) and one sampler (handle 0).
struct ImageProgram {
    // Fills in the resource tables by hand. Each resource takes the next free slot through
    // count++, so the first of each kind gets handle 0, the number the tests pass as Imm(0U).
    explicit ImageProgram(const ImageSetup& setup, HwStage hw = HwStage::Compute,
                          SwStage sw = SwStage::Compute)
        : test{hw, sw} {
        Info& info = *test.info;
        info.has_image_gather = true;
        BufferResource& buffer = info.buffers[info.buffers.count++];
        buffer = BufferResource{};
        // Both types are declared because tests store float texels and unsigned sizes or atomic
        // results through the same buffer.
        buffer.used_types = Type::U32 | Type::F32;
        buffer.buffer_type = BufferType::Guest;
        buffer.is_written = true;

        ImageResource& image = info.images[info.images.count++];
        image = ImageResource{};
        image.is_array = setup.is_array;
        image.is_written = setup.is_written;
        image.is_atomic = setup.is_atomic;
        info.has_storage_images = setup.is_written;
        // Starts from a null descriptor and overwrites just the fields below; type and formats
        // come from the setup. Width and height are the same for every program and differ from the
        // probe images, so a size query that returns the bound image's 4 by 2 can't have taken it
        // from here.
        AmdGpu::Image sharp = AmdGpu::Image::Null(false);
        sharp.base_address = 0x100;
        sharp.type = static_cast<u64>(setup.type);
        sharp.num_format = static_cast<u64>(setup.num_format);
        sharp.data_format = static_cast<u64>(setup.data_format);
        sharp.width = 15;
        sharp.height = 7;
        // The image descriptor takes words 16 to 23 and the sampler words 24 to 27, so they don't
        // overlap. The offsets given to sharp_fetch must equal the ones passed to PutWords.
        PutWords(info, 16, sharp.raw, 8);
        image.sharp_fetch.summary = SharpSummary::SingleLoad;
        image.sharp_fetch.offsets[0] = 16;

        // Both paths have to end in AddBlock: tests build their operations through block, which is
        // null until then.
        if (setup.is_written) {
            // A storage image samples nothing; the device binds no sampler for it.
            block = test.AddBlock();
            return;
        }
        SamplerResource& sampler = info.samplers[info.samplers.count++];
        sampler = SamplerResource{};
        const u32 sampler_words[4]{};
        PutWords(info, 24, sampler_words, 4);
        sampler.sharp_fetch.summary = SharpSummary::SingleLoad;
        sampler.sharp_fetch.offsets[0] = 24;
        block = test.AddBlock();
    }

    // Writes four floats at the start of the output buffer, which gives the tested operation's
    // result a use. A second Store in the same program goes to the same place, so tests that
    // compare values on the device call it once.
    void Store(const IR::Value& texel) {
        Op(*block, Opcode::StoreBufferF32x4, {Imm(OUTPUT), Imm(0U), texel});
    }

    // Appends the return and then emits, so it comes last and once per program: operations and
    // Info flags have to be set before it. That is why tests build a new ImageProgram for each
    // module.
    std::vector<u32> Emit(const Profile& profile = Profile{}) {
        test.Return();
        return test.Emit(profile);
    }

    TestProgram test;
    IR::Block* block{};
};

// Number of coordinate components, with the layer counted: a 1D array has x and layer, so 2. The
// default covers 2D arrays, 3D images and cubes. A sample index is not part of it, so a
// multisampled 2D view stays at 2.
u32 Components(ImageType type) {
    switch (type) {
    case ImageType::Color1D:
        return 1;
    case ImageType::Color1DArray:
    case ImageType::Color2D:
    case ImageType::Color2DMsaa:
        return 2;
    default:
        return 3;
    }
}

// Coordinates with the component count the view needs. The last component changes role with the
// type: 0.25 is y for a 2D view but the layer for a 1D array, and 1.0 is the layer, the depth or
// the cube's face component.
IR::Value FloatCoords(IR::Block& block, ImageType type) {
    switch (Components(type)) {
    case 1:
        return Imm(0.5f);
    case 2:
        return Op(block, Opcode::CompositeConstructF32x2, {Imm(0.5f), Imm(0.25f)});
    default:
        return Op(block, Opcode::CompositeConstructF32x3, {Imm(0.5f), Imm(0.25f), Imm(1.0f)});
    }
}

// Whole-texel coordinates (1, 2, 0), cut to the view's size. The device tests rely on these
// values: a 2D view addresses texel (1, 2), a 2D array the same texel in layer 0, and a 1D view
// texel 1.
IR::Value IntCoords(IR::Block& block, ImageType type) {
    switch (Components(type)) {
    case 1:
        return Imm(1U);
    case 2:
        return Op(block, Opcode::CompositeConstructU32x2, {Imm(1U), Imm(2U)});
    default:
        return Op(block, Opcode::CompositeConstructU32x3, {Imm(1U), Imm(2U), Imm(0U)});
    }
}

// A constant texel offset, one component per dimension and none for the layer, so a 1D array takes
// a scalar although its coordinates have two components. Negative steps are passed as u32 bit
// patterns: -1 becomes 0xFFFFFFFF. Callers leave cubes out.
IR::Value Offset(IR::Block& block, ImageType type) {
    if (type == ImageType::Color1D || type == ImageType::Color1DArray) {
        return Imm(1U);
    }
    if (type == ImageType::Color3D) {
        return Op(block, Opcode::CompositeConstructU32x3,
                  {Imm(1U), Imm(0U), Imm(static_cast<u32>(-1))});
    }
    return Op(block, Opcode::CompositeConstructU32x2, {Imm(1U), Imm(static_cast<u32>(-1))});
}

// Returns an empty string for a valid module, otherwise the validator's errors followed by the
// disassembly. Comparing the result with "" therefore prints the offending module in the test
// failure.
std::string Check(const std::vector<u32>& words) {
    const std::string errors = SiritTest::ValidateVulkan13(words);
    return errors.empty() ? errors : errors + SiritTest::Disassemble(words);
}

// The views that go through a sampler. Color2D comes twice, the second time with unsigned texels,
// so that a non-float sampled type is covered too. Multisampled views are not here because they
// are read by sample index in a separate test.
const ImageSetup kSampledViews[] = {
    {ImageType::Color1D, false, false},
    {ImageType::Color1DArray, true, false},
    {ImageType::Color2D, false, false},
    {ImageType::Color2DArray, true, false},
    {ImageType::Color3D, false, false},
    {ImageType::Cube, false, false},
    {ImageType::Color2D, false, false, AmdGpu::NumberFormat::Uint},
};

// The type number alone would not tell the two Color2D entries apart, so the number format is part
// of the trace.
std::string ViewName(const ImageSetup& setup) {
    return fmt::format("{} {}", static_cast<u32>(setup.type),
                       setup.num_format == AmdGpu::NumberFormat::Uint ? "uint" : "float");
}

// Explicit-level sampling, offsets, gradients, depth compares and gathers on every sampled view.
TEST(ImageEmitters, SampledOperationsValidateOnEveryView) {
    for (const ImageSetup& setup : kSampledViews) {
        SCOPED_TRACE(ViewName(setup));
        // An empty IR::Value stands for an operand that is not given; cubes take that route for
        // every offset in this test.
        const bool has_offset = setup.type != ImageType::Cube;
        {
            ImageProgram p{setup};
            const IR::Value offset = has_offset ? Offset(*p.block, setup.type) : IR::Value{};
            p.Store(Op(*p.block, Opcode::ImageSampleExplicitLod,
                       {Imm(0U), FloatCoords(*p.block, setup.type), Imm(0.0f), offset}));
            EXPECT_EQ(Check(p.Emit()), "");
        }
        {
            ImageProgram p{setup};
            // Derivatives have one component per dimension, without the layer.
            const bool one_d =
                setup.type == ImageType::Color1D || setup.type == ImageType::Color1DArray;
            // Gives 3 for a 3D view and 2 for 2D, 2D array and cube views. One-dimensional views
            // never use it: the lambda returns a scalar for them first.
            const u32 grad = setup.type == ImageType::Color3D ? 3 : 2;
            const auto derivative = [&](f32 v) {
                if (one_d) {
                    return Imm(v);
                }
                return grad == 3
                           ? Op(*p.block, Opcode::CompositeConstructF32x3,
                                {Imm(v), Imm(0.0f), Imm(0.0f)})
                           : Op(*p.block, Opcode::CompositeConstructF32x2, {Imm(v), Imm(0.0f)});
            };
            p.Store(
                Op(*p.block, Opcode::ImageGradient,
                   {Imm(0U), FloatCoords(*p.block, setup.type), derivative(0.1f), derivative(0.2f),
                    has_offset ? Offset(*p.block, setup.type) : IR::Value{}, IR::Value{}}));
            EXPECT_EQ(Check(p.Emit()), "");
        }
        // Vulkan does not allow depth-compare instructions on 3D images, so this view is left out
        // instead of being expected to validate.
        if (setup.type != ImageType::Color3D) {
            ImageProgram p{setup};
            p.Store(Op(
                *p.block, Opcode::ImageSampleDrefExplicitLod,
                {Imm(0U), FloatCoords(*p.block, setup.type), Imm(0.5f), Imm(0.0f), IR::Value{}}));
            EXPECT_EQ(Check(p.Emit()), "");
        }
        // SPIR-V gathers have no 3D form, so 3D views are skipped here as well.
        if (setup.type != ImageType::Color3D) {
            // A run-time offset is accepted by gathers.
            ImageProgram p{setup};
            IR::TextureInstInfo info{};
            // Selects the third component. The choice travels in the instruction's flags, as
            // info.raw, and not as an operand; the compare gather below passes no flags.
            info.gather_comp = 2;
            // An invocation id is not known when the module is emitted, so an offset made from it
            // can't be folded into a constant operand.
            const IR::Value lane = Op(*p.block, Opcode::GetAttributeU32,
                                      {IR::Value{IR::Attribute::LocalInvocationId}, Imm(0U)});
            const bool one_d =
                setup.type == ImageType::Color1D || setup.type == ImageType::Color1DArray;
            const IR::Value offset =
                !has_offset ? IR::Value{}
                : one_d     ? lane
                            : Op(*p.block, Opcode::CompositeConstructU32x2, {lane, Imm(0U)});
            // The program is built by hand, so the attribute read has to be recorded by hand as
            // well. It may follow the instruction that reads it but must come before Emit.
            p.test.info->loads.Set(IR::Attribute::LocalInvocationId, 0);
            p.Store(Op(*p.block, Opcode::ImageGather,
                       {Imm(0U), FloatCoords(*p.block, setup.type), offset}, info.raw));
            p.Store(Op(*p.block, Opcode::ImageGatherDref,
                       {Imm(0U), FloatCoords(*p.block, setup.type), IR::Value{}, Imm(0.5f)}));
            EXPECT_EQ(Check(p.Emit()), "");
        }
    }
}

// Implicit-level sampling and level queries need derivatives: they live in fragment shaders.
TEST(ImageEmitters, ImplicitLevelOperationsValidateInFragmentShaders) {
    for (const ImageSetup& setup : kSampledViews) {
        SCOPED_TRACE(ViewName(setup));
        // One program per view holds all the operations here, and it is only validated: the device
        // helper further down runs compute modules.
        ImageProgram p{setup, HwStage::Fragment, SwStage::Fragment};
        const IR::Value offset =
            setup.type != ImageType::Cube ? Offset(*p.block, setup.type) : IR::Value{};
        p.Store(Op(*p.block, Opcode::ImageSampleImplicitLod,
                   {Imm(0U), FloatCoords(*p.block, setup.type), Imm(0.5f), offset}));
        if (setup.type != ImageType::Color3D) {
            p.Store(Op(
                *p.block, Opcode::ImageSampleDrefImplicitLod,
                {Imm(0U), FloatCoords(*p.block, setup.type), Imm(0.5f), IR::Value{}, IR::Value{}}));
        }
        // The level query sits outside the compare branch, so 3D views get it too. Its result goes
        // through the same four-float store as a texel.
        const IR::Value lod =
            Op(*p.block, Opcode::ImageQueryLod, {Imm(0U), FloatCoords(*p.block, setup.type)});
        p.Store(lod);
        EXPECT_EQ(Check(p.Emit()), "");
    }
}

// Texel reads and writes of storage images, fetches of sampled ones (multisampled ones by sample
// index) and size queries of both.
TEST(ImageEmitters, ReadsWritesAndQueriesValidateOnEveryView) {
    // The third field splits the list: storage views first, then sampled ones. Multisampled and
    // cube views appear only as sampled, and one storage view has unsigned texels so that reads
    // and writes of integer images are covered.
    const ImageSetup views[] = {
        {ImageType::Color1D, false, true},
        {ImageType::Color1DArray, true, true},
        {ImageType::Color2D, false, true},
        {ImageType::Color2DArray, true, true},
        {ImageType::Color3D, false, true},
        {ImageType::Color2D, false, true, AmdGpu::NumberFormat::Uint},
        {ImageType::Color2D, false, false},
        {ImageType::Color2DMsaa, false, false},
        {ImageType::Cube, false, false},
        {ImageType::Color3D, false, false},
    };
    for (const ImageSetup& setup : views) {
        SCOPED_TRACE(ViewName(setup) + (setup.is_written ? " storage" : " sampled"));
        ImageProgram p{setup};
        // Set by hand before emission because this program contains a size query.
        p.test.info->has_image_query = true;
        const bool msaa = setup.type == ImageType::Color2DMsaa;
        // Only single-sampled, sampled views name a level. SPIR-V does not accept a level operand
        // on a multisampled image, and storage reads here address the view's one level.
        const IR::Value lod = setup.is_written || msaa ? IR::Value{} : Imm(0U);
        const IR::Value texel =
            Op(*p.block, Opcode::ImageRead,
               {Imm(0U), IntCoords(*p.block, setup.type), lod, msaa ? Imm(5U) : IR::Value{}});
        p.Store(texel);
        // Writes back the value that was just read, so the texel operand has the right component
        // type for both the float and the unsigned views.
        if (setup.is_written) {
            Op(*p.block, Opcode::ImageWrite,
               {Imm(0U), IntCoords(*p.block, setup.type), IR::Value{}, IR::Value{}, texel});
        }
        // The last operand is false only for the multisampled view, which has no mip chain.
        const IR::Value size =
            Op(*p.block, Opcode::ImageQueryDimensions, {Imm(0U), Imm(0U), IR::Value{!msaa}});
        // Placed at 4, after the four components that Store put at 0, so the two results do not
        // overwrite each other.
        Op(*p.block, Opcode::StoreBufferU32x4, {Imm(OUTPUT), Imm(4U), size});
        Profile profile = ProbeDevice::Get().DeviceProfile();
        EXPECT_EQ(Check(p.Emit(profile)), "");
    }
}

// The formats of the storage images a module declares (OpTypeImage with Sampled 2).
std::vector<u32> StorageImageFormats(const std::vector<u32>& words) {
    constexpr u32 OpTypeImage = 25;
    std::vector<u32> formats;
    for (size_t at = 5; at < words.size();) {
        // The high half of an instruction's first word is its length in words and the low half its
        // opcode: 0x00090019 is a nine-word instruction with opcode 25, an OpTypeImage.
        const u32 count = words[at] >> 16;
        // A length of zero would leave the position unchanged and loop forever on a malformed
        // module.
        if (count == 0) {
            break;
        }
        if ((words[at] & 0xFFFF) == OpTypeImage && words[at + 7] == 2) {
            formats.push_back(words[at + 8]);
        }
        at += count;
    }
    return formats;
}

// On a device that cannot write storage images without a format, the declaration names the
// host format of the pair; a pair without one leaves it open instead of ending the process.
TEST(ImageEmitters, StorageImagesDeclareTheFormatOfTheirPair) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    // These are the numeric values of the SPIR-V image format enumeration, compared directly with
    // the word in the module.
    constexpr u32 R11fG11fB10f = 8, Rgba8 = 4, Unknown = 0;
    // Both component orders of the 11-bit float format map to the same host format. The last two
    // pairs reuse a data format from above with another number format, which shows that the lookup
    // depends on the pair and not on the data format alone.
    const struct {
        DataFormat data;
        NumberFormat num;
        u32 format;
    } cases[] = {
        {DataFormat::Format11_11_10, NumberFormat::Float, R11fG11fB10f},
        {DataFormat::Format10_11_11, NumberFormat::Float, R11fG11fB10f},
        {DataFormat::Format8_8_8_8, NumberFormat::Unorm, Rgba8},
        {DataFormat::Format11_11_10, NumberFormat::Unorm, Unknown},
        {DataFormat::Format8_8_8_8, NumberFormat::Srgb, Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<u32>(c.data) << "/" << static_cast<u32>(c.num));
        ImageProgram p{{ImageType::Color2D, false, true, c.num, c.data}};
        const IR::Value texel = Op(*p.block, Opcode::CompositeConstructF32x4,
                                   {Imm(0.5f), Imm(0.25f), Imm(1.0f), Imm(1.0f)});
        Op(*p.block, Opcode::ImageWrite,
           {Imm(0U), IntCoords(*p.block, ImageType::Color2D), IR::Value{}, IR::Value{}, texel});
        // The device facts kept beside the profile, cleared for this emission and put back
        // (after the probe device, which sets them when it is first made).
        const Profile profile = ProbeDevice::Get().DeviceProfile();
        // These flags are globals shared with every other test in the process. Nothing between
        // clearing and restoring them may leave the loop body, or later emissions would run with
        // the wrong device facts.
        const bool read = image_read_without_format, write = image_write_without_format;
        image_read_without_format = image_write_without_format = false;
        const std::vector<u32> words = p.Emit(profile);
        image_read_without_format = read;
        image_write_without_format = write;
        // Comparing whole vectors also checks that the module declares exactly one storage image
        // type.
        EXPECT_EQ(StorageImageFormats(words), std::vector<u32>{c.format});
        // Writing an image of unknown format needs a separate SPIR-V capability, tied to the
        // feature this test turns off, so only modules with a named format are put through the
        // validator.
        if (c.format != Unknown) {
            EXPECT_EQ(Check(words), "");
        }
    }
}

// Every image atomic on the views it applies to; one-dimensional views address texel (x, 0).
TEST(ImageEmitters, AtomicsValidateOnEveryView) {
    const ImageType types[] = {ImageType::Color1D, ImageType::Color1DArray, ImageType::Color2D,
                               ImageType::Color2DArray, ImageType::Color3D};
    const Opcode ops[] = {
        Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicSMin32, Opcode::ImageAtomicUMin32,
        Opcode::ImageAtomicSMax32, Opcode::ImageAtomicUMax32, Opcode::ImageAtomicAnd32,
        Opcode::ImageAtomicOr32,   Opcode::ImageAtomicXor32,  Opcode::ImageAtomicExchange32};
    for (const ImageType type : types) {
        SCOPED_TRACE(static_cast<u32>(type));
        const bool is_array = type == ImageType::Color1DArray || type == ImageType::Color2DArray;
        {
            ImageProgram p{{type, is_array, true, AmdGpu::NumberFormat::Uint,
                            AmdGpu::DataFormat::Format32, true}};
            const IR::Value coords = IntCoords(*p.block, type);
            // Each atomic's result is added to a running sum and stored once at the end, so every
            // one of them has a use in the module.
            IR::Value sum = Imm(0U);
            for (const Opcode op : ops) {
                sum = Op(*p.block, Opcode::IAdd32,
                         {sum, Op(*p.block, op, {Imm(0U), coords, Imm(3U)})});
            }
            sum = Op(*p.block, Opcode::IAdd32,
                     {sum, Op(*p.block, Opcode::ImageAtomicCmpSwap32,
                              {Imm(0U), coords, Imm(3U), Imm(4U)})});
            Op(*p.block, Opcode::StoreBufferU32, {Imm(OUTPUT), Imm(0U), sum});
            EXPECT_EQ(Check(p.Emit(ProbeDevice::Get().DeviceProfile())), "");
        }
        // The same profile with native float min/max switched off, so the integer path is covered
        // even on a device that has the native one. On a device without it, both passes of the
        // loop take the integer path.
        Profile emulated = ProbeDevice::Get().DeviceProfile();
        emulated.supports_image_fp32_atomic_min_max = false;
        for (const Profile& profile : {ProbeDevice::Get().DeviceProfile(), emulated}) {
            const bool native = profile.supports_image_fp32_atomic_min_max;
            // The integer path takes a texel pointer to u32, which Vulkan allows only on an image
            // declared with unsigned texels; the native path works on float texels.
            ImageProgram p{{type, is_array, true,
                            native ? AmdGpu::NumberFormat::Float : AmdGpu::NumberFormat::Uint,
                            AmdGpu::DataFormat::Format32, true}};
            p.test.info->uses_image_atomic_float_min_max = true;
            const IR::Value coords = IntCoords(*p.block, type);
            const IR::Value low =
                Op(*p.block, Opcode::ImageAtomicFMin32, {Imm(0U), coords, Imm(-1.5f)});
            const IR::Value high =
                Op(*p.block, Opcode::ImageAtomicFMax32, {Imm(0U), coords, Imm(2.5f)});
            Op(*p.block, Opcode::StoreBufferF32,
               {Imm(OUTPUT), Imm(0U), Op(*p.block, Opcode::FPAdd32, {low, high})});
            EXPECT_EQ(Check(p.Emit(profile)), "") << (native ? "native" : "integer");
        }
    }
}

// A read of a multisampled image wraps the sample index at the image's sample count.
TEST(ImageEmitters, MultisampledReadWrapsTheSampleIndex) {
    // Sample 5 is past the end of a 4-sample image, where wrapping gives 5 mod 4 = 1. The count is
    // not known at emission, so the module has to query it: the test expects one sample query and
    // one unsigned modulo.
    ImageProgram p{{ImageType::Color2DMsaa, false, false}};
    p.Store(Op(*p.block, Opcode::ImageRead,
               {Imm(0U), IntCoords(*p.block, ImageType::Color2DMsaa), IR::Value{}, Imm(5U)}));
    const std::vector<u32> words = p.Emit();
    const ModuleView view{words};
    EXPECT_EQ(view.Count(spv::Op::OpImageQuerySamples), 1U);
    EXPECT_EQ(view.Count(spv::Op::OpUMod), 1U);
}

// A depth compare takes no run-time offset: it is dropped, not emitted as an invalid operand.
TEST(ImageEmitters, RuntimeOffsetOnlyReachesGathers) {
    // The same run-time offset goes to a compare and to a gather in one module, so the two
    // expectations at the end differ only by the kind of instruction.
    const ImageSetup setup{ImageType::Color2D, false, false};
    ImageProgram p{setup};
    p.test.info->loads.Set(IR::Attribute::LocalInvocationId, 0);
    const IR::Value lane = Op(*p.block, Opcode::GetAttributeU32,
                              {IR::Value{IR::Attribute::LocalInvocationId}, Imm(0U)});
    const IR::Value offset = Op(*p.block, Opcode::CompositeConstructU32x2, {lane, Imm(0U)});
    p.Store(Op(*p.block, Opcode::ImageSampleDrefExplicitLod,
               {Imm(0U), FloatCoords(*p.block, setup.type), Imm(0.5f), Imm(0.0f), offset}));
    p.Store(
        Op(*p.block, Opcode::ImageGather, {Imm(0U), FloatCoords(*p.block, setup.type), offset}));
    const std::vector<u32> words = p.Emit();
    EXPECT_EQ(Check(words), "");
    const ModuleView view{words};
    // Looks at the first instruction of the given opcode and tests only the Offset bit, so the
    // level bit of an explicit-level compare does not count. An instruction without a mask word,
    // or no instruction at all, gives false.
    const auto has_offset_mask = [&](spv::Op op, u32 mask_word) {
        const auto insts = view.Of(op);
        return !insts.empty() && insts[0].operands.size() > mask_word &&
               (insts[0].operands[mask_word] & static_cast<u32>(spv::ImageOperandsMask::Offset)) !=
                   0;
    };
    // Result type, result, sampled image, coordinates, dref, then the operand mask.
    EXPECT_FALSE(has_offset_mask(spv::Op::OpImageSampleDrefExplicitLod, 5));
    // Result type, result, sampled image, coordinates, component, then the operand mask.
    EXPECT_TRUE(has_offset_mask(spv::Op::OpImageGather, 5));
}

// The guest's cube helpers against the reference: the face of the major axis (ties to z, then
// y), the face coordinates and twice the major axis.
TEST(ImageEmitters, CubeHelpersMatchTheReference) {
    // Covers both signs of each major axis plus two ties. Worked through for (0.5, -2, 1): y is
    // major and negative, so the face is 3, the coordinates are s = 0.5 and t = -1, and twice the
    // major axis is -4.
    const f32 vectors[][3] = {{0.5f, -2.0f, 1.0f}, {3.0f, 1.0f, -1.0f},   {-3.0f, 1.0f, 2.0f},
                              {0.1f, 0.2f, -0.9f}, {1.0f, 1.0f, 1.0f},    {-1.0f, 1.0f, 0.5f},
                              {0.0f, 5.0f, 0.0f},  {-0.5f, -0.25f, 0.75f}};
    std::vector<Args> cases;
    for (const auto& v : vectors) {
        cases.push_back({F(v[0]), F(v[1]), F(v[2])});
    }
    enum class Axis { X, Y, Z };
    // The >= comparisons settle ties: (1, 1, 1) goes to z, and (-1, 1, 0.5) goes to y because |y|
    // equals |x| and z is smaller. Strict comparisons would pick another face for these vectors.
    const auto major = [](f32 x, f32 y, f32 z) {
        if (std::fabs(z) >= std::fabs(y) && std::fabs(z) >= std::fabs(x)) {
            return Axis::Z;
        }
        return std::fabs(y) >= std::fabs(x) ? Axis::Y : Axis::X;
    };
    // Test arguments are raw 32-bit words; this turns them back into floats for the reference
    // formulas.
    const auto args = [](const Args& a) {
        return std::array<f32, 3>{AsF32(a[0]), AsF32(a[1]), AsF32(a[2])};
    };
    // Faces are numbered in pairs per axis, x 0 and 1, y 2 and 3, z 4 and 5, with the odd number
    // for the negative side. The index is returned as a float.
    ExpectOpcode(Opcode::CubeFaceIndex, cases, [&](const Args& a) {
        const auto [x, y, z] = args(a);
        switch (major(x, y, z)) {
        case Axis::X:
            return F(x < 0 ? 1.0f : 0.0f);
        case Axis::Y:
            return F(y < 0 ? 3.0f : 2.0f);
        default:
            return F(z < 0 ? 5.0f : 4.0f);
        }
    });
    // The sign flips with the side of the cube on the x and z faces but not on y. For (-3, 1, 2)
    // the face is 1 and s is z = 2; on the positive x face it would be -2.
    ExpectOpcode(Opcode::CubeFaceCoordS, cases, [&](const Args& a) {
        const auto [x, y, z] = args(a);
        switch (major(x, y, z)) {
        case Axis::X:
            return F(x < 0 ? z : -z);
        case Axis::Y:
            return F(x);
        default:
            return F(z < 0 ? -x : x);
        }
    });
    // t is -y on the x and z faces. Only the y faces, where y is the major axis, take it from z,
    // negated on the negative side.
    ExpectOpcode(Opcode::CubeFaceCoordT, cases, [&](const Args& a) {
        const auto [x, y, z] = args(a);
        return F(major(x, y, z) == Axis::Y ? (y < 0 ? -z : z) : -y);
    });
    // The result keeps the sign of the major component: (0.1, 0.2, -0.9) gives -1.8, not 1.8.
    ExpectOpcode(Opcode::CubeFaceMajorAxis, cases, [&](const Args& a) {
        const auto [x, y, z] = args(a);
        switch (major(x, y, z)) {
        case Axis::X:
            return F(2.0f * x);
        case Axis::Y:
            return F(2.0f * y);
        default:
            return F(2.0f * z);
        }
    });
}

// ---- On the device ----------------------------------------------------------------------------

// Texel (x, y, layer) of the float test images holds (x, y, layer, 100 + x + 10y + 1000 layer).
ProbeImage FloatImage(ProbeImage::Kind kind, u32 width, u32 height, u32 layers) {
    ProbeImage image;
    image.kind = kind;
    image.format = VK_FORMAT_R32G32B32A32_SFLOAT;
    image.width = width;
    image.height = height;
    image.layers = layers;
    for (u32 layer = 0; layer < layers; ++layer) {
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < width; ++x) {
                for (const f32 v :
                     {f32(x), f32(y), f32(layer), 100.0f + x + 10.0f * y + 1000.0f * layer}) {
                    image.texels.push_back(std::bit_cast<u32>(v));
                }
            }
        }
    }
    return image;
}

// The expected value of one FloatImage texel. Both formulas have to change together. The fourth
// component encodes the whole position: (2, 1, layer 9) gives 100 + 2 + 10 + 9000 = 9112.
ProbeWords Texel(u32 x, u32 y, u32 layer) {
    return Floats(f32(x), f32(y), f32(layer), 100.0f + x + 10.0f * y + 1000.0f * layer);
}

// Emits, validates and runs an image program; the output buffer's first eight words come back.
std::vector<u32> RunOnDevice(ImageProgram& p, ProbeImage& image) {
    const std::vector<u32> words = p.Emit(ProbeDevice::Get().DeviceProfile());
    EXPECT_EQ(Check(words), "");
    ProbeDevice& device = ProbeDevice::Get();
    // Drops messages left by earlier work on the shared device, so that those reported after the
    // run belong to this program.
    device.TakeMessages();
    std::vector<ProbeImage> images{image};
    // The output buffer starts as eight zero words, room for two four-component results.
    const auto buffers = device.RunCompute(words, {std::vector<u32>(8)}, images);
    for (const std::string& message : device.TakeMessages()) {
        ADD_FAILURE() << "validation layer: " << message;
    }
    image = images[0];
    return buffers[OUTPUT];
}

// Reads four words from the given position; the vector must hold at least at + 4 of them.
ProbeWords First(const std::vector<u32>& words, size_t at = 0) {
    return {words[at], words[at + 1], words[at + 2], words[at + 3]};
}

// Builds a coordinate from one to three values. A single value stays a scalar, as one-dimensional
// views expect, and everything other than one or two is treated as three. The operand count is
// known only at run time, so the instruction is created from a span, at the end of the block.
IR::Value Coords(IR::Block& block, std::initializer_list<f32> values) {
    std::vector<IR::Value> parts;
    for (const f32 v : values) {
        parts.push_back(Imm(v));
    }
    if (parts.size() == 1) {
        return parts[0];
    }
    const Opcode op =
        parts.size() == 2 ? Opcode::CompositeConstructF32x2 : Opcode::CompositeConstructF32x3;
    return IR::Value{&*block.PrependNewInst(block.end(), op, std::span<const IR::Value>(parts))};
}

// Nearest sampling at texel centres reads exact texels; offsets move by whole texels; a cube
// coordinate (s + 1, t + 1, 8 slice + face) reads layer 6 slice + face.
TEST(ImageEmittersOnDevice, ExplicitLevelSamplingReadsTheAddressedTexel) {
    // The coords member refers to an array that lives as long as the cases table, because the
    // table is initialised directly from braces. A Case copied somewhere that outlives the table
    // would hold a dangling list.
    struct Case {
        const char* name;
        ImageSetup setup;
        u32 width, height, layers;
        std::initializer_list<f32> coords;
        bool offset;
        ProbeWords want;
    };
    // On a 4-wide image 2.5 / 4 is the centre of texel 2, and offset (1, -1) moves (2, 1) to (3,
    // 0). The cube case has s = 0.5 and t = 0.25, which land in texel (2, 1), and third component
    // 11 = 8 * 1 + 3, slice 1 and face 3, so layer 6 + 3 = 9 of the 12.
    const Case cases[] = {
        {"2D",
         {ImageType::Color2D, false, false},
         4,
         4,
         1,
         {2.5f / 4, 1.5f / 4},
         false,
         Texel(2, 1, 0)},
        {"2D offset",
         {ImageType::Color2D, false, false},
         4,
         4,
         1,
         {2.5f / 4, 1.5f / 4},
         true,
         Texel(3, 0, 0)},
        {"1D", {ImageType::Color1D, false, false}, 4, 1, 1, {1.5f / 4}, false, Texel(1, 0, 0)},
        {"1D offset",
         {ImageType::Color1D, false, false},
         4,
         1,
         1,
         {1.5f / 4},
         true,
         Texel(2, 0, 0)},
        {"1D array",
         {ImageType::Color1DArray, true, false},
         4,
         1,
         3,
         {3.5f / 4, 2.0f},
         false,
         Texel(3, 0, 2)},
        {"2D array",
         {ImageType::Color2DArray, true, false},
         4,
         4,
         3,
         {0.5f / 4, 3.5f / 4, 1.0f},
         false,
         Texel(0, 3, 1)},
        {"cube",
         {ImageType::Cube, false, false},
         4,
         4,
         12,
         {1.5f, 1.25f, 11.0f},
         false,
         Texel(2, 1, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageProgram p{c.setup};
        // Offset (1, -1), or 1 for a one-dimensional image.
        IR::Value offset;
        if (c.offset) {
            offset = c.setup.type == ImageType::Color1D
                         ? Imm(1U)
                         : Op(*p.block, Opcode::CompositeConstructU32x2,
                              {Imm(1U), Imm(static_cast<u32>(-1))});
        }
        p.Store(Op(*p.block, Opcode::ImageSampleExplicitLod,
                   {Imm(0U), Coords(*p.block, c.coords), Imm(0.0f), offset}));
        ProbeImage image = FloatImage(ProbeImage::Kind::Sampled, c.width, c.height, c.layers);
        EXPECT_EQ(First(RunOnDevice(p, image)), c.want);
    }
}

// A gather returns one component of the 2x2 footprint, counter-clockwise from the lower left.
TEST(ImageEmittersOnDevice, GatherReturnsTheChosenComponentOfTheFootprint) {
    ImageProgram p{{ImageType::Color2D, false, false}};
    IR::TextureInstInfo info{};
    // Picks the fourth component, the one that differs for each texel, so the result shows both
    // which texels were gathered and in what order.
    info.gather_comp = 3;
    // 2 / 4 is the corner shared by texels (1, 1), (2, 1), (1, 2) and (2, 2), which makes the
    // footprint unambiguous. The expected values are 121, 122, 112 and 111.
    p.Store(Op(*p.block, Opcode::ImageGather,
               {Imm(0U), Coords(*p.block, {2.0f / 4, 2.0f / 4}), IR::Value{}}, info.raw));
    ProbeImage image = FloatImage(ProbeImage::Kind::Sampled, 4, 4, 1);
    const auto alpha = [](u32 x, u32 y) { return 100.0f + x + 10.0f * y; };
    EXPECT_EQ(First(RunOnDevice(p, image)),
              Floats(alpha(1, 2), alpha(2, 2), alpha(2, 1), alpha(1, 1)));
}

TEST(ImageEmittersOnDevice, FetchesReadsAndWritesAddressWholeTexels) {
    {
        SCOPED_TRACE("fetch");
        ImageProgram p{{ImageType::Color2D, false, false}};
        p.Store(Op(*p.block, Opcode::ImageRead,
                   {Imm(0U), IntCoords(*p.block, ImageType::Color2D), Imm(0U), IR::Value{}}));
        ProbeImage image = FloatImage(ProbeImage::Kind::Sampled, 4, 4, 1);
        EXPECT_EQ(First(RunOnDevice(p, image)), Texel(1, 2, 0));
    }
    for (const ImageType type : {ImageType::Color2D, ImageType::Color1D, ImageType::Color2DArray}) {
        SCOPED_TRACE(static_cast<u32>(type));
        const bool is_array = type == ImageType::Color2DArray;
        ImageProgram p{{type, is_array, true}};
        p.test.info->has_storage_images = true;
        // Reads texel (1, 2) (layer 0 of an array) and overwrites the same texel: the write must
        // land there and nowhere else.
        const IR::Value coords = IntCoords(*p.block, type);
        const IR::Value texel =
            Op(*p.block, Opcode::ImageRead, {Imm(0U), coords, IR::Value{}, IR::Value{}});
        p.Store(texel);
        const IR::Value written = Op(*p.block, Opcode::CompositeConstructF32x4,
                                     {Imm(-1.0f), Imm(-2.0f), Imm(-3.0f), Imm(-4.0f)});
        Op(*p.block, Opcode::ImageWrite, {Imm(0U), coords, IR::Value{}, IR::Value{}, written});
        // A 1D image has a single row. The array gets a second layer that the program never
        // addresses, so a write to the wrong layer shows up in the final comparison.
        const u32 height = type == ImageType::Color1D ? 1 : 4;
        ProbeImage image = FloatImage(ProbeImage::Kind::Storage, 4, height, is_array ? 2 : 1);
        // Copied before the run because RunOnDevice replaces the contents of image.
        ProbeImage want = image;
        const u32 y = type == ImageType::Color1D ? 0 : 2;
        // Word index of the addressed texel in layer 0: (2 * 4 + 1) * 4 = 36 for the
        // two-dimensional views and (0 * 4 + 1) * 4 = 4 for the 1D one.
        const u32 at = (y * 4 + 1) * 4;
        for (u32 i = 0; i < 4; ++i) {
            // Gives -1, -2, -3 and -4 for i from 0 to 3, the same vector the shader writes.
            want.texels[at + i] = std::bit_cast<u32>(-1.0f - f32(i));
        }
        // The read comes before the write in the program, so the buffer holds the original texel.
        // This line also performs the run, so the comparison of the image contents has to follow
        // it.
        EXPECT_EQ(First(RunOnDevice(p, image)), Texel(1, y, 0));
        EXPECT_EQ(image.texels, want.texels);
    }
}

// Sizes and level counts: one-dimensional images report a zero height, arrays their layers.
TEST(ImageEmittersOnDevice, DimensionQueriesMatchTheBoundImage) {
    struct Case {
        const char* name;
        ImageSetup setup;
        u32 width, height, layers;
        // The last word is the level count. Layers follow the last size component: third for a 2D
        // array, second for a 1D array, so an 8-wide 1D array of 3 layers gives {8, 3, 0, 1}.
        std::array<u32, 4> want;
    };
    const Case cases[] = {
        {"2D", {ImageType::Color2D, false, false}, 4, 2, 1, {4, 2, 0, 1}},
        {"1D", {ImageType::Color1D, false, false}, 8, 1, 1, {8, 0, 0, 1}},
        {"2D array", {ImageType::Color2DArray, true, false}, 4, 2, 3, {4, 2, 3, 1}},
        {"1D array", {ImageType::Color1DArray, true, false}, 8, 1, 3, {8, 3, 0, 1}},
        {"storage 2D", {ImageType::Color2D, false, true}, 4, 2, 1, {4, 2, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageProgram p{c.setup};
        p.test.info->has_image_query = true;
        const IR::Value size =
            Op(*p.block, Opcode::ImageQueryDimensions, {Imm(0U), Imm(0U), IR::Value{true}});
        Op(*p.block, Opcode::StoreBufferU32x4, {Imm(OUTPUT), Imm(0U), size});
        // The kind of the bound image has to agree with how the program declared it, written or
        // sampled.
        ProbeImage image =
            FloatImage(c.setup.is_written ? ProbeImage::Kind::Storage : ProbeImage::Kind::Sampled,
                       c.width, c.height, c.layers);
        const auto out = RunOnDevice(p, image);
        // The extra parentheses keep the commas inside the braces from being read as macro
        // arguments.
        EXPECT_EQ((std::array<u32, 4>{out[0], out[1], out[2], out[3]}), c.want);
    }
}

// An atomic on a one-dimensional array view at (5, 2) acts on texel (5, 0) of layer 2.
TEST(ImageEmittersOnDevice, AtomicsActOnTheAddressedTexel) {
    for (const ImageType type : {ImageType::Color2D, ImageType::Color1DArray}) {
        SCOPED_TRACE(static_cast<u32>(type));
        const bool is_array = type == ImageType::Color1DArray;
        ImageProgram p{
            {type, is_array, true, AmdGpu::NumberFormat::Uint, AmdGpu::DataFormat::Format32, true}};
        const IR::Value coords = Op(*p.block, Opcode::CompositeConstructU32x2, {Imm(5U), Imm(2U)});
        // Returns the value before the addition, 21, and leaves 1021 in the texel.
        const IR::Value old =
            Op(*p.block, Opcode::ImageAtomicIAdd32, {Imm(0U), coords, Imm(1000U)});
        // Texel (5, 2) of an 8-wide image and texel 5 of layer 2 are both word 21.
        const u32 at = 2 * 8 + 5;
        // Takes the new value 7 first and the comparand second. The comparand is 1021, what the
        // addition left behind, so the swap succeeds only if both atomics hit the same texel in
        // this order. It returns 1021.
        const IR::Value swapped =
            Op(*p.block, Opcode::ImageAtomicCmpSwap32, {Imm(0U), coords, Imm(7U), Imm(1000U + at)});
        Op(*p.block, Opcode::StoreBufferU32x2,
           {Imm(OUTPUT), Imm(0U), Op(*p.block, Opcode::CompositeConstructU32x2, {old, swapped})});
        ProbeImage image;
        image.kind = ProbeImage::Kind::Storage;
        image.format = VK_FORMAT_R32_UINT;
        // R32 texels are one word each, unlike the four-word float images, so texel and word
        // indices are the same here.
        image.words_per_texel = 1;
        image.width = 8;
        image.height = is_array ? 1 : 4;
        image.layers = is_array ? 3 : 1;
        // Each texel holds its own index, so the value the addition returns names the texel it
        // acted on: 32 texels for the 2D image, 24 for the three-layer array.
        for (u32 i = 0; i < image.width * image.height * image.layers; ++i) {
            image.texels.push_back(i);
        }
        // Taken before the run; only the addressed word may differ afterwards, so a stray write to
        // another row or layer fails the comparison.
        std::vector<u32> want = image.texels;
        want[at] = 7;
        const auto out = RunOnDevice(p, image);
        EXPECT_EQ(out[0], at);
        EXPECT_EQ(out[1], at + 1000);
        EXPECT_EQ(image.texels, want);
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

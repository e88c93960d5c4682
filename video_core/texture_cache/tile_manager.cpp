/*
 * Converts image data between tiled guest layout and linear element order by recording compute
 * dispatches on the scheduler's command recorder. The public conversions all funnel into one
 * routine, which turns each mip level into push constants and group counts, fetches a cached
 * pipeline, and brackets the dispatches with memory barriers. Reading an image back first copies
 * it to linear staging memory and then tiles that into the destination. The descriptor and
 * pipeline layouts built at construction are shared by every pipeline, and one flag in the
 * pipeline key selects the direction.
 */
#include "video_core/texture_cache/tile_manager.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <boost/container/static_vector.hpp>
#include <boost/container_hash/hash.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/image.h"

#include "tiling_macro_128_comp.h"
#include "tiling_macro_16_comp.h"
#include "tiling_macro_32_comp.h"
#include "tiling_macro_64_comp.h"
#include "tiling_macro_8_comp.h"
#include "tiling_macro_96_comp.h"
#include "tiling_micro_128_comp.h"
#include "tiling_micro_16_comp.h"
#include "tiling_micro_32_comp.h"
#include "tiling_micro_64_comp.h"
#include "tiling_micro_8_comp.h"
#include "tiling_micro_96_comp.h"

namespace VideoCore {

namespace {

// An invocation moves one micro-tile row of eight elements in each slice of its slab; a
// workgroup of 8 × 8 invocations covers 64 × 8 elements of one slab.
constexpr u32 GROUP_WIDTH = 64;
constexpr u32 GROUP_HEIGHT = 8;

// Slices an invocation moves: those of a micro tile, at most four (an eight-slice tile takes two
// invocations).
u32 SlabDepth(AmdGpu::TileMode mode) {
    return std::min(AmdGpu::GetMicroTileThickness(AmdGpu::GetArrayMode(mode)), 4u);
}

// What one dispatch of the pass needs besides the specialisation; the shader reads the same
// layout from its push constants.
struct LevelConstants {
    // Pitch and height are in elements, so block-compressed levels arrive here already divided by
    // four.
    u32 pitch;
    u32 height;
    u32 offset;
    // Index of the level's first element in the linear buffer, counted in elements and not bytes.
    u32 linear_base;
    // Elements to move for this level, cut short where the level would run past guest_size.
    u32 count;
    u32 micro_tiled;
    u32 bank_swizzle;
    // First slice of the current dispatch, and the one field that changes between dispatches of
    // the same level.
    u32 slice_base;
};

struct TilingModule {
    u32 bits;
    std::span<const u32> micro;
    std::span<const u32> macro;
};

// Looked up by exact element width, so a new width needs a row here with both a micro and a macro
// shader.
const TilingModule TILING_MODULES[] = {
    {8, TILING_MICRO_8_COMP, TILING_MACRO_8_COMP},
    {16, TILING_MICRO_16_COMP, TILING_MACRO_16_COMP},
    {32, TILING_MICRO_32_COMP, TILING_MACRO_32_COMP},
    {64, TILING_MICRO_64_COMP, TILING_MACRO_64_COMP},
    {96, TILING_MICRO_96_COMP, TILING_MACRO_96_COMP},
    {128, TILING_MICRO_128_COMP, TILING_MACRO_128_COMP},
};

// Pitch and height of a level in elements: blocks of four by four texels for compressed formats.
ImageInfo::MipInfo ElementLayout(const ImageInfo& info, u32 level) {
    // Works on a copy, so the stored layout keeps its texel units; size and offset pass through
    // unchanged. A compressed pitch of 10 texels becomes (10 + 3) / 4 = 3 blocks, and the lower
    // bound of 1 matters for a stored value of 0.
    ImageInfo::MipInfo mip = info.mips_layout[level];
    if (info.props.is_block) {
        mip.pitch = std::max((mip.pitch + 3) / 4, 1u);
        mip.height = std::max((mip.height + 3) / 4, 1u);
    }
    return mip;
}

// Orders the tiling pass after earlier transfer and compute work on its buffers.
constexpr vk::MemoryBarrier2 BEFORE_TILING{
    vk::PipelineStageFlagBits2::eAllTransfer | vk::PipelineStageFlagBits2::eComputeShader,
    vk::AccessFlagBits2::eTransferWrite | vk::AccessFlagBits2::eShaderWrite,
    vk::PipelineStageFlagBits2::eComputeShader,
    vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite};
// Makes the pass's writes visible to the copies and shaders that consume them.
constexpr vk::MemoryBarrier2 AFTER_TILING{
    vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
    vk::PipelineStageFlagBits2::eAllTransfer | vk::PipelineStageFlagBits2::eAllGraphics |
        vk::PipelineStageFlagBits2::eComputeShader,
    vk::AccessFlagBits2::eTransferRead | vk::AccessFlagBits2::eTransferWrite |
        vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite};

} // namespace

// Mixes the same four fields that the defaulted equality compares, so equal keys hash alike. A
// field added to the key belongs here too, or keys differing in it alone will share a bucket.
std::size_t TileManager::TilingKeyHash::operator()(const TilingKey& key) const {
    std::size_t seed = 0;
    boost::hash_combine(seed, static_cast<u32>(key.tile_mode));
    boost::hash_combine(seed, key.num_bits);
    boost::hash_combine(seed, key.num_samples);
    boost::hash_combine(seed, key.is_tiler);
    return seed;
}

TileManager::TileManager(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      staging{runtime_.GetStagingPool()} {
    const vk::Device device = instance.GetDevice();
    // Binding 0 is the tiled buffer and binding 1 the linear one, whichever of them is being
    // written.
    const std::array<vk::DescriptorSetLayoutBinding, 2> bindings{{
        {0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
        {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
    }};
    // With push descriptors the buffers are written straight into the command stream, so no
    // descriptor pool or set has to be kept alive per dispatch.
    auto [set_result, set_layout] = device.createDescriptorSetLayoutUnique(
        {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, bindings});
    ASSERT_MSG(set_result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
               vk::to_string(set_result));
    desc_layout = std::move(set_layout);
    const vk::DescriptorSetLayout layouts[] = {*desc_layout};
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eCompute, 0,
                                           sizeof(LevelConstants)};
    auto [pl_result, layout] = device.createPipelineLayoutUnique({{}, layouts, push_range});
    ASSERT_MSG(pl_result == vk::Result::eSuccess, "Failed to create pipeline layout: {}",
               vk::to_string(pl_result));
    pl_layout = std::move(layout);
    // The real device limits replace the defaults of 65535; x and y are asserted against, while z
    // decides how many dispatches a level is split into.
    const auto limits = instance.GetPhysicalDevice().getProperties().limits;
    max_groups = {limits.maxComputeWorkGroupCount[0], limits.maxComputeWorkGroupCount[1],
                  limits.maxComputeWorkGroupCount[2]};
}

// Pipelines go before the layouts they were created with. Nothing here waits for the GPU, so
// submitted work using these pipelines must have finished by now.
TileManager::~TileManager() {
    tiling_pipelines.clear();
    pl_layout.reset();
    desc_layout.reset();
}

// Returns a cached pipeline or builds one on first use. Everything specialised below derives from
// the four key fields; a constant taken from any other image property would have to join the key,
// or images would share a wrong pipeline. Per-image values such as the bank swizzle travel as push
// constants instead.
vk::Pipeline TileManager::GetTilingPipeline(const ImageInfo& info, bool is_tiler) {
    const TilingKey key{info.tile_mode, info.num_bits, info.num_samples, is_tiler};
    if (const auto it = tiling_pipelines.find(key); it != tiling_pipelines.end()) {
        return *it->second;
    }
    const auto module_it = std::ranges::find(TILING_MODULES, info.num_bits, &TilingModule::bits);
    if (module_it == std::end(TILING_MODULES)) {
        UNREACHABLE_MSG("Unsupported tiling pixel width {}", info.num_bits);
    }
    const AmdGpu::ArrayMode array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    const AmdGpu::MicroTileMode micro_mode = AmdGpu::GetMicroTileMode(info.tile_mode);
    const bool macro = AmdGpu::IsMacroTiled(array_mode);

    // The first four constants apply to both shader kinds; the other eight stay zero and are not
    // passed on for micro tiling.
    std::array<u32, 12> constants{info.num_samples, static_cast<u32>(micro_mode),
                                  AmdGpu::GetMicroTileThickness(array_mode), is_tiler ? 1u : 0u};
    u32 num_constants = 4;
    if (macro) {
        const auto macro_mode =
            AmdGpu::CalculateMacrotileMode(info.tile_mode, info.num_bits, info.num_samples);
        const u32 banks = AmdGpu::GetNumBanks(macro_mode);
        constants[4] = static_cast<u32>(array_mode);
        constants[5] = static_cast<u32>(AmdGpu::GetPipeConfig(info.tile_mode));
        constants[6] = AmdGpu::GetBankWidth(macro_mode);
        constants[7] = AmdGpu::GetBankHeight(macro_mode);
        constants[8] = banks;
        // Base-two logarithm of the bank count, given a power of two: 8 banks yield 3.
        constants[9] = static_cast<u32>(std::countr_zero(banks));
        constants[10] =
            AmdGpu::CalculateTileSplit(info.tile_mode, array_mode, micro_mode, info.num_bits);
        constants[11] = AmdGpu::GetMacrotileAspect(macro_mode);
        num_constants = 12;
    }
    std::array<vk::SpecializationMapEntry, 12> entries;
    for (u32 i = 0; i < num_constants; ++i) {
        // Constant i has id i and sits at byte i * 4, so the array order above must match the ids
        // declared in the shaders.
        entries[i] = vk::SpecializationMapEntry{i, i * 4, 4};
    }
    // Holds pointers into the local arrays, which therefore have to live until the pipeline is
    // created.
    const vk::SpecializationInfo spec_info{num_constants, entries.data(), num_constants * 4,
                                           constants.data()};

    const vk::Device device = instance.GetDevice();
    const std::string name = fmt::format("{}_{} {}", AmdGpu::NameOf(info.tile_mode),
                                         info.num_bits, is_tiler ? "tiler" : "detiler");
    LOG_INFO(Render_Vulkan, "Creating tiling pipeline {}", name);
    const vk::ShaderModule module =
        Vulkan::CompileSPV(macro ? module_it->macro : module_it->micro, device);
    Vulkan::SetObjectName(device, module, std::string_view{name});

    const vk::ComputePipelineCreateInfo pipeline_ci{
        {},
        {{}, vk::ShaderStageFlagBits::eCompute, module, "main", &spec_info},
        *pl_layout,
    };
    auto [result, pipeline] = device.createComputePipelineUnique({}, pipeline_ci);
    // Vulkan lets a module go once pipeline creation returns; doing so before the assert releases
    // it on either outcome.
    device.destroyShaderModule(module);
    ASSERT_MSG(result == vk::Result::eSuccess, "Detiler pipeline creation failed {}",
               vk::to_string(result));
    // Read before the move, which leaves the unique handle empty. The cache keeps ownership, so
    // callers must not destroy the result.
    const vk::Pipeline handle = *pipeline;
    tiling_pipelines.emplace(key, std::move(pipeline));
    return handle;
}

// Records the conversion without submitting or waiting for it. The tiled and linear arguments name
// layouts, not source and destination: is_tiler decides which one is written.
void TileManager::Dispatch(const ImageInfo& info, u32 num_mips, bool is_tiler, vk::Buffer tiled,
                           u64 tiled_offset, vk::Buffer linear, u64 linear_offset) {
    // Each level is dispatched over its columns, rows and slabs of slices, rounded up to whole
    // groups (the shader skips the excess), in as many dispatches as its slabs need. Linear data
    // holds the levels one after another, and the pass covers the first guest_size bytes of it.
    const u64 elements = info.guest_size / (info.num_bits / 8);
    // Where the shader moves 2 x 2 quads of 32-bit elements (every layout but the display one,
    // single-sampled), an invocation covers two rows: the grid then needs half the rows.
    const u32 depth = SlabDepth(info.tile_mode);
    const bool quads = info.num_bits == 32 && info.num_samples == 1 &&
                       AmdGpu::GetMicroTileMode(info.tile_mode) != AmdGpu::MicroTileMode::Display;
    const u32 rows_per_invocation = quads ? 2 : 1;
    struct LevelDispatch {
        LevelConstants constants;
        u32 groups_x;
        u32 groups_y;
        // Kept in 64 bits because it may exceed the device's z limit, in which case the level is
        // split below.
        u64 slabs;
    };
    // All levels are worked out before anything is recorded, so an image with nothing to move
    // leaves the command stream untouched and creates no pipeline.
    boost::container::static_vector<LevelDispatch, ImageInfo::MAX_LEVELS> levels;
    u64 linear_base = 0;
    // Capping at MAX_LEVELS also keeps the static vector within its capacity.
    for (u32 m = 0; m < std::min<u32>(num_mips, ImageInfo::MAX_LEVELS); ++m) {
        const ImageInfo::MipInfo mip = ElementLayout(info, m);
        // With 1000 elements in total and 900 already placed, a level of 200 is cut to 100. The
        // inner minimum makes the remainder 0, instead of wrapping around, once linear_base has
        // passed the end.
        const u64 count =
            std::min<u64>(mip.size / (info.num_bits / 8), elements - std::min(elements, linear_base));
        const u64 slice_elements = u64{mip.pitch} * mip.height;
        // Skipping a zero slice size also prevents a division by zero in the slab count.
        if (count != 0 && slice_elements != 0) {
            // Guest pitches and heights are 14-bit fields, far inside these limits.
            const u32 groups_x = (mip.pitch + GROUP_WIDTH - 1) / GROUP_WIDTH;
            // A height of 100 gives 100 rows and 13 groups, or 50 rows and 7 groups when an
            // invocation covers two rows.
            const u32 rows = (mip.height + rows_per_invocation - 1) / rows_per_invocation;
            const u32 groups_y = (rows + GROUP_HEIGHT - 1) / GROUP_HEIGHT;
            ASSERT_MSG(groups_x <= max_groups[0] && groups_y <= max_groups[1],
                       "Tiling dispatch of level {} is too large", m);
            const u32 micro_tiled = (info.micro_tiled_mips >> m) & 1;
            // The slab count rounds up: a 64 x 64 slice at depth 4 makes 16384 elements per slab,
            // so 40960 elements need 3 slabs.
            levels.push_back({{mip.pitch, mip.height, mip.offset, static_cast<u32>(linear_base),
                               static_cast<u32>(count), micro_tiled, info.bank_swizzle, 0},
                              groups_x, groups_y,
                              (count + slice_elements * depth - 1) / (slice_elements * depth)});
        }
        // Advances by the level's full size even if it was cut or skipped, so later levels keep
        // their place in the linear data.
        linear_base += mip.size / (info.num_bits / 8);
    }
    if (levels.empty()) {
        return;
    }

    const vk::Pipeline pipeline = GetTilingPipeline(info, is_tiler);
    // Vulkan forbids dispatches inside a render pass, so any open one has to end before recording
    // starts.
    scheduler.EndRendering();
    const Vulkan::CommandRecorder rec = scheduler.Recorder();
    rec.pipelineBarrier2(vk::DependencyInfo{{}, BEFORE_TILING});
    rec.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    // Both ranges span guest_size bytes, and both offsets must meet the device's storage buffer
    // offset alignment.
    const vk::DescriptorBufferInfo buffers[] = {
        {tiled, tiled_offset, info.guest_size},
        {linear, linear_offset, info.guest_size},
    };
    const std::array<vk::WriteDescriptorSet, 2> writes{{
        {{}, 0, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffers[0]},
        {{}, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &buffers[1]},
    }};
    rec.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pl_layout, 0, writes);
    for (LevelDispatch& level : levels) {
        // With a z limit of 65535, 100000 slabs become dispatches of 65535 and 34465, the second
        // starting at slice 65535 * depth. No barrier separates dispatches, so none may depend on
        // another's output.
        for (u64 first = 0; first < level.slabs; first += max_groups[2]) {
            level.constants.slice_base = static_cast<u32>(first * depth);
            rec.pushConstants(*pl_layout, vk::ShaderStageFlagBits::eCompute, 0,
                              sizeof(LevelConstants), &level.constants);
            rec.dispatch(level.groups_x, level.groups_y,
                         static_cast<u32>(std::min<u64>(level.slabs - first, max_groups[2])));
        }
    }
    rec.pipelineBarrier2(vk::DependencyInfo{{}, AFTER_TILING});
}

// A linear image costs no GPU work here. Otherwise the returned range belongs to the staging pool
// and holds valid data only once the recorded commands have executed.
std::pair<Buffer*, u64> TileManager::DetileImage(Buffer* in_buffer, u64 in_offset,
                                                 const ImageInfo& info) {
    if (!info.props.is_tiled) {
        return {in_buffer, in_offset};
    }
    const auto out = staging.Request(info.guest_size, MemoryType::DeviceLocal, 256);
    Dispatch(info, info.resources.levels, false, in_buffer->Handle(), in_offset,
             out.buffer->Handle(), out.offset);
    return {out.buffer, out.offset};
}

// Unlike its siblings, this does not check is_tiled and always records the tiling pass. The output
// buffer takes the tiled slot, binding 0.
void TileManager::TileBuffer(const ImageInfo& info, u32 num_mips, Buffer* linear,
                             u64 linear_offset, Buffer* out_buffer, u64 out_offset) {
    Dispatch(info, num_mips, true, out_buffer->Handle(), out_offset, linear->Handle(),
             linear_offset);
}

// A linear image is copied directly into the output buffer; a tiled one goes through staging
// memory first and is then tiled into the output.
void TileManager::TileImage(Image& image, std::span<vk::BufferImageCopy> copies,
                            const Buffer* out_buffer, u64 out_offset) {
    const ImageInfo& info = image.info;
    const Buffer* target = out_buffer;
    u64 target_offset = out_offset;
    if (info.props.is_tiled) {
        const auto linear = staging.Request(info.guest_size, MemoryType::DeviceLocal, 256);
        target = linear.buffer;
        target_offset = linear.offset;
    }
    for (auto& copy : copies) {
        // Changes the caller's array in place, so the same copies cannot be passed again without
        // resetting their offsets.
        copy.bufferOffset += target_offset;
    }
    // The runtime moves the image to its transfer layout among any barriers it still holds for
    // it, so the copy sees the image in the layout its last queued transition left.
    runtime.DownloadImage(&image, target, copies);
    if (!info.props.is_tiled) {
        return;
    }
    // Barriers the runtime still holds must be recorded ahead of the pass, which writes to the
    // command recorder directly.
    runtime.FlushBarriers();
    // The number of copies serves as the level count, so they must cover consecutive levels
    // starting at level 0.
    Dispatch(info, static_cast<u32>(copies.size()), true, out_buffer->Handle(), out_offset,
             target->Handle(), target_offset);
}

} // namespace VideoCore

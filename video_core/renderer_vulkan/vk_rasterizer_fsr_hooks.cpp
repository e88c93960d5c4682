// The FSR 3 hooks at the game's resolve: the scene inputs are captured from the game's own passes,
// the FSR dispatch is recorded at one of them, and the game's resolve draw is replaced by a copy
// of the FSR output. Every missing or mismatched input leaves the game's rendering as it is.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/perf.h"
#include "common/perf_tuning.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_draw_state.h"
#include "video_core/renderer_vulkan/vk_fsr_hooks.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

using VideoCore::ImageFlagBits;
using VideoCore::ImageId;

// Refusals are printed for their first occurrences only.
constexpr int MaxRefusalLines = 4;
// Both counters hold refusals seen, not lines printed. `fetch_add` gives the value before the
// increment, so with a limit of 4 the calls that get 0 to 3 print and later ones stay silent.
std::atomic<int> g_input_size_lines{0};
std::atomic<int> g_target_lines{0};

// The probe's float sits at byte 48 of its buffer.
constexpr u64 PhaseOffset = 48;
// 48 bytes ahead of the float plus its own 4 make 52, the smallest buffer that holds it whole.
constexpr u64 MinPhaseBytes = 52;

bool IsFsrHash(u64 hash) {
    switch (hash) {
    case FsrPass::SceneCapture:
    case FsrPass::PhaseProbe:
    case FsrPass::Dispatch:
    case FsrPass::ResolveScene:
    case FsrPass::ResolveMotion:
    case FsrPass::Quiet:
        return true;
    default:
        return false;
    }
}

const Shader::Info* PixelStage(const GraphicsPipeline* pipeline) {
    return pipeline->GetStages()[static_cast<u32>(Shader::SwStage::Fragment)];
}

bool HasTarget(const AmdGpu::ColorBuffer& cb) {
    return cb.base_address != 0 && cb.info.format != 0 && LiverpoolToVK::IsKnownColorFormat(cb);
}

// Copies the first 32 bits of the settings out as one word, so that they can be compared in a
// single test.
u32 RawSettings(const AmdGpu::ShaderProgram& program) {
    u32 word;
    std::memcpy(&word, &program.settings, sizeof(word));
    return word;
}

// A stored id is used only while its image is the one that was captured.
bool Current(VideoCore::TextureCache& cache, ImageId id, u32 generation) {
    // An empty id fails first, so the cache is never asked for the generation of no image.
    return id && cache.ImageGeneration(id) == generation;
}

} // namespace

// Tells whether the bound pixel program is one the hooks act on. The answer is kept in a table by
// program address and settings, so the binary info is searched only when the entry does not match.
bool FsrFullPath(const AmdGpu::Regs& regs) {
    if (!kel::fsr::Enabled()) {
        return false;
    }
    const AmdGpu::ShaderProgram& ps = regs.ps_program;
    // The register counts in units of 256 bytes: 0x12345 stands for address 0x1234500.
    const u64 address = u64{ps.address} << 8;
    if (address == 0) {
        return false;
    }
    const u32 settings = RawSettings(ps);
    // The top 12 bits of the product give an index from 0 to 4095. Programs that share an index
    // replace each other, which costs another search but gives no wrong answer, since the full
    // address is compared below.
    FsrProgram& entry = g_fsr_programs[(address * 0x9E3779B97F4A7C15ull) >> 52];
    if (entry.address == address && entry.settings == settings) {
        return entry.fsr;
    }
    const std::optional<AmdGpu::BinaryInfo> info =
        AmdGpu::FindBinaryInfo(reinterpret_cast<const u32*>(address));
    // A program without binary info is stored as a plain "no", so it is not searched again while
    // its entry stands.
    entry = FsrProgram{address, settings, info && IsFsrHash(info->shader_hash)};
    return entry.fsr;
}

bool Rasterizer::Impl::FsrDrawHooks(const GraphicsPipeline* pipeline) {
    if (!kel::fsr::Enabled()) {
        return false;
    }
    FsrScene& scene = g_fsr_scene;
    if (scene.upscale_pending && FsrUpscalePass(pipeline)) {
        return true;
    }
    const Shader::Info* ps = PixelStage(pipeline);
    if (ps == nullptr) {
        return false;
    }
    const AmdGpu::ColorBuffer& cb = Regs().color_buffers[0];
    bool resolved;
    switch (ps->pgm_hash) {
    case FsrPass::PhaseProbe:
        if (!ps->buffers.empty()) {
            FsrPhaseProbe(*ps);
            // Counts probe draws since the last resolve attempt, even when the probe's value could
            // not be read. FsrResolve takes a count above 1 as several renders for one resolve.
            ++scene.frames;
        }
        return false;
    case FsrPass::Dispatch:
        FsrDispatch();
        return false;
    case FsrPass::ResolveScene:
        // The draw is replaced only if a dispatch is waiting, it writes the target the motion
        // resolve last wrote, and its single texture is the colour target that was bound at the
        // dispatch. Any other draw leaves with the frame count and statistics untouched.
        if (!scene.dispatched || scene.scene_address == 0 || !HasTarget(cb) ||
            cb.Address() != scene.output_address || ps->images.size() != 1 ||
            ps->images[0].GetSharp(*ps).Address() != scene.scene_address) {
            return false;
        }
        resolved = FsrResolve(pipeline, true);
        break;
    case FsrPass::ResolveMotion:
        resolved = FsrResolve(pipeline, false);
        break;
    default:
        return false;
    }
    // Reached after either kind of resolve attempt, replaced or not, so probes are counted afresh
    // for the next one.
    scene.frames = 0;
    ++(resolved ? kel::fsr::g_stats.fsr_resolves : kel::fsr::g_stats.game_resolves);
    return resolved;
}

void Rasterizer::Impl::FsrPhaseProbe(const Shader::Info& ps) {
    const AmdGpu::Buffer sharp = ps.buffers[0].GetSharp(ps);
    const VAddr base = sharp.base_address;
    // Rejects null and very low addresses as well as short buffers. Every early return here keeps
    // the phase read before.
    if (base <= 0xFFFF || sharp.GetSize() < MinPhaseBytes) {
        return;
    }
    // The game's constant comes from guest memory on the host: only where it is mapped and its
    // bytes there are current.
    const VAddr at = base + PhaseOffset;
    if (!owner.IsMapped(at, sizeof(float)) || !HostServable(at, sizeof(float))) {
        return;
    }
    float value;
    std::memcpy(&value, reinterpret_cast<const void*>(at), sizeof(value));
    // Only exactly 1.0 and 2.0 select phases 1 and 2; anything else, NaN included, gives 0. The
    // result is never negative, so one successful read is enough to pass the dispatch's phase
    // test.
    g_fsr_scene.phase = value == 1.0f ? 1 : value == 2.0f ? 2 : 0;
}

// Takes colour from the pass's first texture and depth from `db_desc`, so the draw's render
// targets must be prepared before this is called.
void Rasterizer::Impl::FsrCaptureScene(const GraphicsPipeline* pipeline) {
    if (!kel::fsr::Enabled()) {
        return;
    }
    const Shader::Info* ps = PixelStage(pipeline);
    if (ps == nullptr || ps->pgm_hash != FsrPass::SceneCapture || ps->images.empty()) {
        return;
    }
    VideoCore::TextureCache& cache = *texture_cache;
    const ImageId color = FsrLookupTexture(*ps);
    FsrScene& scene = g_fsr_scene;
    // A failed lookup stores the empty id too, which makes FsrDispatch refuse rather than use an
    // older scene.
    scene.color = color;
    scene.depth = db_desc.first;
    scene.color_generation = color ? cache.ImageGeneration(color) : 0;
    scene.depth_generation = scene.depth ? cache.ImageGeneration(scene.depth) : 0;
}

// Reads the first image unconditionally: callers must have checked that the stage has one.
ImageId Rasterizer::Impl::FsrLookupTexture(const Shader::Info& ps) {
    const Shader::ImageResource& resource = ps.images[0];
    const AmdGpu::Image tsharp = resource.GetSharp(ps);
    // The scene texture is the game's T#: one the binding refused is not captured either.
    if (tsharp.Address() == 0 || tsharp.GetDataFmt() == AmdGpu::DataFormat::FormatInvalid ||
        VideoCore::CheckImageDescriptor(tsharp, resource)) {
        return {};
    }
    ImageDesc desc{tsharp, resource};
    if (desc.info.guest_size == 0) {
        return {};
    }
    desc.type = resource.is_written ? VideoCore::TextureCache::BindingType::Storage
                                    : VideoCore::TextureCache::BindingType::Texture;
    return texture_cache->FindImage(desc, false);
}

bool Rasterizer::Impl::FsrUpscalePass(const GraphicsPipeline*) {
    // Output is always made at the render size, so no upscale pass is ever due.
    return false;
}

void Rasterizer::Impl::FsrDispatch() {
    FsrScene& scene = g_fsr_scene;
    VideoCore::TextureCache& cache = *texture_cache;
    if (scene.phase < 0 || !Current(cache, scene.color, scene.color_generation) ||
        !Current(cache, scene.depth, scene.depth_generation) ||
        !Current(cache, scene.motion, scene.motion_generation)) {
        return;
    }
    VideoCore::Image& color = cache.GetImage(scene.color);
    VideoCore::Image& depth = cache.GetImage(scene.depth);
    VideoCore::Image& motion = cache.GetImage(scene.motion);
    const auto& size = color.info.size;
    // All three inputs must have one size: colour at 1920x1080 with depth at 1920x1088 is refused.
    if (depth.info.size.width != size.width || depth.info.size.height != size.height ||
        motion.info.size.width != size.width || motion.info.size.height != size.height) {
        if (g_input_size_lines.fetch_add(1) < MaxRefusalLines) {
            std::fprintf(stderr, "FSR: input sizes differ, the game's resolve stays\n");
        }
        return;
    }
    kel::fsr::Frame frame{};
    frame.phase = scene.phase;
    if (!kel::fsr::Prepare(instance, size.width, size.height, frame)) {
        return;
    }
    const auto describe = [](const VideoCore::Image& image, vk::ImageAspectFlags aspect) {
        return kel::fsr::Image{image.GetImage(), image.info.pixel_format, image.usage_flags,
                               aspect, image.info.size.width, image.info.size.height};
    };
    frame.color = describe(color, vk::ImageAspectFlagBits::eColor);
    frame.depth = describe(depth, vk::ImageAspectFlagBits::eDepth);
    frame.motion = describe(motion, vk::ImageAspectFlagBits::eColor);
    if (!kel::fsr::Check(frame)) {
        return;
    }
    // Vulkan allows no compute dispatch inside a rendering instance, so the open one is ended
    // before the barriers and the dispatch.
    scheduler.EndRendering();
    bool queued = false;
    for (VideoCore::Image* image : {&color, &motion, &depth}) {
        // `|=` does not short-circuit, so every image is transitioned even after one has queued a
        // barrier; a single flush then covers them all.
        queued |= runtime.Transit(image, vk::ImageLayout::eShaderReadOnlyOptimal,
                                  vk::PipelineStageFlagBits2::eComputeShader,
                                  vk::AccessFlagBits2::eShaderRead);
    }
    if (queued) {
        runtime.FlushBarriers();
    }
    // The frame is captured by value, because the command may run after this function has
    // returned.
    scheduler.Recorder().RecordExternal(
        [frame](vk::CommandBuffer cmd) { kel::fsr::Record(cmd, frame); });
    // The external commands may change state behind the tracker's back, so what it remembers is
    // dropped and set again for later draws.
    scheduler.GetDynamicState().Invalidate();
    const AmdGpu::ColorBuffer& cb = Regs().color_buffers[0];
    scene.dispatched = true;
    // Remembered so that the scene resolve can be recognised by the texture it reads; 0 rules that
    // path out.
    scene.scene_address = HasTarget(cb) ? cb.Address() : 0;
    scene.last = frame;
}

// `copy` does not decide whether the output is copied: both callers get the copy when a dispatch
// is waiting. False only means that the motion texture and output address are first learned from
// this draw.
bool Rasterizer::Impl::FsrResolve(const GraphicsPipeline* pipeline, bool copy) {
    const Shader::Info* ps = PixelStage(pipeline);
    const AmdGpu::ColorBuffer& cb = Regs().color_buffers[0];
    if (ps == nullptr || ps->images.empty() || !HasTarget(cb)) {
        return false;
    }
    FsrScene& scene = g_fsr_scene;
    VideoCore::TextureCache& cache = *texture_cache;
    if (!copy) {
        // A failed lookup keeps the earlier motion image, still guarded by its generation. What is
        // stored here serves later dispatches, not the output copied below.
        if (const ImageId motion = FsrLookupTexture(*ps)) {
            scene.motion = motion;
            scene.motion_generation = cache.ImageGeneration(motion);
        }
        scene.output_address = cb.Address();
    }
    // Each dispatch is good for one attempt: the flag is cleared here even if a check below
    // refuses the target.
    if (!std::exchange(scene.dispatched, false)) {
        return false;
    }
    ImageDesc desc{cb, owner.DrawCbExtents()[0]};
    desc.type = VideoCore::TextureCache::BindingType::RenderTarget;
    const ImageId id = cache.FindImage(desc, false);
    if (!id) {
        return false;
    }
    VideoCore::Image& target = cache.GetImage(id);
    const u32 width = target.info.size.width;
    const u32 height = target.info.size.height;
    const kel::fsr::Image& output = scene.last.output;
    if (width != output.width || height != output.height ||
        target.info.pixel_format != scene.last.color.format) {
        if (g_target_lines.fetch_add(1) < MaxRefusalLines) {
            std::fprintf(stderr, "FSR: target %ux%u %s differs, the game's resolve stays\n", width,
                         height, vk::to_string(target.info.pixel_format).c_str());
        }
        return false;
    }
    // Works on a copy, so the reset flag does not stay in `scene.last`.
    kel::fsr::Frame frame = scene.last;
    if (scene.frames > 1) {
        frame.reset = true;
        ++kel::fsr::g_stats.double_renders;
    }
    kel::fsr::FgPrepared prepared{};
    // Must run before the lambda is made, which captures `prepared` by value. When it fails, the
    // output is still copied and only the generation step is left out.
    const bool generate = kel::fsr::FgPrepare(instance, frame, prepared);
    scheduler.EndRendering();
    if (runtime.Transit(&target, vk::ImageLayout::eTransferDstOptimal,
                        vk::PipelineStageFlagBits2::eTransfer,
                        vk::AccessFlagBits2::eTransferWrite)) {
        runtime.FlushBarriers();
    }
    const vk::Image image = target.GetImage();
    scheduler.Recorder().RecordExternal([frame, prepared, generate, image, width,
                                         height](vk::CommandBuffer cmd) {
        kel::fsr::RecordCopyOut(cmd, frame, image, width, height, false);
        if (generate) {
            kel::fsr::FgRecordPrepare(cmd, frame, prepared);
        }
    });
    scheduler.GetDynamicState().Invalidate();
    // Returning true drops the game's draw, so the target is marked here as written by the GPU and
    // no longer dirty.
    target.flags = (target.flags & ~ImageFlagBits::Dirty) | ImageFlagBits::GpuModified;
    return true;
}

} // namespace Vulkan

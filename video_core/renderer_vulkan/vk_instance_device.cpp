/*
 * Turns the chosen physical device into a logical one with its queues and memory allocator. One
 * long method works in a fixed order because each stage feeds the next: reported features guide
 * the extension selection, the selection sets the capability flags, and the flags decide which
 * feature records join the creation chain. Results land in the members that the class getters
 * read, while the readback family also goes to process-wide variables. Missing extensions, queues
 * or a failed device creation are logged and return false, but an unmet requirement or a failed
 * allocator stops at an assertion.
 */
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/native_pass_entries.h"
#include "video_core/renderer_vulkan/vk_asc_family.h"
#include "video_core/renderer_vulkan/vk_device_choice.h"
#include "video_core/renderer_vulkan/vk_device_extensions.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace kel::asc_family {
// Process-wide, with -1 standing for no family. CreateDevice takes up a separate readback family
// only while this is negative.
s32 family = -1;
// Set when the queue plan offers a separate readback family, then read after device creation to
// decide where the readback queue comes from.
s32 readback_family = -1;
// CreateDevice writes this only together with readback_family. Its initial 0 is also a valid
// family index, so it says nothing until readback_family is 0 or more.
u32 graphics = 0;
bool readback = false;
// One copy per thread, each starting at -1; a value set on one thread is not seen on another.
thread_local s32 pool_family = -1;
} // namespace kel::asc_family

namespace Vulkan {

namespace {

// Vulkan reads one priority per requested queue, so a family must not request more than three
// queues with this array. Equal values favor none of them.
constexpr std::array<float, 3> QueuePriorities{1.0f, 1.0f, 1.0f};

// Links feature records into a pNext chain in the order they are added.
class FeatureChain {
public:
    // Clears the caller's head pointer, so a chain with nothing added is a valid null pNext. The
    // chain keeps addresses only: the head and the added records must stay in place for as long as
    // the chain is used.
    explicit FeatureChain(void*& head_) : tail{&head_} {
        head_ = nullptr;
    }
    // Takes both vk:: records and plain Vk structs, as both have a void* pNext. Add a record just
    // once; twice in a row would make it point to itself.
    template <typename T>
    void Add(T& record) {
        // Ends the chain at the new record, since a leftover pNext would drag in old ones. Adding
        // a and then b leaves the head pointing to a, a to b, and b to null.
        record.pNext = nullptr;
        *tail = &record;
        tail = &record.pNext;
    }

private:
    // Address of the slot that receives the next record: the caller's head at first, then the
    // pNext of the record added last.
    void** tail;
};

} // namespace

bool Instance::CreateDevice() {
    // Everything the device reports, for the extension rules and the requested features.
    vk::PhysicalDeviceFeatures2 reported2{};
    vk::PhysicalDeviceVulkan11Features reported11{};
    vk::PhysicalDeviceVulkan12Features reported12{};
    vk::PhysicalDeviceVulkan13Features reported13{};
    // The extension records are queried before it is known which extensions exist. A driver
    // ignores records it does not know, so those keep their zero values and read as unsupported.
    vk::PhysicalDeviceRobustness2FeaturesEXT reported_robustness2{};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT reported_eds3{};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT reported_list_restart{};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT reported_atomic_float2{};
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR reported_workgroup{};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT reported_2d_view_of_3d{};
    vk::PhysicalDeviceShaderClockFeaturesKHR reported_clock{};
    vk::PhysicalDeviceFaultFeaturesEXT reported_fault{};
    {
        FeatureChain chain{reported2.pNext};
        chain.Add(reported11);
        chain.Add(reported12);
        chain.Add(reported13);
        chain.Add(reported_robustness2);
        chain.Add(reported_eds3);
        chain.Add(reported_list_restart);
        chain.Add(reported_atomic_float2);
        chain.Add(reported_workgroup);
        chain.Add(reported_2d_view_of_3d);
        chain.Add(reported_clock);
        chain.Add(reported_fault);
        // Fills the whole chain in one call. The decisions further down read these local copies,
        // so nothing is asked of the driver twice.
        physical_device.getFeatures2(&reported2);
    }
    features = reported2.features;
    // The member outlives this method while the chained records are locals, so the copied pNext
    // has to be cleared or it would dangle. The same goes for the other records copied into
    // members.
    vk12_features = reported12;
    vk12_features.pNext = nullptr;
    vk13_features = reported13;
    vk13_features.pNext = nullptr;

    vk::PhysicalDeviceProperties2 properties2{};
    {
        // This time the chain runs through members of the object, so the driver writes straight
        // into what the getters return.
        FeatureChain chain{properties2.pNext};
        chain.Add(vk11_props);
        chain.Add(vk12_props);
        chain.Add(vk13_props);
        chain.Add(push_descriptor_props);
        chain.Add(multi_draw_props);
        physical_device.getProperties2(&properties2);
        // Unlinks the members again, so that a record handed out later, for instance by
        // GetVk12Properties(), does not carry the others along.
        vk11_props.pNext = vk12_props.pNext = vk13_props.pNext = push_descriptor_props.pNext =
            multi_draw_props.pNext = nullptr;
    }
    LOG_INFO(Render_Vulkan, "Physical device subgroup size {}", vk11_props.subgroupSize);

    // Also catches a failed extension query, which the constructor logs without stopping.
    if (available_extensions.empty()) {
        LOG_CRITICAL(Render_Vulkan, "No extensions supported by device.");
        return false;
    }

    // Asked once and reused by the callback. It controls the log lines only; the feature records
    // are stored at any log level.
    const bool info_enabled =
        Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Info);
    // Keeps the reported feature records of enabled extensions and logs them after their names.
    const auto on_enabled = [&](std::string_view name) {
        // Compares text, as `name` is a string_view. Extensions without a branch here have no
        // record to keep and pass through unchanged.
        if (name == VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME) {
            dynamic_state_3_features = reported_eds3;
            dynamic_state_3_features.pNext = nullptr;
            if (info_enabled) {
                LOG_INFO(Render_Vulkan, "- extendedDynamicState3ColorWriteMask: {}",
                         reported_eds3.extendedDynamicState3ColorWriteMask);
            }
        } else if (name == VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME) {
            list_restart_features = reported_list_restart;
            list_restart_features.pNext = nullptr;
            if (info_enabled) {
                LOG_INFO(Render_Vulkan, "- primitiveTopologyListRestart: {}",
                         reported_list_restart.primitiveTopologyListRestart);
                LOG_INFO(Render_Vulkan, "- primitiveTopologyPatchListRestart: {}",
                         reported_list_restart.primitiveTopologyPatchListRestart);
            }
        } else if (name == VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME) {
            shader_atomic_float2_features = reported_atomic_float2;
            shader_atomic_float2_features.pNext = nullptr;
            if (info_enabled) {
                LOG_INFO(Render_Vulkan, "- shaderBufferFloat32AtomicMinMax: {}",
                         reported_atomic_float2.shaderBufferFloat32AtomicMinMax);
                LOG_INFO(Render_Vulkan, "- shaderImageFloat32AtomicMinMax: {}",
                         reported_atomic_float2.shaderImageFloat32AtomicMinMax);
            }
        } else if (name == VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME) {
            workgroup_memory_explicit_layout_features = reported_workgroup;
            workgroup_memory_explicit_layout_features.pNext = nullptr;
            if (info_enabled) {
                LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayout: {}",
                         reported_workgroup.workgroupMemoryExplicitLayout);
                LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayoutScalarBlockLayout: {}",
                         reported_workgroup.workgroupMemoryExplicitLayoutScalarBlockLayout);
                LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayout16BitAccess: {}",
                         reported_workgroup.workgroupMemoryExplicitLayout16BitAccess);
            }
        } else if (name == VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME) {
            image_2d_view_of_3d_features = reported_2d_view_of_3d;
            image_2d_view_of_3d_features.pNext = nullptr;
            if (info_enabled) {
                LOG_INFO(Render_Vulkan, "- image2DViewOf3D: {}",
                         reported_2d_view_of_3d.image2DViewOf3D);
                LOG_INFO(Render_Vulkan, "- sampler2DViewOf3D: {}",
                         reported_2d_view_of_3d.sampler2DViewOf3D);
            }
        } else if (name == VK_KHR_SHADER_CLOCK_EXTENSION_NAME) {
            shader_clock_features = reported_clock;
            shader_clock_features.pNext = nullptr;
            if (info_enabled) {
                LOG_INFO(Render_Vulkan, "- shaderSubgroupClock: {}",
                         reported_clock.shaderSubgroupClock);
            }
        }
    };

    // Runs once the required extensions are enabled, before any optional one is tried.
    const auto check_required = [&](const char* missing_extension) {
        // A null argument means that nothing is missing; the empty string keeps a null pointer
        // from reaching the formatter.
        ASSERT_MSG(missing_extension == nullptr, "Required Vulkan extension unavailable: {}",
                   missing_extension ? missing_extension : "");
        // These three checks are what allows want_robustness2 to ask for all its features without
        // a condition further down.
        ASSERT_MSG(reported_robustness2.robustBufferAccess2,
                   "Required Vulkan feature unavailable: robustBufferAccess2");
        ASSERT_MSG(reported_robustness2.robustImageAccess2,
                   "Required Vulkan feature unavailable: robustImageAccess2");
        ASSERT_MSG(reported_robustness2.nullDescriptor,
                   "Required Vulkan feature unavailable: nullDescriptor");
    };
    // Device fault is passed in from the report, so the selection can weigh the feature as well as
    // the extension name. Both callbacks capture locals by reference and must not be kept beyond
    // this method.
    const ExtensionSelection selection =
        SelectDeviceExtensions(available_extensions, driver_id,
                               reported_fault.deviceFault == VK_TRUE, check_required, on_enabled);
    const OptionalCapabilities& caps = selection.capabilities;
    // Copied one by one, so a new capability reaches the getters and the feature chain only once
    // it has a line here.
    maintenance_5 = caps.maintenance_5;
    maintenance_8 = caps.maintenance_8;
    attachment_feedback_loop = caps.attachment_feedback_loop;
    depth_range_unrestricted = caps.depth_range_unrestricted;
    dynamic_state_3 = caps.dynamic_state_3;
    custom_border_color = caps.custom_border_color;
    depth_clip_control = caps.depth_clip_control;
    depth_clip_enable = caps.depth_clip_enable;
    vertex_input_dynamic_state = caps.vertex_input_dynamic_state;
    list_restart = caps.list_restart;
    amd_shader_explicit_vertex_parameter = caps.amd_shader_explicit_vertex_parameter;
    fragment_shader_barycentric = caps.fragment_shader_barycentric;
    provoking_vertex = caps.provoking_vertex;
    shader_stencil_export = caps.shader_stencil_export;
    image_load_store_lod = caps.image_load_store_lod;
    amd_gcn_shader = caps.amd_gcn_shader;
    amd_shader_trinary_minmax = caps.amd_shader_trinary_minmax;
    nv_framebuffer_mixed_samples = caps.nv_framebuffer_mixed_samples;
    amd_mixed_attachment_samples = caps.amd_mixed_attachment_samples;
    shader_atomic_float = caps.shader_atomic_float;
    shader_atomic_float2 = caps.shader_atomic_float2;
    workgroup_memory_explicit_layout = caps.workgroup_memory_explicit_layout;
    image_2d_view_of_3d = caps.image_2d_view_of_3d;
    image_view_min_lod = caps.image_view_min_lod;
    supports_memory_budget = caps.supports_memory_budget;
    shader_clock = caps.shader_clock;
    diagnostic_checkpoints = caps.diagnostic_checkpoints;
    device_fault = caps.device_fault;
    external_memory_host = caps.external_memory_host;
    multi_draw = caps.multi_draw;

    const auto families = physical_device.getQueueFamilyProperties();
    // Holds either a plan or an error. The error is ruled out first because std::get throws when
    // the other alternative is held.
    const auto planned = PlanQueues(families);
    if (const auto* error = std::get_if<QueuePlanError>(&planned)) {
        if (*error == QueuePlanError::NoQueues) {
            LOG_CRITICAL(Render_Vulkan, "Physical device reported no queues.");
        } else {
            LOG_CRITICAL(Render_Vulkan, "Unable to find graphics and/or present queues.");
        }
        return false;
    }
    const QueuePlan& plan = std::get<QueuePlan>(planned);
    queue_family_index = plan.graphics_family;
    // Counts what the family offers, not what is requested. One queue leaves both flags false, two
    // set readback alone, and three or more set both.
    const u32 graphics_count = families[queue_family_index].queueCount;
    has_readback_queue = graphics_count >= 2;
    has_compute_queue = graphics_count >= 3;
    std::vector<vk::DeviceQueueCreateInfo> queue_infos;
    // Queues 1 and 2 are fetched after creation according to graphics_count, so the planned count
    // has to cover them whenever the family offers that many.
    queue_infos.emplace_back(vk::DeviceQueueCreateFlags{}, queue_family_index,
                             plan.graphics_queue_count, QueuePriorities.data());
    // One queue is requested from the extra family, so it reads just the first priority. It has to
    // differ from the graphics family, because Vulkan wants each family in one create info here.
    if (kel::asc_family::family < 0 && plan.readback_family >= 0) {
        kel::asc_family::readback_family = plan.readback_family;
        kel::asc_family::graphics = queue_family_index;
        queue_infos.emplace_back(vk::DeviceQueueCreateFlags{},
                                 static_cast<u32>(plan.readback_family), 1u,
                                 QueuePriorities.data());
    }

    // Requested features: a fixed selection of what the device reports, plus what the enabled
    // extensions need.
    vk::PhysicalDeviceFeatures2 features2{};
    // Features not named below stay off. Copying the reported value instead of writing VK_TRUE
    // lets creation succeed on a device that lacks one, since requesting an unsupported feature
    // makes vkCreateDevice fail.
    auto& core = features2.features;
    const auto& rep = reported2.features;
    // Has to be on as well, because Vulkan allows robustBufferAccess2 only together with it.
    core.robustBufferAccess = rep.robustBufferAccess;
    core.imageCubeArray = rep.imageCubeArray;
    core.independentBlend = rep.independentBlend;
    core.geometryShader = rep.geometryShader;
    core.tessellationShader = rep.tessellationShader;
    core.sampleRateShading = rep.sampleRateShading;
    core.dualSrcBlend = rep.dualSrcBlend;
    core.logicOp = rep.logicOp;
    core.multiDrawIndirect = rep.multiDrawIndirect;
    core.depthClamp = rep.depthClamp;
    core.depthBiasClamp = rep.depthBiasClamp;
    core.fillModeNonSolid = rep.fillModeNonSolid;
    core.depthBounds = rep.depthBounds;
    core.wideLines = rep.wideLines;
    core.multiViewport = rep.multiViewport;
    core.samplerAnisotropy = rep.samplerAnisotropy;
    core.occlusionQueryPrecise = rep.occlusionQueryPrecise;
    core.vertexPipelineStoresAndAtomics = rep.vertexPipelineStoresAndAtomics;
    core.fragmentStoresAndAtomics = rep.fragmentStoresAndAtomics;
    core.shaderImageGatherExtended = rep.shaderImageGatherExtended;
    core.shaderStorageImageExtendedFormats = rep.shaderStorageImageExtendedFormats;
    core.shaderStorageImageMultisample = rep.shaderStorageImageMultisample;
    core.shaderStorageImageWriteWithoutFormat = rep.shaderStorageImageWriteWithoutFormat;
    core.shaderClipDistance = rep.shaderClipDistance;
    core.shaderFloat64 = rep.shaderFloat64;
    core.shaderInt64 = rep.shaderInt64;
    core.shaderInt16 = rep.shaderInt16;
    core.sparseBinding = rep.sparseBinding;
    core.sparseResidencyBuffer = rep.sparseResidencyBuffer;

    // A fresh record instead of reported11, so that what the device offers beyond these two is not
    // enabled by accident. The 1.2 and 1.3 records follow the same rule.
    vk::PhysicalDeviceVulkan11Features want11{};
    want11.storageBuffer16BitAccess = reported11.storageBuffer16BitAccess;
    want11.shaderDrawParameters = reported11.shaderDrawParameters;

    vk::PhysicalDeviceVulkan12Features want12{};
    want12.samplerMirrorClampToEdge = reported12.samplerMirrorClampToEdge;
    want12.drawIndirectCount = reported12.drawIndirectCount;
    want12.storageBuffer8BitAccess = reported12.storageBuffer8BitAccess;
    want12.shaderBufferInt64Atomics = reported12.shaderBufferInt64Atomics;
    want12.shaderSharedInt64Atomics = reported12.shaderSharedInt64Atomics;
    want12.shaderFloat16 = reported12.shaderFloat16;
    want12.shaderInt8 = reported12.shaderInt8;
    want12.scalarBlockLayout = reported12.scalarBlockLayout;
    want12.uniformBufferStandardLayout = reported12.uniformBufferStandardLayout;
    want12.separateDepthStencilLayouts = reported12.separateDepthStencilLayouts;
    // Backs IsHostQueryResetSupported(), which reads the reported value; without this line the
    // getter could say yes to a feature that is off.
    want12.hostQueryReset = reported12.hostQueryReset;
    want12.timelineSemaphore = reported12.timelineSemaphore;
    want12.bufferDeviceAddress = reported12.bufferDeviceAddress;
    want12.shaderOutputLayer = reported12.shaderOutputLayer;

    vk::PhysicalDeviceVulkan13Features want13{};
    want13.robustImageAccess = reported13.robustImageAccess;
    want13.shaderDemoteToHelperInvocation = reported13.shaderDemoteToHelperInvocation;
    // A shader stage can require a subgroup size only with this enabled, which is what
    // IsSubgroupSize64Supported() promises.
    want13.subgroupSizeControl = reported13.subgroupSizeControl;
    want13.synchronization2 = reported13.synchronization2;
    want13.dynamicRendering = reported13.dynamicRendering;
    want13.maintenance4 = reported13.maintenance4;

    // Positional values start after sType and pNext, which the vk:: types fill themselves. Here
    // they are customBorderColors and customBorderColorWithoutFormat.
    vk::PhysicalDeviceCustomBorderColorFeaturesEXT want_border{VK_TRUE, VK_TRUE};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT want_eds3{};
    // The one state requested from this extension. Its other states stay off even where the device
    // reports them, so a pipeline must not make them dynamic without a request here.
    want_eds3.extendedDynamicState3ColorWriteMask =
        reported_eds3.extendedDynamicState3ColorWriteMask;
    vk::PhysicalDeviceDepthClipControlFeaturesEXT want_clip_control{VK_TRUE};
    vk::PhysicalDeviceDepthClipEnableFeaturesEXT want_clip_enable{VK_TRUE};
    // In order: robustBufferAccess2, robustImageAccess2 and nullDescriptor, the three that
    // check_required has asserted.
    vk::PhysicalDeviceRobustness2FeaturesEXT want_robustness2{VK_TRUE, VK_TRUE, VK_TRUE};
    vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT want_vertex_input{VK_TRUE};
    // Uses the reported values because the extension may come with list restart but no patch list
    // restart; asking for both outright would then fail device creation.
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT want_list_restart{
        reported_list_restart.primitiveTopologyListRestart,
        reported_list_restart.primitiveTopologyPatchListRestart};
    vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR want_barycentric{VK_TRUE};
    vk::PhysicalDeviceProvokingVertexFeaturesEXT want_provoking{};
    want_provoking.provokingVertexLast = VK_TRUE;
    vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT want_divisor{};
    // The zero divisor is a separate feature and stays off, so instanced bindings need a divisor
    // of at least 1.
    want_divisor.vertexAttributeInstanceRateDivisor = VK_TRUE;
    // The plain C struct has no constructor to fill sType, so it is spelled out. The null pNext is
    // replaced if further records are chained after it.
    VkPhysicalDeviceMaintenance5FeaturesKHR want_maintenance5{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_5_FEATURES_KHR, nullptr, VK_TRUE};
    VkPhysicalDeviceMaintenance8FeaturesKHR want_maintenance8{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_8_FEATURES_KHR, nullptr, VK_TRUE};
    vk::PhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT want_feedback_layout{VK_TRUE};
    VkPhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT want_feedback_dynamic{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE_FEATURES_EXT,
        nullptr, VK_TRUE};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT want_atomic_float2{};
    want_atomic_float2.shaderBufferFloat32AtomicMinMax =
        reported_atomic_float2.shaderBufferFloat32AtomicMinMax;
    want_atomic_float2.shaderImageFloat32AtomicMinMax =
        reported_atomic_float2.shaderImageFloat32AtomicMinMax;
    // The third value is 8-bit access, which is kept off. The fourth is the 16-bit access that
    // IsWorkgroupMemoryExplicitLayoutSupported() reports.
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR want_workgroup{
        reported_workgroup.workgroupMemoryExplicitLayout,
        reported_workgroup.workgroupMemoryExplicitLayoutScalarBlockLayout,
        VK_FALSE,
        reported_workgroup.workgroupMemoryExplicitLayout16BitAccess};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT want_2d_view_of_3d{
        reported_2d_view_of_3d.image2DViewOf3D, reported_2d_view_of_3d.sampler2DViewOf3D};
    vk::PhysicalDeviceImageViewMinLodFeaturesEXT want_min_lod{VK_TRUE};
    vk::PhysicalDeviceShaderClockFeaturesKHR want_clock{};
    // The device-wide clock is left off, so shaders may read the subgroup clock only.
    want_clock.shaderSubgroupClock = reported_clock.shaderSubgroupClock;
    vk::PhysicalDeviceFaultFeaturesEXT want_fault{};
    want_fault.deviceFault = VK_TRUE;
    vk::PhysicalDeviceMultiDrawFeaturesEXT want_multi_draw{VK_TRUE};

    // The chain stores addresses of the want records, which is why they are all locals of this
    // method and not of inner blocks: they have to live until createDeviceUnique returns.
    void* chain_head = nullptr;
    FeatureChain chain{chain_head};
    // The core features travel in this record, so pEnabledFeatures in the create info has to stay
    // null; Vulkan forbids using both.
    chain.Add(features2);
    chain.Add(want11);
    chain.Add(want12);
    chain.Add(want13);
    // A record that belongs to an extension may be chained only when that extension is enabled, so
    // each optional one waits for its flag. A new optional feature needs the flag, the record and
    // a test like these.
    if (custom_border_color) {
        chain.Add(want_border);
    }
    if (dynamic_state_3) {
        chain.Add(want_eds3);
    }
    if (depth_clip_control) {
        chain.Add(want_clip_control);
    }
    if (depth_clip_enable) {
        chain.Add(want_clip_enable);
    }
    // Needs no flag, as check_required has already stopped on devices without these features.
    chain.Add(want_robustness2);
    if (vertex_input_dynamic_state) {
        chain.Add(want_vertex_input);
    }
    if (list_restart) {
        chain.Add(want_list_restart);
    }
    if (fragment_shader_barycentric) {
        chain.Add(want_barycentric);
    }
    if (provoking_vertex) {
        chain.Add(want_provoking);
    }
    chain.Add(want_divisor);
    if (maintenance_5) {
        chain.Add(want_maintenance5);
    }
    if (maintenance_8) {
        chain.Add(want_maintenance8);
    }
    // One flag brings in two records, for the layout and for its dynamic state, so it has to stand
    // for both extensions being enabled.
    if (attachment_feedback_loop) {
        chain.Add(want_feedback_layout);
        chain.Add(want_feedback_dynamic);
    }
    if (shader_atomic_float2) {
        chain.Add(want_atomic_float2);
    }
    if (workgroup_memory_explicit_layout) {
        chain.Add(want_workgroup);
    }
    if (image_2d_view_of_3d) {
        chain.Add(want_2d_view_of_3d);
    }
    if (image_view_min_lod) {
        chain.Add(want_min_lod);
    }
    if (shader_clock) {
        chain.Add(want_clock);
    }
    if (device_fault) {
        chain.Add(want_fault);
    }
    if (multi_draw) {
        chain.Add(want_multi_draw);
    }

    vk::DeviceCreateInfo device_info{};
    device_info.pNext = chain_head;
    device_info.queueCreateInfoCount = static_cast<u32>(queue_infos.size());
    device_info.pQueueCreateInfos = queue_infos.data();
    // The names are raw pointers held by `selection`, which lives until this method returns and so
    // outlasts the creation call.
    device_info.enabledExtensionCount = static_cast<u32>(selection.enabled.size());
    device_info.ppEnabledExtensionNames = selection.enabled.data();
    auto [result, created] = physical_device.createDeviceUnique(device_info);
    // `device` is still empty on this path, as the new handle is moved into it only after the
    // check.
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL(Render_Vulkan, "Failed to create device: {}", vk::to_string(result));
        return false;
    }
    device = std::move(created);
    // Reloads the device-level functions from this device, so later calls go to its driver without
    // the loader's dispatch. It also ties the global dispatcher to this one device.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*device);
    // The device is made with drawIndirectFirstInstance off.
    kel::native_geometry::RegisterIndirectFirstInstanceFeature(*this, false);

    // Queue 0 serves graphics and present alike, so both members hold the same handle and need the
    // same lock.
    graphics_queue = device->getQueue(queue_family_index, 0);
    present_queue = graphics_queue;
    // A separate family wins over a spare graphics queue. With one graphics queue and a separate
    // family, has_readback_queue was set to false earlier and becomes true here.
    if (kel::asc_family::readback_family >= 0) {
        readback_queue = device->getQueue(static_cast<u32>(kel::asc_family::readback_family), 0);
        has_readback_queue = true;
    } else if (graphics_count >= 2) {
        readback_queue = device->getQueue(queue_family_index, 1);
    } else {
        has_readback_queue = false;
    }
    // Compute keeps index 2 even when readback comes from another family. With three graphics
    // queues and such a family, queue 1 is simply not fetched.
    if (graphics_count >= 3) {
        compute_queue = device->getQueue(queue_family_index, 2);
    } else {
        has_compute_queue = false;
    }
    LOG_INFO(Render_Vulkan, "Readback queue: {}, compute queue: {}",
             has_readback_queue ? "available" : "none", has_compute_queue ? "available" : "none");
    // Goes straight to stderr, so it appears whatever the log level.
    std::fprintf(stderr,
                 "PORT_ASC compute queue family %d (graphics family %u) readback on it %d readback "
                 "family %d\n",
                 kel::asc_family::family, queue_family_index, kel::asc_family::readback ? 1 : 0,
                 kel::asc_family::readback_family);

    // Comes last because the allocator needs the created device, the dispatcher's functions and
    // supports_memory_budget.
    CreateAllocator();
    return true;
}

void Instance::CreateAllocator() {
    // Filled by position, so the values have to follow the field order of
    // MemoryAllocatorCreateInfo.
    const MemoryAllocatorCreateInfo info{
        *instance,
        physical_device,
        *device,
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr,
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr,
        true,
        supports_memory_budget,
    };
    const VkResult result = CreateMemoryAllocator(info, &allocator);
    // Stops here instead of returning a status, so CreateDevice does not have to check for a
    // missing allocator before it reports success.
    if (result != VK_SUCCESS) {
        UNREACHABLE_MSG("Failed to initialize VMA with error {}",
                        vk::to_string(vk::Result{result}));
    }
}

} // namespace Vulkan

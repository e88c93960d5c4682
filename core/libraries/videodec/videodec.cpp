/*
 * Checks the arguments of the game's video decoder calls and passes them on to VdecDecoder. Each
 * call that takes records first tests that they lie in game memory, then compares the sizes it
 * relies on, then looks the handle up in g_decoders before following it. Create adds a decoder to
 * that set and delete takes it out, so the set decides which handles are usable in between.
 * RegisterLib publishes the functions by NID.
 */
#include "core/libraries/videodec/videodec.h"

#include <mutex>
#include <unordered_set>

#include "common/logging/log.h"
#include "core/guest_range.h"
#include "core/libraries/videodec/videodec_impl.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Videodec {
namespace {

// The caller states each record's size in thisSize, and a value other than these is refused.
constexpr std::uint64_t kConfigSize = sizeof(OrbisVideodecConfigInfo);
constexpr std::uint64_t kResourceSize = sizeof(OrbisVideodecResourceInfo);
constexpr std::uint64_t kCtrlSize = sizeof(OrbisVideodecCtrl);
constexpr std::uint64_t kFrameBufferSize = sizeof(OrbisVideodecFrameBuffer);
constexpr std::uint64_t kPictureInfoSize = sizeof(OrbisVideodecPictureInfo);

std::int32_t InvalidArguments() {
    LOG_ERROR(Lib_Videodec, "Invalid arguments");
    return ORBIS_VIDEODEC_ERROR_ARGUMENT_POINTER;
}
std::int32_t InvalidStructSize() {
    LOG_ERROR(Lib_Videodec, "Invalid struct size");
    return ORBIS_VIDEODEC_ERROR_STRUCT_SIZE;
}
std::int32_t InvalidHandle() {
    LOG_ERROR(Lib_Videodec, "Invalid decoder handle");
    return ORBIS_VIDEODEC_ERROR_HANDLE;
}

// The decoders handed out and not deleted. A handle is the game's copy of a host pointer; one
// that names no live decoder (never made, already deleted, overwritten) is answered as a bad
// handle instead of being followed.
std::mutex g_decoders_mutex;
// Keyed by the pointer value alone. A lookup does not dereference the pointer, so any value found
// in a ctrl record can be tested.
std::unordered_set<VdecDecoder*> g_decoders;

bool IsLive(VdecDecoder* handle) {
    std::scoped_lock lock(g_decoders_mutex);
    return g_decoders.contains(handle);
}

// Each record is present and in the game's memory.
template <typename... T>
bool Records(const T*... records) {
    // The fold stops at the first record that fails, and callers must get true from here before
    // they read any field.
    return (Core::IsGuestRecord(records) && ...);
}

} // namespace

std::int32_t sceVideodecQueryResourceInfo(const OrbisVideodecConfigInfo* config,
                                          OrbisVideodecResourceInfo* resources) {
    LOG_INFO(Lib_Videodec, "called");
    if (!Records(config, resources)) {
        return InvalidArguments();
    }
    // Both sizes have to be filled in by the game beforehand, 40 for the config and 56 for the
    // resources, even though the resources are otherwise output.
    if (config->thisSize != kConfigSize || resources->thisSize != kResourceSize) {
        return InvalidStructSize();
    }
    FillResourceInfo(*config, *resources);
    return 0;
}

std::int32_t sceVideodecCreateDecoder(const OrbisVideodecConfigInfo* config,
                                      const OrbisVideodecResourceInfo* resources, OrbisVideodecCtrl* ctrl) {
    LOG_INFO(Lib_Videodec, "called");
    if (!Records(config, resources, ctrl)) {
        return InvalidArguments();
    }
    if (config->thisSize != kConfigSize || resources->thisSize != kResourceSize) {
        return InvalidStructSize();
    }
    auto* decoder = new VdecDecoder(*config, *resources);
    {
        std::scoped_lock lock(g_decoders_mutex);
        // Inserted before the pointer is written to ctrl, so a handle the game can see is already
        // known as live.
        g_decoders.insert(decoder);
    }
    // The ctrl record is pure output here, so its size is written, not checked. sceVideodecDecode
    // later compares it with the same constant.
    ctrl->thisSize = kCtrlSize;
    ctrl->handle = decoder;
    ctrl->version = 1;
    return 0;
}

std::int32_t sceVideodecDecode(OrbisVideodecCtrl* ctrl, const OrbisVideodecInputData* input,
                               OrbisVideodecFrameBuffer* frame_buffer, OrbisVideodecPictureInfo* picture_info) {
    if (!Records(ctrl, input, frame_buffer, picture_info)) {
        return InvalidArguments();
    }
    if (ctrl->thisSize != kCtrlSize || frame_buffer->thisSize != kFrameBufferSize) {
        return InvalidStructSize();
    }
    // Has to come before the call below, which follows the pointer.
    if (!IsLive(ctrl->handle)) {
        return InvalidHandle();
    }
    return ctrl->handle->Decode(*input, *frame_buffer, *picture_info);
}

std::int32_t sceVideodecFlush(OrbisVideodecCtrl* ctrl, OrbisVideodecFrameBuffer* frame_buffer,
                              OrbisVideodecPictureInfo* picture_info) {
    LOG_INFO(Lib_Videodec, "called");
    if (!Records(ctrl, frame_buffer, picture_info)) {
        return InvalidArguments();
    }
    // The picture record's size is checked because Flush writes into it; ctrl is only used for its
    // handle.
    if (frame_buffer->thisSize != kFrameBufferSize || picture_info->thisSize != kPictureInfoSize) {
        return InvalidStructSize();
    }
    if (!IsLive(ctrl->handle)) {
        return InvalidHandle();
    }
    return ctrl->handle->Flush(*frame_buffer, *picture_info);
}

std::int32_t sceVideodecDeleteDecoder(OrbisVideodecCtrl* ctrl) {
    LOG_INFO(Lib_Videodec, "(STUBBED) called");
    if (!Records(ctrl)) {
        return InvalidArguments();
    }
    {
        std::scoped_lock lock(g_decoders_mutex);
        // The erase is both the liveness test and the removal, under one lock, so of two deletes
        // for the same decoder only one gets past this point and the other is answered as a bad
        // handle.
        if (g_decoders.erase(ctrl->handle) == 0) {
            return InvalidHandle();
        }
    }
    // The decoder has left the set by now, so a new lookup no longer finds it while it is being
    // destroyed.
    delete ctrl->handle;
    // A later call with this ctrl is answered as a bad handle instead of using freed memory.
    ctrl->handle = nullptr;
    return 0;
}

std::int32_t sceVideodecReset(OrbisVideodecCtrl* ctrl) {
    LOG_INFO(Lib_Videodec, "(STUBBED) called");
    if (!Records(ctrl)) {
        return InvalidArguments();
    }
    if (!IsLive(ctrl->handle)) {
        return InvalidHandle();
    }
    // Reset keeps the decoder and its handle; only what the codec has buffered is dropped.
    return ctrl->handle->Reset();
}

std::int32_t sceVideodecMapMemory() {
    LOG_ERROR(Lib_Videodec, "(STUBBED) called");
    return 0;
}

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    struct Entry {
        const char* nid;
        std::uint64_t address;
    };
    // Takes functions of any signature and reduces them to the integer address that AddSymbol is
    // given.
    auto fn = [](auto* function) { return reinterpret_cast<std::uint64_t>(function); };
    const Entry entries[] = {
        {"qkgRiwHyheU", fn(&sceVideodecCreateDecoder)},
        {"q0W5GJMovMs", fn(&sceVideodecDecode)},
        {"U0kpGF1cl90", fn(&sceVideodecDeleteDecoder)},
        {"jeigLlKdp5I", fn(&sceVideodecFlush)},
        {"kg+lH0V61hM", fn(&sceVideodecMapMemory)},
        {"leCAscipfFY", fn(&sceVideodecQueryResourceInfo)},
        {"f8AgDv-1X8A", fn(&sceVideodecReset)},
    };
    // Library and module carry the same name for every entry, so the table holds only NID and
    // address.
    for (const Entry& entry : entries) {
        sym->AddSymbol(entry.nid, "libSceVideodec", "libSceVideodec", Core::Loader::SymbolType::Function,
                       entry.address);
    }
}

} // namespace Libraries::Videodec

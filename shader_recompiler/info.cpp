#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"

namespace Shader {

thread_local bool Info::aot_translation = false;
thread_local const std::vector<std::pair<u32, u32>>* Info::aot_flat_writes = nullptr;
thread_local const void* Info::aot_fetch = nullptr;

namespace {
constexpr u32 MAX_USER_DATA = 16;
constexpr u64 POINTER_MASK = (u64{1} << 48) - 1;
constexpr u64 BASE_ADDRESS_MASK = (u64{1} << 40) - 1;

// The 48-bit guest pointer held by the user-data pair at `ptr_index`, if the pair lies in it.
std::optional<u64> UdPointer(std::span<const u32> ud, u32 ptr_index) {
    if (size_t{ptr_index} + 2 > ud.size()) {
        return std::nullopt;
    }
    return (u64{ud[ptr_index]} | (u64{ud[ptr_index + 1]} << 32)) & POINTER_MASK;
}

// Guest bytes through the memory manager: a range the guest has not mapped fails the assertion,
// which ends only this shader's translation where assertions throw, and is never dereferenced.
void CopyFromGuest(VAddr address, void* dest, size_t size) {
    const u8* const source = Core::HostBacking(address, size);
    ASSERT_MSG(source != nullptr, "Guest range {:#x} of {} bytes is not mapped", address, size);
    std::memcpy(dest, source, size);
}

// A descriptor read through a user-data pointer. Where assertions throw (translation) an unmapped
// pointer fails the shader's translation, whose draws are then skipped; elsewhere (keying and
// binding on the command processor) the descriptor reads as zero and binds nothing, as the
// pre-walker's view reads it.
AmdGpu::Buffer DescriptorFromGuest(VAddr address) {
    AmdGpu::Buffer buffer{};
    const u8* const source = Core::HostBacking(address, sizeof(buffer));
    if (source == nullptr) {
        ASSERT_MSG(!kel::assert_throws, "Descriptor at {:#x} is not in guest memory", address);
        return buffer;
    }
    std::memcpy(static_cast<void*>(&buffer), source, sizeof(buffer));
    return buffer;
}

// The walk running on this thread: the last guest mapping found and the first range refused.
// The walker's fault handler marks the walk failed from inside the signal, so the state lives in
// the static TLS block, where touching it never allocates.
struct SrtWalkState {
    u64 lo{};
    u64 hi{}; // empty while lo == hi
    bool failed{};
    u64 refused_address{};
    u64 refused_size{};
};
[[gnu::tls_model("initial-exec")]] constinit thread_local SrtWalkState srt_walk{};

constexpr u64 CanonicalLimit = u64{1} << 47;

} // Anonymous namespace

u32 CheckSrtRange(u64 address, u64 size) {
    SrtWalkState& walk = srt_walk;
    if (address >= walk.lo && address < walk.hi && size <= walk.hi - address) [[likely]] {
        return 1;
    }
    // Every byte through the bridge's clamp: adjacent mappings together may hold one table.
    const auto* memory = Common::Singleton<Core::MemoryManager>::Instance();
    bool inside = size != 0 && address != 0 && address + size > address;
    for (u64 at = address, left = size; inside && left > 0;) {
        const u64 run = memory->ClampOf(at, left);
        inside = run != 0;
        at += run;
        left -= run;
    }
    if (inside) {
        // The rest of the first mapping, or just this range when it spans several.
        const u64 rest = memory->ClampOf(address, ~u64{0} - address);
        walk.lo = address;
        walk.hi = address + std::max(rest, size);
        return 1;
    }
    if (!walk.failed) {
        walk.refused_address = address;
        walk.refused_size = size;
    }
    walk.failed = true;
    return 0;
}

void FailSrtWalk(u64 fault_address) {
    SrtWalkState& walk = srt_walk;
    if (!walk.failed) {
        walk.refused_address = fault_address;
        walk.refused_size = 0;
    }
    walk.failed = true;
}

bool RunSrtWalker(PFN_SrtWalker walker, const u32* user_data, u32* flat) {
    srt_walk = {};
    walker(user_data, flat);
    const SrtWalkState walk = srt_walk;
    srt_walk = {};
    if (!walk.failed) {
        return true;
    }
    // One line per kind: a game that keeps drawing through a bad table cannot flood the log.
    static std::atomic<bool> logged_non_canonical{false};
    static std::atomic<bool> logged_outside{false};
    const bool non_canonical = walk.refused_address >= CanonicalLimit ||
                               walk.refused_size > CanonicalLimit - walk.refused_address;
    std::atomic<bool>& logged = non_canonical ? logged_non_canonical : logged_outside;
    if (!logged.exchange(true)) {
        LOG_WARNING(Render_Recompiler,
                    "Resource table read at {:#x}+{:#x} is {}; the work that needs it is skipped",
                    walk.refused_address, walk.refused_size,
                    non_canonical ? "not a canonical address" : "outside guest memory");
    }
    return false;
}

Info::Info(HwStage hw_stage_, SwStage sw_stage_, const ShaderParams& params)
    : user_data{params.user_data}, pgm_base{reinterpret_cast<VAddr>(params.code.data())} {
    hw_stage = hw_stage_;
    sw_stage = sw_stage_;
    pgm_hash = params.hash;
    tess_consts_dword_offset = -1;
    tess_consts_ptr_base = IR::ScalarReg::Max;
}

AmdGpu::Buffer Info::ReadUdReg(u32 ptr_index, u32 dword_offset) const {
    const std::span<const u32> ud = UserData();
    AmdGpu::Buffer buffer{};
    if (ptr_index == static_cast<u32>(IR::ScalarReg::Max)) {
        // Registers outside the user data name no descriptor.
        if (size_t{dword_offset} + 4 > ud.size()) {
            buffer.base_address = 1;
            return buffer;
        }
        std::memcpy(static_cast<void*>(&buffer), &ud[dword_offset], sizeof(buffer));
        return buffer;
    }
    const std::optional<u64> pointer = UdPointer(ud, ptr_index);
    if (!pointer) {
        buffer.base_address = 1;
        return buffer;
    }
    if (aot_translation) {
        // Translation without live guest state: the pointers are the recipe's own vertex-buffer
        // tables, made by this process to cover every attribute, or zero.
        if (*pointer != 0) {
            const auto* const table = reinterpret_cast<const u8*>(*pointer);
            std::memcpy(static_cast<void*>(&buffer), table + u64{dword_offset} * 4,
                        sizeof(buffer));
        }
        return buffer;
    }
    return DescriptorFromGuest(*pointer + u64{dword_offset} * 4);
}

void Info::ReadTessConstantBuffer(TessellationDataConstantBuffer& tess_constants) const {
    ASSERT(tess_consts_dword_offset >= 0);
    const u32 ptr_index = static_cast<u32>(tess_consts_ptr_base);
    const u32 dword_offset = static_cast<u32>(tess_consts_dword_offset);
    AmdGpu::Buffer buffer{};
    if (ptr_index == static_cast<u32>(IR::ScalarReg::Max)) {
        buffer = ReadUdReg(ptr_index, dword_offset);
    } else {
        const std::optional<u64> pointer = UdPointer(UserData(), ptr_index);
        ASSERT_MSG(pointer.has_value(), "Tessellation constants pointer s{} is past the user data",
                   ptr_index);
        CopyFromGuest(*pointer + u64{dword_offset} * 4, &buffer, sizeof(buffer));
    }
    CopyFromGuest(static_cast<u64>(buffer.base_address) & BASE_ADDRESS_MASK, &tess_constants,
                  sizeof(tess_constants));
}

bool Info::RefreshFlatBuf() {
    const u32 size = srt_info.flattened_bufsize_dw;
    if (aot_translation) {
        flattened_ud_buf.assign(size, 0);
        if (aot_flat_writes) {
            for (const auto& [index, value] : *aot_flat_writes) {
                if (index < size) {
                    flattened_ud_buf[index] = value;
                }
            }
        }
        return true;
    }
    flattened_ud_buf.resize(size);
    ASSERT(user_data.size() <= MAX_USER_DATA);
    // A buffer shorter than the user data keeps only the words that fit.
    const size_t count = std::min<size_t>(user_data.size(), flattened_ud_buf.size());
    std::copy_n(user_data.begin(), count, flattened_ud_buf.begin());
    if (srt_info.walker_func) {
        // Walkers read their root pointers from a full set of user-data words.
        std::array<u32, MAX_USER_DATA> words{};
        std::copy(user_data.begin(), user_data.end(), words.begin());
        if (!RunSrtWalker(srt_info.walker_func, words.data(), flattened_ud_buf.data())) {
            std::fill(flattened_ud_buf.begin() + static_cast<std::ptrdiff_t>(count),
                      flattened_ud_buf.end(), 0U);
            return false;
        }
    }
    return true;
}

void PushData::AddOffset(u32 binding, u32 offset) {
    ASSERT(offset <= 255 && binding < MaxBuffers);
    buf_offsets[binding] = static_cast<u8>(offset);
}

} // namespace Shader

#include "video_core/amdgpu/registers.h"

#include <cstring>

#include "common/assert.h"
#include "core/memory.h"

namespace AmdGpu {

namespace {

constexpr u32 DefaultBlockStart = 0xA080;
constexpr u32 DefaultBlockSize = 85;

// Reset values of the window, scissor and viewport block 0xA080 to 0xA0D4.
constexpr std::array<u32, DefaultBlockSize> REG_ARRAY_DEFAULT = [] {
    std::array<u32, DefaultBlockSize> values{};
    const auto set = [&](u32 reg, u32 value) { values[reg - DefaultBlockStart] = value; };
    set(0xA081, 0x80000000);
    set(0xA082, 0x40004000);
    set(0xA083, 0xDEADBEEF);
    for (u32 reg : {0xA085u, 0xA087u, 0xA089u, 0xA08Bu}) {
        set(reg, 0x40004000);
    }
    set(0xA08C, 0xAA99AAAA);
    set(0xA08E, 0xDEADBEEF);
    set(0xA08F, 0xDEADBEEF);
    set(0xA090, 0x80000000);
    set(0xA091, 0x40004000);
    for (u32 i = 0; i < 16; ++i) {
        set(0xA094 + 2 * i, 0x80000000);
        set(0xA095 + 2 * i, 0x40004000);
        set(0xA0B4 + 2 * i, 0);
        set(0xA0B5 + 2 * i, 0x3F800000);
    }
    set(0xA0D4, 0x2A00161A);
    return values;
}();

constexpr char BinaryInfoSignature[] = "OrbShdr";

bool HasSignature(const u32* at) {
    return std::memcmp(at, BinaryInfoSignature, 7) == 0;
}

BinaryInfo ReadBinaryInfo(const u32* at) {
    BinaryInfo info;
    std::memcpy(&info, at, sizeof(info));
    return info;
}

} // namespace

void Regs::SetDefaults() {
    reg_array.fill(0);
    std::memcpy(&reg_array[DefaultBlockStart], REG_ARRAY_DEFAULT.data(), sizeof(REG_ARRAY_DEFAULT));
    reg_array[0xA00D] = 0x40004000;
    reg_array[0xA1B6] = 2;
    reg_array[0xA204] = 0x00090000;
    reg_array[0xA205] = 0x00000004;
    reg_array[0xA295] = 0x100;
    reg_array[0xA296] = 0x80;
    reg_array[0xA297] = 2;
    reg_array[0xA2AA] = 0x1000;
    reg_array[0xA2F7] = 0x1000;
    reg_array[0xA2F9] = 5;
    reg_array[0xA2FA] = 0x3F800000;
    reg_array[0xA2FB] = 0x3F800000;
    reg_array[0xA2FC] = 0x3F800000;
    reg_array[0xA2FD] = 0x3F800000;
    reg_array[0xA316] = 0xE;
    reg_array[0xA317] = 0x10;
}

u64 DepthBuffer::GetDepthSliceSize() const {
    ASSERT(z_info.format != ZFormat::Invalid);
    return (static_cast<u64>(depth_slice.tile_max) + 1) * (NumBits() / 8) * NumSamples();
}

u64 ColorBuffer::GetColorSliceSize() const {
    return (static_cast<u64>(slice.tile_max) + 1) * (NumBitsPerBlock(GetDataFmt()) / 8) * NumSamples();
}

const std::array<CompMapping, 16> mrt_swizzles = [] {
    using enum CompSwizzle;
    const auto m = CompMapping::Of;
    return std::array<CompMapping, 16>{
        // Standard
        m(Red, Zero, Zero, Zero), m(Red, Green, Zero, Zero), m(Red, Green, Blue, Zero),
        m(Red, Green, Blue, Alpha),
        // Alternate
        m(Green, Zero, Zero, Zero), m(Red, Alpha, Zero, Zero), m(Red, Green, Alpha, Zero),
        m(Blue, Green, Red, Alpha),
        // StandardReverse
        m(Blue, Zero, Zero, Zero), m(Green, Red, Zero, Zero), m(Blue, Green, Red, Zero),
        m(Alpha, Blue, Green, Red),
        // AlternateReverse
        m(Alpha, Zero, Zero, Zero), m(Alpha, Red, Zero, Zero), m(Alpha, Green, Red, Zero),
        m(Alpha, Red, Green, Blue),
    };
}();

CompMapping ColorBuffer::Swizzle() const {
    // The 5-bit format field can name codes with no components (invalid or unnamed formats);
    // they have no row in the table, so they keep the identity order instead of indexing past it.
    const u32 components = NumComponents(GetDataFmt());
    if (components == 0 || components > 4) {
        return CompMapping::Identity();
    }
    return mrt_swizzles[static_cast<u32>(info.comp_swap) * 4 + components - 1];
}

std::optional<BinaryInfo> FindBinaryInfo(const u32* code) {
    // Guest programs start with s_mov_b32 vcc_hi, <literal>; the literal gives the code length,
    // so the trailer it names may lie any distance past the start. It is the guest's word, so
    // the place it names is read only when the whole trailer lies in guest memory, and then
    // through the host bytes that the check vouched for.
    if (code[0] == 0xBEEB03FF) {
        const VAddr trailer = reinterpret_cast<VAddr>(code) + 8 + u64{code[1]} * 8;
        const auto* at =
            reinterpret_cast<const u32*>(Core::HostBacking(trailer, sizeof(BinaryInfo)));
        if (at != nullptr && HasSignature(at)) {
            return ReadBinaryInfo(at);
        }
    }
    for (u32 i = 0; i < BinaryInfoSearchDwords; ++i) {
        if (HasSignature(code + i)) {
            return ReadBinaryInfo(code + i);
        }
    }
    return std::nullopt;
}

BinaryInfo SearchBinaryInfo(const u32* code) {
    const std::optional<BinaryInfo> info = FindBinaryInfo(code);
    if (!info) {
        UNREACHABLE_MSG("Shader binary info not found.");
    }
    return *info;
}

} // namespace AmdGpu

/*
 * Summarises a guest fetch shader by walking its machine words against a narrow pattern:
 * descriptor loads, buffer loads that use them, optional index offsets, waits and a closing jump.
 * FetchShaderWords turns a pair of user-data registers into a bounded view of guest memory, and
 * both GetFetchShaderCode and TryParseFetchShader go through it. The walk keeps a table of loaded
 * descriptors, so a buffer load must come after the scalar load that fills its registers.
 * ParseFetchShader wraps the same walk and turns a refusal into an assertion failure.
 */
#include <array>
#include <span>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"

namespace Shader::Gcn {

namespace {

// A fetch shader loads a few dozen attributes at most; a walk this long has run off its end.
constexpr u32 MaxFetchShaderWords = 4096;

// Takes `count` bits starting at bit `first`, so Bits(w0, 15, 7) yields bits 15 to 21. `count`
// must stay below 32, because shifting a 32-bit one by 32 is undefined.
constexpr u32 Bits(u32 word, u32 first, u32 count) {
    return (word >> first) & ((1u << count) - 1);
}

// The fetch shader's words as far as its mapping reaches, at most MaxFetchShaderWords, read
// through the memory manager: the address is guest data and may point anywhere. Empty when it
// is unmapped or not word aligned.
std::span<const u32> FetchShaderWords(const Info& info, u32 sgpr_base) {
    const auto user_data = info.UserData();
    // The register pair comes from the guest's shader; it must lie inside the user data.
    ASSERT_MSG(static_cast<u64>(sgpr_base) + 1 < user_data.size(),
               "fetch shader address in user data {} is out of range ({} registers)", sgpr_base,
               user_data.size());
    // The low dword comes first. Widening each half to u64 before the shift keeps the high half
    // from being lost.
    const u64 address = u64{user_data[sgpr_base]} | (u64{user_data[sgpr_base + 1]} << 32);
    if (address % 4 != 0) {
        return {};
    }
    const Core::MemoryManager& memory = *Common::Singleton<Core::MemoryManager>::Instance();
    // The clamped length is rounded down to whole words, so a mapping that ends after 10 more
    // bytes gives 8 bytes, or two words. Fewer than 4 bytes give zero, and the lookup below is
    // then skipped.
    const u64 bytes = memory.ClampOf(address, MaxFetchShaderWords * 4) / 4 * 4;
    const u8* const host = bytes != 0 ? memory.BackingOf(address, bytes) : nullptr;
    if (host == nullptr) {
        return {};
    }
    return {reinterpret_cast<const u32*>(host), static_cast<size_t>(bytes / 4)};
}

} // Anonymous namespace

// An unmapped or misaligned address gives an empty span, whose data pointer is null. The length is
// dropped here, so a caller that walks the words needs its own bound.
const u32* GetFetchShaderCode(const Info& info, u32 sgpr_base) {
    return FetchShaderWords(info, sgpr_base).data();
}

FetchShaderParse TryParseFetchShader(const Info& info, FetchShaderData& data,
                                     std::string* fault) {
    if (!info.has_fetch_shader) {
        return FetchShaderParse::Absent;
    }
    // A recorded summary replaces the walk entirely: its fields are copied out and no guest memory
    // is read. A field added to FetchShaderData must be copied here too.
    if (Info::aot_fetch != nullptr) {
        const auto& recorded = *static_cast<const FetchShaderData*>(Info::aot_fetch);
        data.size = recorded.size;
        data.attributes = recorded.attributes;
        data.vertex_offset_sgpr = recorded.vertex_offset_sgpr;
        data.instance_offset_sgpr = recorded.instance_offset_sgpr;
        return FetchShaderParse::Parsed;
    }
    // Every word here is guest data: what does not follow the pattern is refused with its reason,
    // never asserted on.
    const auto malformed = [&data, fault](std::string reason) {
        // Attributes gathered before the refusal are dropped, so no partial list is left behind.
        // The offset registers keep whatever the walk had already stored.
        data.attributes.clear();
        if (fault != nullptr) {
            *fault = std::move(reason);
        }
        return FetchShaderParse::Malformed;
    };

    struct DescriptorLoad {
        u8 dword_offset;
        u8 sgpr_base;
    };
    // Indexed by the first SGPR of each loaded descriptor. An entry records where that descriptor
    // came from: the SGPR pair holding the table pointer and the dword offset into the table.
    std::array<DescriptorLoad, VertexAttribute::UserDataBase> loads{};
    data.attributes.clear();

    const auto user_data = info.UserData();
    // This must come before FetchShaderWords, which asserts on the same range. Widening to 64 bits
    // keeps a register number of 0xFFFFFFFF from wrapping to 0 and passing.
    if (static_cast<u64>(info.fetch_shader_sgpr_base) + 1 >= user_data.size()) {
        return malformed(fmt::format("fetch shader address in user data {} is out of range ({} "
                                     "registers)",
                                     info.fetch_shader_sgpr_base, user_data.size()));
    }
    const std::span<const u32> code = FetchShaderWords(info, info.fetch_shader_sgpr_base);
    if (code.empty()) {
        return malformed(
            fmt::format("Fetch shader of shader {:#x} is not in guest memory", info.pgm_hash));
    }
    // Every instruction is read whole from the mapped words; a walk that reaches their end has
    // run off the fetch shader or out of its mapping.
    const auto cut = [&] {
        return malformed(fmt::format("Fetch shader has no S_SETPC_B64 in {} words", code.size()));
    };
    u32 index = 0;
    // Each pass either returns or moves `index` forward by one or two words, so the loop ends
    // within code.size() passes.
    while (true) {
        if (index >= code.size()) {
            return cut();
        }
        const u32 w0 = code[index];
        const InstEncoding encoding = GetInstructionEncoding(w0);
        switch (encoding) {
        case InstEncoding::SMRD: {
            if (Bits(w0, 22, 5) != 2) {
                return malformed(fmt::format("Fetch shader has a scalar load other than "
                                             "S_LOAD_DWORDX4: {:#010x}",
                                             w0));
            }
            const u32 sdst = Bits(w0, 15, 7);
            // A descriptor fills four SGPRs and all of them must lie below 104: S100 is the last
            // start accepted, while S101 would reach S104 and is refused.
            if (sdst + 3 >= loads.size()) {
                return malformed(fmt::format("Fetch shader loads a descriptor into S{}", sdst));
            }
            // The base field counts register pairs, so a field of 1 means the pointer is in S2 and
            // S3. The largest value, 2 * 63 = 126, still fits a u8.
            loads[sdst] = {static_cast<u8>(Bits(w0, 0, 8)), static_cast<u8>(2 * Bits(w0, 9, 6))};
            ++index;
            break;
        }
        case InstEncoding::MUBUF:
        case InstEncoding::MTBUF: {
            // Buffer loads take two words. The second must be inside the span before it is read
            // below.
            if (index + 1 >= code.size()) {
                return cut();
            }
            if (data.attributes.size() == MaxFetchShaderAttributes) {
                return malformed(fmt::format("Fetch shader loads more than {} attributes",
                                             MaxFetchShaderAttributes));
            }
            const u32 w1 = code[index + 1];
            // The resource field counts groups of four SGPRs: 2 means S8. Fields from 26 up give
            // 104 or more and are refused before they can index `loads`.
            const u32 srsrc = 4 * Bits(w1, 16, 5);
            if (srsrc >= loads.size()) {
                return malformed(fmt::format("Fetch shader reads a descriptor from S{}", srsrc));
            }
            VertexAttribute attribute{};
            attribute.dest_vgpr = static_cast<u8>(Bits(w1, 8, 8));
            // This is the VGPR that supplies the index. V0, the vertex index, matches
            // InstanceIdType::None, and V3, the instance index, matches Plain.
            attribute.instance_data = static_cast<u8>(Bits(w1, 0, 8));
            attribute.inst_offset = static_cast<u8>(Bits(w0, 0, 8));
            // The source is copied now, so a later scalar load may reuse the same SGPRs for
            // another descriptor without changing this attribute.
            attribute.sgpr_base = loads[srsrc].sgpr_base;
            attribute.dword_offset = loads[srsrc].dword_offset;
            // BUFFER_LOAD_FORMAT_X to _XYZW, or TBUFFER_LOAD_FORMAT_X to _XYZW.
            const u32 opcode = encoding == InstEncoding::MUBUF ? Bits(w0, 18, 7) : Bits(w0, 16, 3);
            if (opcode > 3) {
                return malformed(fmt::format("Fetch shader has a buffer load other than a "
                                             "format load: {:#010x}",
                                             w0));
            }
            // Opcodes 0 to 3 load one to four components, hence the added one.
            attribute.num_elements = static_cast<u8>(opcode + 1);
            // Only typed loads carry a format of their own. For untyped loads data_format stays 0,
            // which makes GetSharp keep the descriptor's format.
            if (encoding == InstEncoding::MTBUF) {
                attribute.data_format = static_cast<u8>(Bits(w0, 19, 4));
                attribute.num_format = static_cast<u8>(Bits(w0, 23, 3));
            }
            data.attributes.push_back(attribute);
            index += 2;
            break;
        }
        case InstEncoding::VOP2: {
            const u32 src0 = Bits(w0, 0, 9);
            const u32 vdst = Bits(w0, 17, 8);
            // V_ADD_I32 of a user-data SGPR into the index register it reads: V0 the vertex
            // index, V3 the instance index.
            if (Bits(w0, 25, 6) != 37 || src0 >= 16 || Bits(w0, 9, 8) != vdst ||
                (vdst != 0 && vdst != 3)) {
                return malformed(fmt::format("Fetch shader has a vector operation other than an "
                                             "index offset: {:#010x}",
                                             w0));
            }
            (vdst == 0 ? data.vertex_offset_sgpr : data.instance_offset_sgpr) =
                static_cast<s8>(src0);
            // The offset fields are written only by this case, so a shader without index offsets
            // leaves them as the caller passed them, -1 in a fresh FetchShaderData.
            ++index;
            break;
        }
        case InstEncoding::VOP1: {
            if (Bits(w0, 9, 8) != 1 || Bits(w0, 0, 9) != 242) { // V_MOV_B32 of 1.0
                return malformed(fmt::format("Fetch shader has a vector move other than of 1.0: "
                                             "{:#010x}",
                                             w0));
            }
            LOG_WARNING(Render_Recompiler, "Fetch shader has V{} = 1.0 which is ignored",
                        Bits(w0, 17, 8));
            ++index;
            break;
        }
        case InstEncoding::SOPP:
            if (Bits(w0, 16, 7) != 12) { // S_WAITCNT
                return malformed(fmt::format(
                    "Fetch shader has a program-flow instruction other than S_WAITCNT: {:#010x}",
                    w0));
            }
            ++index;
            break;
        case InstEncoding::SOP1:
            if (Bits(w0, 8, 8) != 32) { // S_SETPC_B64
                return malformed(fmt::format(
                    "Fetch shader has a scalar operation other than S_SETPC_B64: {:#010x}", w0));
            }
            // The size is in bytes and includes the jump itself: a jump at word 10 gives 44.
            data.size = (index + 1) * 4;
            return FetchShaderParse::Parsed;
        default:
            return malformed(fmt::format("Unexpected instruction encoding in fetch shader 0x{:08X}",
                                         static_cast<u32>(encoding)));
        }
    }
}

bool ParseFetchShader(const Info& info, FetchShaderData& data) {
    std::string fault;
    const FetchShaderParse parse = TryParseFetchShader(info, data, &fault);
    // `fault` is filled only for a malformed shader, so the message has its reason whenever this
    // fires. An absent shader passes and yields false below.
    ASSERT_MSG(parse != FetchShaderParse::Malformed, "{}", fault);
    return parse == FetchShaderParse::Parsed;
}

} // namespace Shader::Gcn

#pragma once

#include <string>

#include "common/small_vector.h"
#include "common/types.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

// One vertex attribute that the fetch shader loads into VGPRs.
struct VertexAttribute {
    enum InstanceIdType : u8 {
        None = 0,
        OverStepRate0 = 1,
        OverStepRate1 = 2,
        Plain = 3,
    };

    // The SGPR base that means "the descriptor lies in the user data itself".
    static constexpr u8 UserDataBase = 104;

    u8 dest_vgpr;
    u8 num_elements;
    u8 sgpr_base;
    u8 dword_offset;
    u8 instance_data;
    u8 inst_offset;
    u8 data_format;
    u8 num_format;

    bool operator==(const VertexAttribute&) const = default;

    // The attribute's vertex-buffer descriptor as the hardware sees it after the fetch shader's
    // offset and format overrides.
    template <typename InfoType>
    AmdGpu::Buffer GetSharp(const InfoType& info) const {
        AmdGpu::Buffer buffer = info.ReadUdReg(sgpr_base, dword_offset);
        buffer.base_address = (buffer.base_address + inst_offset) & ((u64{1} << 40) - 1);
        if (data_format != 0) {
            buffer.data_format = data_format & 0xF;
            buffer.num_format = num_format & 0x7;
        }
        return buffer;
    }
};
static_assert(sizeof(VertexAttribute) == 8);

struct FetchShaderData {
    u32 size{};
    Common::SmallVector<VertexAttribute, 8> attributes;
    s8 vertex_offset_sgpr{-1};
    s8 instance_offset_sgpr{-1};
};

// The fetch shader's code, whose address a vertex shader keeps in user-data registers
// `sgpr_base` (low dword) and `sgpr_base` + 1 (high dword): the host bytes the memory manager
// finds for it, null when the guest has not mapped that address.
const u32* GetFetchShaderCode(const Info& info, u32 sgpr_base);

// The most attributes a fetch shader may load: what the host's vertex input and the pipeline key
// hold.
constexpr u32 MaxFetchShaderAttributes = 32;

enum class FetchShaderParse : u8 {
    Absent,    // the vertex shader calls no fetch shader; `data` is untouched
    Parsed,    // `data` summarises it
    Malformed, // not in guest memory, cut by its mapping's end, longer than the host's vertex
               // input, or not the pattern fetch shaders follow; `fault` says which
};

// Recognises the fetch shader the vertex shader calls and summarises it. Its address and words
// are the guest's: every check is a plain one.
FetchShaderParse TryParseFetchShader(const Info& info, FetchShaderData& data,
                                     std::string* fault = nullptr);

// The same where a fetch shader has already been accepted: true when there is one, false when
// the shader calls none; a malformed one fails an assertion.
bool ParseFetchShader(const Info& info, FetchShaderData& data);

} // namespace Shader::Gcn

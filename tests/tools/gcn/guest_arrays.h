#pragma once

// Shader code as the guest loads it, and shader code and resource descriptors as C arrays for the
// guest sources that tests build into boot images.

#include <cstring>
#include <string>
#include <vector>

#include "common/types.h"
#include "tools/gcn/gcn_code.h"
#include "video_core/amdgpu/registers.h"

namespace KelTest::Gcn {

// Shader code followed by the binary-info trailer the pipeline cache identifies it by.
inline std::vector<u32> WithTrailer(std::vector<u32> words, u64 hash) {
    AmdGpu::BinaryInfo trailer{};
    std::memcpy(trailer.signature, "OrbShdr", 7);
    trailer.length = static_cast<u32>(words.size() * 4);
    trailer.shader_hash = hash;
    const size_t at = words.size();
    words.resize(at + sizeof(trailer) / 4);
    std::memcpy(words.data() + at, &trailer, sizeof(trailer));
    return words;
}

// Shader code as games store it: a code-start move, s_mov_b32 vcc_hi with a literal k saying that
// the trailer lies 8 * (k + 1) bytes in, then the code, zeros up to that place, and the trailer
// of program type `type` with the length of all before it.
inline std::vector<u32> WithCodeStart(const std::vector<u32>& body, u64 hash, u32 type) {
    const u32 k = static_cast<u32>((body.size() * 4 + 8 + 7) / 8 - 1);
    std::vector<u32> words{0xBEEB03FF, k};
    words.insert(words.end(), body.begin(), body.end());
    words.resize(2 * (size_t{k} + 1), 0);
    AmdGpu::BinaryInfo trailer{};
    std::memcpy(trailer.signature, "OrbShdr", 7);
    trailer.type = type;
    trailer.length = static_cast<u32>(words.size() * 4);
    trailer.shader_hash = hash;
    const size_t at = words.size();
    words.resize(at + sizeof(trailer) / 4);
    std::memcpy(words.data() + at, &trailer, sizeof(trailer));
    return words;
}

// The code of shader `file` that the build assembled into `dir`, followed by its trailer, as a C
// array aligned for a program register.
inline std::string ShaderArray(const std::string& dir, const char* name, const char* file,
                               u64 hash) {
    const std::vector<u32> words = WithTrailer(ReadCode(dir + "/" + file + ".bin"), hash);
    return std::string{"static unsigned int "} + name + "[] __attribute__((aligned(256))) = {" +
           WordList(words) + "};\n";
}

// A C array of the descriptor's words with its address left 0; the guest adds the address.
template <typename T>
std::string DescriptorArray(const char* name, const T& descriptor) {
    std::vector<u32> words(sizeof(T) / 4);
    std::memcpy(words.data(), &descriptor, sizeof(T));
    return std::string{"static unsigned int "} + name + "[] = {" + WordList(words) + "};\n";
}

} // namespace KelTest::Gcn

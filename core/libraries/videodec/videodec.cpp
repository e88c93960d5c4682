// Stand-in until the video decoder exists: every libSceVideodec import resolves, and each call
// fails with the library's API failure so that the game plays no video.
#include "core/libraries/videodec/videodec.h"

#include <array>
#include <cstdint>

#include "common/logging/log.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Videodec {

namespace {

constexpr int ORBIS_VIDEODEC_ERROR_API_FAIL = static_cast<int>(0x80C10000);

int Unavailable() {
    LOG_ERROR(Lib_Videodec, "video decoder not available");
    return ORBIS_VIDEODEC_ERROR_API_FAIL;
}

// sceVideodecCreateDecoder, Decode, DeleteDecoder, Flush, MapMemory, QueryResourceInfo, Reset.
constexpr std::array<const char*, 7> Nids{
    "qkgRiwHyheU", "q0W5GJMovMs", "U0kpGF1cl90", "jeigLlKdp5I",
    "kg+lH0V61hM", "leCAscipfFY", "f8AgDv-1X8A",
};

} // namespace

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    for (const char* nid : Nids) {
        sym->AddSymbol(nid, "libSceVideodec", "libSceVideodec",
                       Core::Loader::SymbolType::Function,
                       reinterpret_cast<uint64_t>(&Unavailable));
    }
}

} // namespace Libraries::Videodec

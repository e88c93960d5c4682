// Stand-in until the audio job manager exists: every libSceAjm import resolves, and each call
// fails with the library's own "unknown" error so that the game sees no audio decoding.
#include "core/libraries/ajm/ajm.h"

#include <array>
#include <cstdint>

#include "common/logging/log.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::Ajm {

namespace {

constexpr int ORBIS_AJM_ERROR_UNKNOWN = static_cast<int>(0x80930001);

int Unavailable() {
    LOG_ERROR(Lib_Ajm, "audio job manager not available");
    return ORBIS_AJM_ERROR_UNKNOWN;
}

constexpr std::array<const char*, 22> Nids{
    "NVDXiUesSbA", "WfAiBW8Wcek", "dmDybN--Fn8", "stlghnic3Jc", "ElslOCpOIns", "7jdAXK+2fMo",
    "fFFkk0xfGWs", "-qLsfDAywIY", "1t3ixYNXyuc", "eDFeTyi+G3Y", "MHur6qCsUus", "dl+4eHSzUu4",
    "diXjQNiMu-s", "AxoDrINp4J8", "RbLbuKv8zho", "YDFR0dDVGAg", "rgLjmfdXocI", "bkRHEYG6lEM",
    "pIpGiaYkHkM", "Q3dyFuwGn64", "Wi7DtlLV+KI", "AxhcqVv5AYU",
};

} // namespace

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    for (const char* nid : Nids) {
        sym->AddSymbol(nid, "libSceAjm", "libSceAjm", Core::Loader::SymbolType::Function,
                       reinterpret_cast<uint64_t>(&Unavailable));
    }
}

} // namespace Libraries::Ajm

/*
 * Passes one resolver through a fixed sequence of registrations; nothing is caught here, so an
 * exception from one skips all that follow it.
 */
#include "gpu/served_libraries.h"

#include "core/libraries/ajm/ajm.h"
#include "core/libraries/videodec/videodec.h"

namespace kel {

void RegisterServedLibraries(Core::Loader::SymbolsResolver* sym) {
    Libraries::Kernel::RegisterEventQueue(sym);
    Libraries::Kernel::StartTimerServiceThread();
    Libraries::GnmDriver::RegisterLib(sym);
    Libraries::VideoOut::RegisterLib(sym);
    Libraries::Ajm::RegisterLib(sym);
    Libraries::Videodec::RegisterLib(sym);
}

} // namespace kel

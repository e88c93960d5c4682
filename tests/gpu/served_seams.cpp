// The event-queue and VideoOut registrations for tests of the library's front end, which start the
// library without those drivers: nothing is published, so their imports stay unresolved.
#include "gpu/served_libraries.h"

namespace Libraries::Kernel {
void RegisterEventQueue(Core::Loader::SymbolsResolver*) {}
void StartTimerServiceThread() {}
} // namespace Libraries::Kernel

namespace Libraries::VideoOut {
void RegisterLib(Core::Loader::SymbolsResolver*) {}
} // namespace Libraries::VideoOut

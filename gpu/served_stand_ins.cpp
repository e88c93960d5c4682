// Stand-ins for the event queues, the GNM driver and VideoOut while they are being built. They
// are weak so that the real registrations replace them when they are linked into the library;
// until then the start-up runs without those libraries and their imports stay unresolved.
#include "gpu/served_libraries.h"

namespace Libraries::Kernel {
__attribute__((weak)) void RegisterEventQueue(Core::Loader::SymbolsResolver*) {}
__attribute__((weak)) void StartTimerServiceThread() {}
} // namespace Libraries::Kernel

namespace Libraries::GnmDriver {
__attribute__((weak)) void RegisterLib(Core::Loader::SymbolsResolver*) {}
} // namespace Libraries::GnmDriver

namespace Libraries::VideoOut {
__attribute__((weak)) void RegisterLib(Core::Loader::SymbolsResolver*) {}
} // namespace Libraries::VideoOut

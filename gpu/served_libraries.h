#pragma once

namespace Core::Loader {
class SymbolsResolver;
}

// Registration of every system library the GPU library serves. Each publishes its functions
// through the resolver; an exception ends the start-up as failed.
namespace Libraries::Kernel {
void RegisterEventQueue(Core::Loader::SymbolsResolver* sym);
// Starts the event-queue timer service's loop on a detached thread that runs until the process
// ends.
void StartTimerServiceThread();
} // namespace Libraries::Kernel
namespace Libraries::GnmDriver {
void RegisterLib(Core::Loader::SymbolsResolver* sym);
}
namespace Libraries::VideoOut {
void RegisterLib(Core::Loader::SymbolsResolver* sym);
}

namespace kel {

// In start-up order: event queues and their timer service, the GNM driver (which creates the
// command processor and the renderer), VideoOut, the audio job manager and the video decoder.
void RegisterServedLibraries(Core::Loader::SymbolsResolver* sym);

} // namespace kel

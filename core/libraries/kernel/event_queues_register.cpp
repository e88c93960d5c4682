// Publication of the event-queue functions and the start of their timer service.
#include "core/libraries/kernel/event_queues.h"
#include "core/loader/symbols_resolver.h"
#include "core/memory.h"
#include "gpu/served_libraries.h"

namespace Libraries::Kernel {

void RegisterEventQueue(Core::Loader::SymbolsResolver* sym) {
    // The lambda captures nothing, which lets it convert to a plain ErrnoLocation pointer. It
    // reads the host record on every call, so an errno_location filled in after registration is
    // still picked up; until then it returns null and the errno is dropped.
    SetErrnoLocation([]() -> s32* {
        const auto errno_location = Core::Host().errno_location;
        return errno_location != nullptr ? errno_location() : nullptr;
    });
    // The library is kept per row because the posix_ functions are published under a different one
    // than the sceKernel functions.
    struct Row {
        const char* nid;
        const char* library;
        u64 function;
    };
    // A generic lambda, since every function in the table has its own signature and must be
    // reduced to one integer address.
    const auto f = [](auto* function) { return reinterpret_cast<u64>(function); };
    const Row rows[] = {
        {"nh2IFMgKTv8", "libScePosix", f(&posix_kqueue)},
        {"RW-GEfpnsqg", "libScePosix", f(&posix_kevent)},
        {"D0OdFMjp46I", "libkernel", f(&sceKernelCreateEqueue)},
        {"jpFjmgAC5AE", "libkernel", f(&sceKernelDeleteEqueue)},
        {"fzyMKs9kim0", "libkernel", f(&sceKernelWaitEqueue)},
        {"vz+pg2zdopI", "libkernel", f(&sceKernelGetEventUserData)},
        {"4R6-OvI2cEA", "libkernel", f(&sceKernelAddUserEvent)},
        {"WDszmSbWuDk", "libkernel", f(&sceKernelAddUserEventEdge)},
        {"R74tt43xP6k", "libkernel", f(&sceKernelAddHRTimerEvent)},
        {"J+LF6LwObXU", "libkernel", f(&sceKernelDeleteHRTimerEvent)},
        {"57ZK+ODEXWY", "libkernel", f(&sceKernelAddTimerEvent)},
        {"YWQFUyXIVdU", "libkernel", f(&sceKernelDeleteTimerEvent)},
        {"F6e0kwo4cnk", "libkernel", f(&sceKernelTriggerUserEvent)},
        {"LJDwdSNTnDg", "libkernel", f(&sceKernelDeleteUserEvent)},
        {"mJ7aghmgvfc", "libkernel", f(&sceKernelGetEventId)},
        {"23CPPI1tyBY", "libkernel", f(&sceKernelGetEventFilter)},
        {"kwGyyjohI50", "libkernel", f(&sceKernelGetEventData)},
    };
    // Only the NID, library and address vary; the third argument is libkernel for the libScePosix
    // rows too.
    for (const Row& row : rows) {
        sym->AddSymbol(row.nid, row.library, "libkernel", Core::Loader::SymbolType::Function,
                       row.function);
    }
}

// Separate from RegisterEventQueue, which does not start the timer service itself.
void StartTimerServiceThread() {
    StartTimerService();
}

} // namespace Libraries::Kernel

#include "core/guest_range.h"

#include <pthread.h>

#include "common/singleton.h"
#include "core/memory.h"

namespace Core {
namespace {

// The top of the calling thread's stack, looked up once per thread; 0 when unknown.
u64 StackTop() {
    thread_local u64 top = [] {
        u64 end = 0;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void* address = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attributes, &address, &size) == 0) {
                end = reinterpret_cast<u64>(address) + size;
            }
            pthread_attr_destroy(&attributes);
        }
        return end;
    }();
    return top;
}

// Only the frames above this call are live; the part of the stack below it is not the game's.
[[gnu::noinline]] bool OnCallerStack(VAddr address, u64 size) {
    const u64 here = reinterpret_cast<u64>(__builtin_frame_address(0));
    const u64 top = StackTop();
    return here < top && address >= here && address < top && size <= top - address;
}

} // namespace

bool IsGuestRange(VAddr address, u64 size) {
    if (size == 0) {
        return true;
    }
    if (address == 0 || address + size < address) {
        return false;
    }
    if (OnCallerStack(address, size)) {
        return true;
    }
    const MemoryManager* memory = Common::Singleton<MemoryManager>::Instance();
    while (size > 0) {
        const u64 run = memory->ClampOf(address, size);
        if (run == 0) {
            return false;
        }
        address += run;
        size -= run;
    }
    return true;
}

} // namespace Core

#include "heap_settings.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <gperftools/malloc_extension.h>
#endif

// A frame allocates and frees the same amounts again and again: the driver's command memory at
// each command-pool reset, the recorder's streams, the compile workers' transient memory. A heap
// that hands freed memory back to the system pays a system call now and a page fault for every
// page touched again on the next frame. glibc's does so at every free that leaves a heap's top
// large enough, and even when told to keep its heaps, a thread's heap still grows a page range at
// a time and is unmapped whole when it empties: compile workers then change a mapping's
// protection thousands of times a second, each change holding the mapping lock every other
// thread's page fault waits on.
//
// The heap is tcmalloc's (kel-probe and the benchmarks link it). Its page heap and per-thread
// caches keep what they have grown to and share it between threads; free pages go back to the
// system only at its release rate, set here to never. Memory held stays bounded by the largest
// frame's. In the sanitizer builds the sanitizer's allocator is the heap, and takes no settings.
void heap_settings_apply() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    MallocExtension::instance()->SetMemoryReleaseRate(0.0);
#endif
}

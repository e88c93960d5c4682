#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "memory.h"
#include "memory_state.h"

namespace {

// The calling thread's stack, found once per thread; most buffers the game passes live there.
struct StackRange {
    uint64_t start;
    uint64_t end;
    bool known;
};

thread_local StackRange thread_stack;

const StackRange& current_stack() {
    if (!thread_stack.known) {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void* address = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attributes, &address, &size) == 0) {
                thread_stack.start = reinterpret_cast<uint64_t>(address);
                thread_stack.end = thread_stack.start + size;
            }
            pthread_attr_destroy(&attributes);
        }
        thread_stack.known = true;
    }
    return thread_stack;
}

// The registered mapping that holds `address`: false when there is none; otherwise `*end` is its
// end, or 0 when it does not allow the access asked for.
bool registered_end(uint64_t address, bool write, uint64_t* end) {
    bool found = false;
    host_lock_shared(&memory_lock);
    const uint64_t count = mapping_count.load(std::memory_order_relaxed);
    for (uint64_t i = 0; i < count; ++i) {
        const Mapping& m = mappings[i];
        if (m.address <= address && address - m.address < m.size) {
            const uint32_t needed = write ? MEMORY_WRITE : MEMORY_READ;
            *end = (m.permissions & needed) != 0 ? m.address + m.size : 0;
            found = true;
            break;
        }
    }
    host_unlock_shared(&memory_lock);
    return found;
}

// End of the host mapping that holds `address` with the access asked for, or 0. Memory the
// registry does not know (host heap blocks, other threads' stacks) is looked up in the kernel's
// own list, so that a bad address is refused instead of faulting.
uint64_t host_mapping_end(uint64_t address, bool write) {
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        return 0;
    }
    uint64_t end = 0;
    char line[512];
    while (std::fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long long start = 0;
        unsigned long long stop = 0;
        char permissions[5] = {};
        if (std::sscanf(line, "%llx-%llx %4s", &start, &stop, permissions) == 3 && start <= address &&
            address < stop) {
            const bool allowed = permissions[0] == 'r' && (!write || permissions[1] == 'w');
            end = allowed ? stop : 0;
            break;
        }
        // A line longer than the buffer is finished before the next one is parsed.
        while (std::strchr(line, '\n') == nullptr && std::fgets(line, sizeof(line), maps) != nullptr) {
        }
    }
    std::fclose(maps);
    return end;
}

} // namespace

bool memory_guest_access(const void* pointer, uint64_t size, bool write) {
    uint64_t address = reinterpret_cast<uint64_t>(pointer);
    if (address == 0 || address + size < address) {
        return false;
    }
    const uint64_t limit = address + size;
    while (address < limit) {
        // What the registry says of the game's own mappings is final: their host protection may be
        // stricter or looser while the GPU library watches them.
        uint64_t end = 0;
        if (!registered_end(address, write, &end)) {
            const StackRange& stack = current_stack();
            end = stack.start <= address && address < stack.end ? stack.end : host_mapping_end(address, write);
        }
        if (end == 0) {
            return false;
        }
        address = end;
    }
    return true;
}

int64_t memory_guest_string(const char* text, char* out, uint64_t out_size) {
    if (out_size == 0) {
        return -1;
    }
    uint64_t length = 0;
    uint64_t address = reinterpret_cast<uint64_t>(text);
    while (length < out_size) {
        // Each page is checked before the first byte of it is read.
        const uint64_t page_left = 4096 - ((address + length) & 4095);
        const uint64_t run = page_left < out_size - length ? page_left : out_size - length;
        if (!memory_guest_access(text + length, run, false)) {
            return -1;
        }
        for (uint64_t i = 0; i < run; ++i) {
            out[length] = text[length];
            if (out[length] == '\0') {
                return int64_t(length);
            }
            ++length;
        }
    }
    out[out_size - 1] = '\0';
    return int64_t(out_size);
}

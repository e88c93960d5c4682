#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// The host address that serves an import identity, or 0 when nothing does.
uint64_t runtime_resolve(const char* identity, bool data);

// The symbol name of the identity's NID, or "" when the NID is not in the table.
const char* runtime_api_name(const char* identity);

// Address of the game's process parameter block, set by the TLS set-up before any import is resolved.
extern uint8_t* runtime_procparam;

// One service resolver: (import identity) → host address or 0.
using ServiceResolver = uint64_t (*)(const char* identity);

struct ServiceResolverEntry {
    const char* name;
    ServiceResolver resolve;
};

// One function a resolver answers: a symbol name (or a whole identity) and the host address.
struct Served {
    const char* name;
    uint64_t address;
};

// The address `served` lists for `name`, or 0.
template <size_t N>
uint64_t served_address(const Served (&served)[N], const char* name) {
    for (const Served& entry : served) {
        if (std::strcmp(name, entry.name) == 0) {
            return entry.address;
        }
    }
    return 0;
}

// The service resolvers in the order they are asked; an earlier one wins a name both serve.
extern const ServiceResolverEntry service_resolvers[];
extern const int service_resolver_count;

// Answers of the runtime itself.
struct HeapTraceInfo {
    uint64_t size;
    uint32_t flags;
    uint32_t segment_info;
    uint64_t* mask;
    uint64_t* table;
};

void* guest_memset(void* destination, int value, uint64_t size);
void* guest_memcpy(void* destination, const void* source, uint64_t size);
void* guest_memmove(void* destination, const void* source, uint64_t size);
int guest_memcmp(const void* a, const void* b, uint64_t size);
uint64_t guest_strlen(const char* text);
int guest_strcmp(const char* a, const char* b);
int guest_strncmp(const char* a, const char* b, uint64_t size);
void* guest_procparam();
int32_t guest_neo_mode();
void guest_set_heap_api(void* table);
void guest_heap_trace_info(HeapTraceInfo* info);

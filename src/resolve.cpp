/*
 * Turns the identity of a symbol the game imports into the address of a host function or variable.
 * An identity is a NID followed by library and module fields, separated by '#'. runtime_resolve
 * compares it whole, or by the readable name that runtime_api_name finds for its NID, first with
 * the entries served here, then with the service resolvers in table order, and last with the GPU
 * resolver. The guest_ functions further down are some of the addresses it hands out. An address
 * of 0 makes the search go on to the next stage.
 */
#include "resolve.h"

#include <cstdio>
#include <cstring>

#include "gpu.h"
#include "guest_tls.h"
#include "memory.h"
#include "runtime.h"
#include "service_resolvers.h"

namespace {

struct ApiName {
    const char* nid;
    const char* name;
};

// Every symbol name a resolver of this program serves, with its NID.
constexpr ApiName api_names[] = {
#include "nid_table.inc"
};
constexpr size_t api_name_count = sizeof(api_names) / sizeof(api_names[0]);

// Starts at the '#', so strstr matches the library part of an identity whatever its NID is.
constexpr const char LIBC_INTERNAL[] = "#libSceLibcInternal#1#libSceLibcInternal#257";

uint64_t address_of(const void* function) {
    return reinterpret_cast<uint64_t>(function);
}

// Static storage, because guest_heap_trace_info gives the guest pointers to both, which must stay
// valid after it returns.
uint64_t heap_trace_table[64];
uint64_t heap_trace_mask;

// An unknown NID has the name "", so it matches none of the names asked for here.
bool named(const char* identity, const char* name) {
    return std::strcmp(runtime_api_name(identity), name) == 0;
}

} // namespace

// The order is the order of the search: if two resolvers served the same identity, the earlier one
// would win.
const ServiceResolverEntry service_resolvers[] = {
    {"sync", sync_resolve},       {"thread", thread_resolve},   {"time", time_resolve},
    {"file", file_resolve},       {"service", service_resolve}, {"dialog", dialog_resolve},
    {"np", np_resolve},           {"network", network_resolve}, {"save", save_resolve},
    {"trophy", trophy_resolve},   {"pad", pad_resolve},         {"audio", audio_resolve},
    {"kernel_sync", kernel_sync_resolve}, {"http", http_resolve},
};
const int service_resolver_count = int(sizeof(service_resolvers) / sizeof(service_resolvers[0]));

// Binary search by the part before the first '#', or by the whole text when there is none. It
// answers "" and not null for an unknown NID, so callers can compare the result directly.
const char* runtime_api_name(const char* identity) {
    const char* hash = std::strchr(identity, '#');
    const size_t key_length = hash != nullptr ? size_t(hash - identity) : std::strlen(identity);
    // Needs api_names sorted by NID in strncmp order; an entry out of place could be missed
    // without any error.
    size_t low = 0;
    size_t high = api_name_count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const char* nid = api_names[middle].nid;
        int order = std::strncmp(identity, nid, key_length);
        // A key that is a prefix of a longer NID sorts before it.
        if (order == 0 && nid[key_length] != '\0') {
            order = -1;
        }
        if (order < 0) {
            high = middle;
        } else if (order > 0) {
            low = middle + 1;
        } else {
            return api_names[middle].name;
        }
    }
    return "";
}

uint64_t runtime_resolve(const char* identity, bool data) {
    // Data imports are settled here and never reach the function resolvers, which would give the
    // address of code where the game expects a variable.
    if (data) {
        return std::strcmp(identity, "f7uOxY9mM1U#libkernel#1#libkernel#257") == 0 ? address_of(&runtime_canary) : 0;
    }
    // These seven are matched by name and just for this library. Another function of the same
    // library falls through to the later stages.
    if (std::strstr(identity, LIBC_INTERNAL) != nullptr) {
        const Served libc[] = {
            {"memset", address_of(reinterpret_cast<const void*>(&guest_memset))},
            {"memcpy", address_of(reinterpret_cast<const void*>(&guest_memcpy))},
            {"memmove", address_of(reinterpret_cast<const void*>(&guest_memmove))},
            {"memcmp", address_of(reinterpret_cast<const void*>(&guest_memcmp))},
            {"strlen", address_of(reinterpret_cast<const void*>(&guest_strlen))},
            {"strcmp", address_of(reinterpret_cast<const void*>(&guest_strcmp))},
            {"strncmp", address_of(reinterpret_cast<const void*>(&guest_strncmp))},
        };
        if (const uint64_t address = served_address(libc, runtime_api_name(identity))) {
            return address;
        }
    }
    if (std::strcmp(identity, "vNe1w4diLCs#libkernel#1#libkernel#257") == 0) {
        return address_of(reinterpret_cast<const void*>(&guest_tls_get_addr));
    }
    if (named(identity, "__error") || named(identity, "__errno_location")) {
        return address_of(reinterpret_cast<const void*>(&runtime_errno));
    }
    if (std::strcmp(identity, "959qrazPIrg#libkernel#1#libkernel#257") == 0) {
        return address_of(reinterpret_cast<const void*>(&guest_procparam));
    }
    if (named(identity, "sceKernelIsNeoMode")) {
        return address_of(reinterpret_cast<const void*>(&guest_neo_mode));
    }
    // Here served_address gets the whole identity as its key, so the same NID under another
    // library or version does not match; the table above is keyed by name.
    const Served exact[] = {
        {"p5EcQeEeJAE#libkernel#1#libkernel#257", address_of(reinterpret_cast<const void*>(&guest_set_heap_api))},
        {"NWtTN10cJzE#libSceLibcInternalExt#1#libSceLibcInternal#257",
         address_of(reinterpret_cast<const void*>(&guest_heap_trace_info))},
        {"pO96TwzOm5E#libkernel#1#libkernel#257", address_of(reinterpret_cast<const void*>(&memory_direct_size))},
        {"rTXw65xmLIA#libkernel#1#libkernel#257",
         address_of(reinterpret_cast<const void*>(&memory_allocate_direct))},
        {"L-Q3LEjIbgA#libkernel#1#libkernel#257", address_of(reinterpret_cast<const void*>(&memory_map_direct))},
    };
    if (const uint64_t address = served_address(exact, identity)) {
        return address;
    }
    for (int i = 0; i < service_resolver_count; ++i) {
        if (const uint64_t address = service_resolvers[i].resolve(identity)) {
            return address;
        }
    }
    // The last stage: its result is returned as it is.
    return gpu_resolve(identity);
}

void* guest_memset(void* destination, int value, uint64_t size) {
    return std::memset(destination, value, size);
}

// The ranges must not overlap; guest_memmove is the one that allows it.
void* guest_memcpy(void* destination, const void* source, uint64_t size) {
    return std::memcpy(destination, source, size);
}

void* guest_memmove(void* destination, const void* source, uint64_t size) {
    return std::memmove(destination, source, size);
}

int guest_memcmp(const void* a, const void* b, uint64_t size) {
    return std::memcmp(a, b, size);
}

uint64_t guest_strlen(const char* text) {
    return std::strlen(text);
}

int guest_strcmp(const char* a, const char* b) {
    return std::strcmp(a, b);
}

int guest_strncmp(const char* a, const char* b, uint64_t size) {
    return std::strncmp(a, b, size);
}

void* guest_procparam() {
    return runtime_procparam;
}

int32_t guest_neo_mode() {
    return 0;
}

// Checks the pointer and logs it; the table is neither read nor kept.
void guest_set_heap_api(void* table) {
    if (table == nullptr) {
        stop("null application heap API");
    }
    std::printf("Registered native application heap API at 0x%llx\n",
                (unsigned long long)reinterpret_cast<uint64_t>(table));
}

void guest_heap_trace_info(HeapTraceInfo* info) {
    // The null test must come first, as size is read through the pointer. The guest states the
    // size of its structure there, and a smaller one is refused before any field is written.
    if (info == nullptr || info->size < 32) {
        stop("invalid heap trace info size");
    }
    info->segment_info = 0;
    info->table = heap_trace_table;
    info->mask = &heap_trace_mask;
}

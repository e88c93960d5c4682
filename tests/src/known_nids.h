// Symbols of the platform whose NIDs the game's imports carry, for the tests of the NID text and of
// the runtime's name lookup.
#pragma once

struct KnownNid {
    const char* name;
    const char* nid;
};

inline constexpr KnownNid known_nids[] = {
    {"__stack_chk_guard", "f7uOxY9mM1U"},
    {"__tls_get_addr", "vNe1w4diLCs"},
    {"sceKernelGetProcParam", "959qrazPIrg"},
    {"_sceKernelRtldSetApplicationHeapAPI", "p5EcQeEeJAE"},
    {"sceLibcHeapGetTraceInfo", "NWtTN10cJzE"},
    {"sceKernelGetDirectMemorySize", "pO96TwzOm5E"},
    {"sceKernelAllocateDirectMemory", "rTXw65xmLIA"},
    {"sceKernelMapDirectMemory", "L-Q3LEjIbgA"},
};

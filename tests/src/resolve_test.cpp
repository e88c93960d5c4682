/*
 * Checks how the runtime turns a guest import identity into a symbol name or a host address. An
 * identity is a NID followed by library, library version, module and module version, separated by
 * '#'. runtime_api_name looks at the NID alone and gives "" when it is unknown, while
 * runtime_resolve also weighs the other fields and the data flag and gives 0 for no answer. The
 * remaining tests fix the order of the service resolvers and call the host functions directly,
 * with good arguments and with bad ones that end the process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bootimage.h"
#include "guest_tls.h"
#include "known_nids.h"
#include "memory.h"
#include "resolve.h"

namespace {

// Brings data and function addresses to the integer type that runtime_resolve returns, so that one
// table can hold both.
uint64_t address_of(const void* function) {
    return reinterpret_cast<uint64_t>(function);
}

// Varies only the library version: libc("memset", "2") differs from the answered identity in that
// one field and must be refused.
std::string libc(const std::string& name, const std::string& version = "1") {
    return bootimage::nid(name) + "#libSceLibcInternal#" + version + "#libSceLibcInternal#257";
}

} // namespace

TEST(RuntimeResolve, NameLookup) {
    const char* names[] = {"__stack_chk_guard", "__tls_get_addr", "sceKernelGetProcParam", "memset", "strncmp",
                           "sceKernelMapDirectMemory", "__errno_location"};
    for (const char* name : names) {
        EXPECT_STREQ(runtime_api_name(bootimage::identity(name).c_str()), name);
        // The identity ends at its first '#'; a bare NID is a whole key as well.
        EXPECT_STREQ(runtime_api_name(bootimage::nid(name).c_str()), name);
    }
    // NIDs as they stand in the platform's identities.
    for (const KnownNid& q : known_nids) {
        EXPECT_STREQ(runtime_api_name((std::string(q.nid) + "#libkernel#1#libkernel#257").c_str()), q.name);
    }
    // A key that is a prefix of a table NID is not that NID.
    EXPECT_STREQ(runtime_api_name("f7uOxY9mM1U"), "__stack_chk_guard");
    // One character short of the NID above, and the next line is one too long; the lookup has to
    // compare the length as well as the characters.
    EXPECT_STREQ(runtime_api_name("f7uOxY9mM1#libkernel#1#libkernel#257"), "");
    EXPECT_STREQ(runtime_api_name("f7uOxY9mM1UX#libkernel#1#libkernel#257"), "");
    // Full-length keys without a table entry. EXPECT_STREQ tells null from "", so an unknown key
    // must give an empty string and not a null pointer.
    EXPECT_STREQ(runtime_api_name("AAAAAAAAAAA#libkernel#1#libkernel#257"), "");
    EXPECT_STREQ(runtime_api_name("zzzzzzzzzzz#libkernel#1#libkernel#257"), "");
    EXPECT_STREQ(runtime_api_name(""), "");
}

// The runtime's own answers and the order of its rules.
TEST(RuntimeResolve, OwnAnswersInOrder) {
    // Three identities below, from libkernel, libScePosix and libSceLibcInternal, must all lead to
    // this one function.
    const uint64_t errno_fn = address_of(reinterpret_cast<const void*>(&runtime_errno));
    // Most rules compare the full identity: the heap API is refused when its module version reads
    // 2570 in place of 257. The neo mode rule is the loose one, answering for an invented library
    // and version.
    const struct {
        const char* name;
        std::string identity;
        bool data;
        uint64_t expected;
    } cases[] = {
        {"stack guard as data", "f7uOxY9mM1U#libkernel#1#libkernel#257", true, address_of(&runtime_canary)},
        {"stack guard of library version 2", "f7uOxY9mM1U#libkernel#2#libkernel#257", true, 0},
        {"stack guard as function", "f7uOxY9mM1U#libkernel#1#libkernel#257", false, 0},
        // The data flag is decided first: no other data import is answered.
        {"memset as data", libc("memset"), true, 0},
        {"__error as data", bootimage::identity("__error"), true, 0},
        {"memset", libc("memset"), false, address_of(reinterpret_cast<const void*>(&guest_memset))},
        {"memcpy", libc("memcpy"), false, address_of(reinterpret_cast<const void*>(&guest_memcpy))},
        {"memmove", libc("memmove"), false, address_of(reinterpret_cast<const void*>(&guest_memmove))},
        {"memcmp", libc("memcmp"), false, address_of(reinterpret_cast<const void*>(&guest_memcmp))},
        {"strlen", libc("strlen"), false, address_of(reinterpret_cast<const void*>(&guest_strlen))},
        {"strcmp", libc("strcmp"), false, address_of(reinterpret_cast<const void*>(&guest_strcmp))},
        {"strncmp", libc("strncmp"), false, address_of(reinterpret_cast<const void*>(&guest_strncmp))},
        {"memset of libc version 2", libc("memset", "2"), false, 0},
        {"memset from libkernel", bootimage::identity("memset"), false, 0},
        {"tls lookup", "vNe1w4diLCs#libkernel#1#libkernel#257", false,
         address_of(reinterpret_cast<const void*>(&guest_tls_get_addr))},
        {"tls lookup of another module version", "vNe1w4diLCs#libkernel#1#libkernel#1", false, 0},
        {"__error from libkernel", bootimage::identity("__error"), false, errno_fn},
        {"__error from libScePosix", bootimage::nid("__error") + "#libScePosix#1#libkernel#257", false, errno_fn},
        {"__errno_location from libc", libc("__errno_location"), false, errno_fn},
        {"procparam", "959qrazPIrg#libkernel#1#libkernel#257", false,
         address_of(reinterpret_cast<const void*>(&guest_procparam))},
        {"neo mode from any library", bootimage::nid("sceKernelIsNeoMode") + "#libSceX#3#libSceX#1", false,
         address_of(reinterpret_cast<const void*>(&guest_neo_mode))},
        {"heap API", "p5EcQeEeJAE#libkernel#1#libkernel#257", false,
         address_of(reinterpret_cast<const void*>(&guest_set_heap_api))},
        {"heap API with extra text", "p5EcQeEeJAE#libkernel#1#libkernel#2570", false, 0},
        {"heap trace info", "NWtTN10cJzE#libSceLibcInternalExt#1#libSceLibcInternal#257", false,
         address_of(reinterpret_cast<const void*>(&guest_heap_trace_info))},
        {"direct memory size", "pO96TwzOm5E#libkernel#1#libkernel#257", false,
         address_of(reinterpret_cast<const void*>(&memory_direct_size))},
        {"allocate direct", "rTXw65xmLIA#libkernel#1#libkernel#257", false,
         address_of(reinterpret_cast<const void*>(&memory_allocate_direct))},
        {"map direct", "L-Q3LEjIbgA#libkernel#1#libkernel#257", false,
         address_of(reinterpret_cast<const void*>(&memory_map_direct))},
        {"unknown symbol", bootimage::identity("sceKernelUnservedForTests"), false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_resolve(c.identity.c_str(), c.data), c.expected) << c.name;
    }
}

TEST(RuntimeResolve, ServiceResolversAreAskedInTheirFixedOrder) {
    const char* expected[] = {"sync", "thread", "time", "file", "service", "dialog", "np",
                              "network", "save", "trophy", "pad", "audio", "kernel_sync", "http"};
    // Has to stop the test on a mismatch, since the loop runs to service_resolver_count and would
    // otherwise index past `expected`.
    ASSERT_EQ(service_resolver_count, int(sizeof(expected) / sizeof(expected[0])));
    for (int i = 0; i < service_resolver_count; ++i) {
        EXPECT_STREQ(service_resolvers[i].name, expected[i]);
        EXPECT_NE(service_resolvers[i].resolve, nullptr);
    }
}

TEST(RuntimeResolve, HostAnswersBehave) {
    char buffer[8] = "abcdefg";
    EXPECT_EQ(guest_memset(buffer, 'x', 3), buffer);
    EXPECT_STREQ(buffer, "xxxdefg");
    // The ranges overlap. Bytes 0 to 3, "xxxd", move to 1 to 4 and give "xxxxdfg"; a plain forward
    // byte copy would overwrite the 'd' before reading it and give "xxxxxfg".
    EXPECT_EQ(guest_memmove(buffer + 1, buffer, 4), buffer + 1);
    EXPECT_STREQ(buffer, "xxxxdfg");
    EXPECT_EQ(guest_strlen(buffer), 7u);
    EXPECT_LT(guest_strncmp("abc", "abd", 3), 0);
    // With a limit of 2 the comparison ends after "ab", before the differing third character.
    EXPECT_EQ(guest_strncmp("abc", "abd", 2), 0);
    EXPECT_GT(guest_memcmp("b", "a", 1), 0);
    EXPECT_EQ(guest_neo_mode(), 0);
    uint8_t block[64];
    // guest_procparam answers with whatever this global points at; the block's contents are not
    // read here.
    runtime_procparam = block;
    EXPECT_EQ(guest_procparam(), block);
    EXPECT_EQ(runtime_errno(), runtime_errno());

    // 32 is the accepted size, and the next test shows 31 being refused. Both pointers start null,
    // so the call itself has to supply them.
    HeapTraceInfo info{32, 0, 7, nullptr, nullptr};
    guest_heap_trace_info(&info);
    EXPECT_EQ(info.segment_info, 0u);
    // The pointers are dereferenced below, so a null must end the test here.
    ASSERT_NE(info.table, nullptr);
    ASSERT_NE(info.mask, nullptr);
    EXPECT_EQ(*info.mask, 0u);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(info.table[i], 0u);
    }

    // Capturing has to begin before the call, because the registration message is checked as
    // printed text.
    testing::internal::CaptureStdout();
    guest_set_heap_api(reinterpret_cast<void*>(0x1234560));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Registered native application heap API at 0x1234560\n");
}

TEST(RuntimeResolve, HostAnswersStopOnBadArguments) {
    // EXPECT_EXIT runs the statement in a child process, so exit code 23 does not end the test
    // program; the message is matched against the child's standard error.
    EXPECT_EXIT(guest_set_heap_api(nullptr), testing::ExitedWithCode(23), "RUNTIME_ERROR: null application heap API\n");
    EXPECT_EXIT(guest_heap_trace_info(nullptr), testing::ExitedWithCode(23), "RUNTIME_ERROR: invalid heap trace info size\n");
    HeapTraceInfo small{31, 0, 0, nullptr, nullptr};
    EXPECT_EXIT(guest_heap_trace_info(&small), testing::ExitedWithCode(23), "RUNTIME_ERROR: invalid heap trace info size\n");
}

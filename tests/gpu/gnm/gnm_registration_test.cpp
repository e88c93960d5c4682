/*
 * Checks that driver functions are registered under the right identities and that some of them
 * return fixed values. The suite registers its libraries once, and the tests then look functions
 * up by a string built from NID, library and module, where address 0 means not found. One test
 * walks the whole driver symbol table, another shows that the library name takes part in the
 * lookup, and the last calls resolved addresses through casted function pointers. The casts must
 * match the real signatures, because the lookup yields only an integer.
 */
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "bootimage.h"
#include "core/loader/symbols_resolver.h"
#include "gpu/served_libraries.h"
#include "gpu/videoout/video_out_driver.h"
#include "gpu/gnm/gnm_driver.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_presenter.h"

namespace {

struct Row {
    const char* nid;
    const char* library;
    const char* function;
};

// The macro turns each entry of the shared symbol list into a Row, with #function keeping the
// function's name as text. The test thus reads the list itself, not a copy that could drift.
const Row gnm_rows[] = {
#define KEL_GNM_SYMBOL(nid, library, function) {nid, library, #function},
#include "gpu/gnm/gnm_symbols.inc"
#undef KEL_GNM_SYMBOL
};

// The NID of a function known only by number: the eight bytes of the name, as the NID encodes
// them.
std::string NidOfNumberedFunction(const std::string& name) {
    // The order of the characters matters, since each one's position is its six-bit value.
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    const unsigned long long value = std::stoull(name.substr(5), nullptr, 16);
    std::string out;
    for (int i = 0; i < 11; ++i) {
        const int shift = 58 - 6 * i;
        // Eleven characters carry 66 bits, two more than the value has. The shift runs from 58
        // down to 4 and then to -2, so the last character holds the low four bits followed by two
        // zero bits. Func_0000000000000001 gives ten 'A's and then 1 << 2 = 4, which is 'E'.
        const unsigned bits = shift >= 0 ? (value >> shift) & 0x3F : (value << -shift) & 0x3F;
        out += alphabet[bits];
    }
    return out;
}

u64 Resolve(const std::string& nid, const std::string& library, const std::string& module) {
    return Core::Loader::ResolveIdentity((nid + "#" + library + "#1#" + module + "#1").c_str());
}

u64 ResolveGnm(const char* function, const char* library = "libSceGnmDriver") {
    return Resolve(bootimage::nid(function), library, "libSceGnmDriver");
}

class Registration : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // This resolver is gone before the first test runs, so lookups go through ResolveIdentity
        // and depend on what registration leaves behind.
        Core::Loader::SymbolsResolver resolver;
        Libraries::Kernel::RegisterEventQueue(&resolver);
        Libraries::GnmDriver::RegisterLib(&resolver);
        Libraries::VideoOut::RegisterLib(&resolver);
    }
    static void TearDownTestSuite() {
        // These pointers are globals that outlive the fixture, so they are emptied once the last
        // test has run.
        Libraries::GnmDriver::liverpool.reset();
        Libraries::VideoOut::driver.reset();
        Libraries::GnmDriver::presenter.reset();
    }
};

TEST_F(Registration, DriverTableNidsMatchTheirNames) {
    std::set<std::string> nids;
    int published = 0;
    for (const Row& row : gnm_rows) {
        const std::string name = row.function;
        const std::string expected =
            name.starts_with("Func_") ? NidOfNumberedFunction(name) : bootimage::nid(name);
        EXPECT_EQ(row.nid, expected) << name;
        nids.insert(row.nid);
        const u64 address = Resolve(row.nid, row.library, "libSceGnmDriver");
        EXPECT_NE(address, 0u) << name;
        published += address != 0;
    }
    EXPECT_EQ(std::size(gnm_rows), 254u);
    // Three rows repeat a NID already in the set, so a NID alone does not identify a row. A new
    // row changes the two counts of 254, and this one only if its NID is new.
    EXPECT_EQ(nids.size(), 251u);
    EXPECT_EQ(published, 254);
}

TEST_F(Registration, LibraryNamesSelectTheRows) {
    const u64 clock = ResolveGnm("sceGnmGetGpuCoreClockFrequency");
    ASSERT_NE(clock, 0u);
    EXPECT_EQ(ResolveGnm("sceGnmGetGpuCoreClockFrequency", "libSceGnmGetGpuCoreClockFrequency"),
              clock);
    EXPECT_EQ(reinterpret_cast<u64 (*)()>(clock)(), 800'000'000u);
    // There is no fallback between libraries: the name is found only with the library it was
    // registered under.
    EXPECT_EQ(ResolveGnm("sceGnmFindResources"), 0u);
    EXPECT_NE(ResolveGnm("sceGnmFindResources", "libSceGnmDriverResourceRegistration"), 0u);

    for (const char* name :
         {"sceKernelCreateEqueue", "sceKernelWaitEqueue", "sceKernelGetEventData",
          "sceKernelAddHRTimerEvent", "sceKernelDeleteUserEvent"}) {
        EXPECT_NE(Resolve(bootimage::nid(name), "libkernel", "libkernel"), 0u) << name;
    }
    // The POSIX layer publishes these under their plain names.
    for (const char* name : {"kqueue", "kevent"}) {
        EXPECT_NE(Resolve(bootimage::nid(name), "libScePosix", "libkernel"), 0u) << name;
    }
    for (const char* name : {"sceVideoOutOpen", "sceVideoOutSubmitFlip", "sceVideoOutGetEventId",
                             "sceVideoOutConfigureOutputMode_", "sceVideoOutModeSetAny_",
                             "sceVideoOutSetWindowModeMargins", "sceVideoOutWaitVblank"}) {
        EXPECT_NE(Resolve(bootimage::nid(name), "libSceVideoOut", "libSceVideoOut"), 0u) << name;
    }
}

TEST_F(Registration, FixedAnswers) {
    using Fn0 = s32 (*)();
    const auto call = [](const char* name) { return reinterpret_cast<Fn0>(ResolveGnm(name))(); };
    // The literal is too large for s32, so the cast gives the negative number with the same bits.
    EXPECT_EQ(call("sceGnmSdmaOpen"), static_cast<s32>(0x8EEE00FF));
    EXPECT_EQ(call("sceGnmIsUserPaEnabled"), 0);
    EXPECT_EQ(call("sceGnmDriverInternalRetrieveGnmInterface"), static_cast<s32>(0x80000000));
    EXPECT_EQ(call("sceGnmValidateCommandBuffers"), static_cast<s32>(0x80D13FFF));
    EXPECT_EQ(call("sceRazorCaptureImmediate"), static_cast<s32>(0x80D1500F));
    EXPECT_EQ(call("sceGnmDriverTriggerCapture"), static_cast<s32>(0x80D15001));
    EXPECT_EQ(call("sceGnmGetDbgGcHandle"), -1);
    EXPECT_EQ(call("sceGnmSetGsRingSizes"), 0);
    EXPECT_EQ(call("sceGnmDrawIndexMultiInstanced"), 0);
    EXPECT_EQ(reinterpret_cast<u32 (*)()>(ResolveGnm("sceGnmGetOffChipTessellationBufferSize"))(),
              0x800000u);

    const auto begin = reinterpret_cast<u32 (*)(u32, u64*)>(ResolveGnm("sceGnmBeginWorkload"));
    // Starting at 9 makes the written 1 visible; the refused call with 16 must then clear it to 0.
    u64 workload = 9;
    EXPECT_EQ(begin(15, &workload), 0u);
    EXPECT_EQ(workload, 1u);
    EXPECT_EQ(begin(16, &workload), 1u);
    EXPECT_EQ(workload, 0u);
    EXPECT_EQ(begin(0, nullptr), 3u);
    const auto end = reinterpret_cast<u32 (*)(u64)>(ResolveGnm("sceGnmEndWorkload"));
    EXPECT_EQ(end(0x1000000000000000ull), 2u);
    // This is the largest value accepted: one more, as above, gives 2, and so does 0.
    EXPECT_EQ(end(0x0FFFFFFFFFFFFFFFull), 0u);
    EXPECT_EQ(end(0), 2u);
    const auto create =
        reinterpret_cast<u32 (*)(u64, u32*)>(ResolveGnm("sceGnmCreateWorkloadStream"));
    u32 stream = 0;
    EXPECT_EQ(create(1, &stream), 0u);
    EXPECT_EQ(stream, 1u);
    EXPECT_EQ(create(0, &stream), 3u);
    EXPECT_EQ(create(1, nullptr), 3u);
}

} // namespace

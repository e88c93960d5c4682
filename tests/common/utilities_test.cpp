/*
 * Checks a mixed set of helpers: strings and error texts, small-float and normalised conversions,
 * lock bookkeeping, application identity, instruction decoding, fault classification and host
 * notices. Pure functions are run through value tables, while stateful helpers go through a fixed
 * sequence in which each step relies on the one before. Tests that provoke failed assertions use
 * ThrowScope to turn them into exceptions and capture stderr. The fault test installs a SIGSEGV
 * handler that passes its findings back through globals and leaves by a jump, so it depends on
 * strict setup and restore order.
 */
#include <bit>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/decoder.h"
#include "common/elf_info.h"
#include "common/error.h"
#include "common/host_layers.h"
#include "common/number_utils.h"
#include "common/recursive_lock.h"
#include "common/shared_first_mutex.h"
#include "common/signal_context.h"
#include "common/singleton.h"
#include "common/string_util.h"

#include "common/count_under_lock.h"
#include "common/throw_scope.h"

namespace {

using KelTest::ThrowScope;

TEST(StringUtil, SplitString) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        V pieces;
    };
    // Empty pieces at the start and in the middle are kept, but nothing is added after a final
    // separator: "a," gives one piece and ",," gives two, not three.
    const Case cases[] = {
        {"a,,b", {"a", "", "b"}}, {"a,", {"a"}},  {"", {}},
        {",a", {"", "a"}},         {"abc", {"abc"}}, {",,", {"", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::SplitString(c.text, ','), c.pieces) << c.text;
    }
}

TEST(StringUtil, LowerCaseAndUtf8View) {
    EXPECT_EQ(Common::ToLower("App0/EBOOT.Bin"), "app0/eboot.bin");
    std::string s = "MiXeD\xC3\x89";
    Common::ToLowerInPlace(s);
    EXPECT_EQ(s, "mixed\xC3\x89");  // bytes above ASCII are left alone in the C locale
    EXPECT_EQ(Common::U8stringToString(u8"gpu-3"), "gpu-3");
}

TEST(ErrorText, MatchesTheCLibrary) {
    EXPECT_EQ(Common::NativeErrorToString(ENOENT), "No such file or directory");
    // Set directly before the call, because GetLastErrorMsg reads the current errno and other
    // library calls may overwrite it.
    errno = EACCES;
    EXPECT_EQ(Common::GetLastErrorMsg(), "Permission denied");
    EXPECT_EQ(Common::NativeErrorToString(99999), "Unknown error 99999");
}

TEST(NumberUtils, SmallFloats) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float (*convert)(u16);
        u16 bits;
        float expected;
    };
    // The 11-bit format has 5 exponent and 6 mantissa bits: 0x3C0 is exponent 15 with mantissa 0,
    // so 1.0, and 0x3E0 adds 32/64 for 1.5. With exponent 0 the value is subnormal, so 0x001 is
    // 2^-14 / 64 = 2^-20. The 10-bit format has one mantissa bit less, giving 2^-19. Uf16ToF32
    // also honours a sign bit, as 0xC000 shows.
    const Case cases[] = {
        {NumberUtils::Uf11ToF32, 0x3C0, 1.0f},
        {NumberUtils::Uf11ToF32, 0x7C0, inf},
        {NumberUtils::Uf11ToF32, 0x001, std::ldexp(1.0f, -20)},
        {NumberUtils::Uf11ToF32, 0x000, 0.0f},
        {NumberUtils::Uf11ToF32, 0x3E0, 1.5f},
        {NumberUtils::Uf11ToF32, 0xFBC0, 1.0f},  // bits above the format are ignored
        {NumberUtils::Uf10ToF32, 0x3E0, inf},
        {NumberUtils::Uf10ToF32, 0x1E0, 1.0f},
        {NumberUtils::Uf10ToF32, 0x001, std::ldexp(1.0f, -19)},
        {NumberUtils::Uf16ToF32, 0x3C00, 1.0f},
        {NumberUtils::Uf16ToF32, 0x0001, std::ldexp(1.0f, -24)},
        {NumberUtils::Uf16ToF32, 0xFC00, -inf},
        {NumberUtils::Uf16ToF32, 0xC000, -2.0f},
        {NumberUtils::Uf16ToF32, 0x7BFF, 65504.0f},
        {NumberUtils::Uf16ToF32, 0x83FF, -std::ldexp(1023.0f, -24)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.convert(c.bits), c.expected) << std::hex << c.bits;
    }
    // NaNs keep their mantissa.
    EXPECT_EQ(std::bit_cast<u32>(NumberUtils::Uf11ToF32(0x7C5)), 0x7F800005u);
    // The half-float mantissa 0x200 moves up 13 bits to 0x400000, which together with an all-ones
    // exponent gives 0x7FC00000.
    EXPECT_EQ(std::bit_cast<u32>(NumberUtils::Uf16ToF32(0x7E00)), 0x7FC00000u);
    // Negative zero compares equal to zero, so only the sign bit can tell whether it was
    // preserved.
    EXPECT_TRUE(std::signbit(NumberUtils::Uf16ToF32(0x8000)));
}

// Unsigned values are scaled by 1 / (2^n - 1) and signed ones by 1 / (2^(n-1) - 1), so the largest
// input gives 1.0. The most negative input is not clamped: -128 / 127 is about -1.0079, and for 2
// bits -2 / 1 is -2. Where the scale is inexact, the expected value is written as a multiplication
// by the reciprocal, because exact comparison would notice the different rounding of a division.
TEST(NumberUtils, NormalisedValues) {
    EXPECT_EQ(NumberUtils::U8ToUnorm(255), 1.0f);
    EXPECT_EQ(NumberUtils::U16ToUnorm(65535), 1.0f);
    EXPECT_EQ(NumberUtils::U2ToUnorm(3), 1.0f);
    EXPECT_EQ(NumberUtils::U10ToUnorm(0), 0.0f);
    EXPECT_EQ(NumberUtils::U4ToUnorm(16), 16.0f * (1.0f / 15.0f));  // not masked to 4 bits
    EXPECT_NEAR(NumberUtils::S8ToSnorm(-128), -1.0079f, 1e-4f);
    EXPECT_EQ(NumberUtils::S8ToSnorm(127), 1.0f);
    EXPECT_EQ(NumberUtils::S2ToSnorm(-2), -2.0f);
    EXPECT_EQ(NumberUtils::S2ToSnorm(1), 1.0f);
    EXPECT_EQ(NumberUtils::S4ToSnorm(-8), -8.0f * (1.0f / 7.0f));
    EXPECT_EQ(NumberUtils::S16ToSnorm(32767), 1.0f);
    EXPECT_EQ(NumberUtils::S10ToSnorm(-512), -512.0f * (1.0f / 511.0f));
}

TEST(RecursiveLock, CountsPerThreadAndLock) {
    int a = 0;
    int b = 0;
    using Common::Detail::DecrementRecursiveLock;
    using Common::Detail::IncrementRecursiveLock;
    using Common::Detail::RecursiveLockType;
    // True marks the outermost acquisition by this thread, false a nested one; likewise, a
    // decrement returns true only when the count reaches zero. The integers serve merely as
    // addresses that identify a lock.
    EXPECT_TRUE(IncrementRecursiveLock(&a, RecursiveLockType::Shared));
    EXPECT_FALSE(IncrementRecursiveLock(&a, RecursiveLockType::Shared));
    EXPECT_TRUE(IncrementRecursiveLock(&b, RecursiveLockType::Exclusive));
    // Another thread keeps its own count.
    std::thread([&] {
        // Succeeds with another type although the main thread still holds a shared count on the
        // same address: these functions keep counts and do not exclude other threads.
        EXPECT_TRUE(IncrementRecursiveLock(&a, RecursiveLockType::Exclusive));
        EXPECT_TRUE(DecrementRecursiveLock(&a, RecursiveLockType::Exclusive));
    }).join();
    EXPECT_FALSE(DecrementRecursiveLock(&a, RecursiveLockType::Shared));
    EXPECT_TRUE(DecrementRecursiveLock(&a, RecursiveLockType::Shared));
    EXPECT_TRUE(DecrementRecursiveLock(&b, RecursiveLockType::Exclusive));
    // Released for good: the next acquisition may choose another type.
    EXPECT_TRUE(IncrementRecursiveLock(&a, RecursiveLockType::Exclusive));
    EXPECT_TRUE(DecrementRecursiveLock(&a, RecursiveLockType::Exclusive));
}

TEST(RecursiveLock, MisuseIsFatal) {
    ThrowScope scope;
    int lock = 0;
    using Common::Detail::DecrementRecursiveLock;
    using Common::Detail::IncrementRecursiveLock;
    using Common::Detail::RecursiveLockType;
    testing::internal::CaptureStderr();
    EXPECT_THROW(DecrementRecursiveLock(&lock, RecursiveLockType::Shared), std::runtime_error);
    EXPECT_TRUE(IncrementRecursiveLock(&lock, RecursiveLockType::Shared));
    // While the count is above zero the type is fixed, so acquiring or releasing with the other
    // type fails the assertion.
    EXPECT_THROW(IncrementRecursiveLock(&lock, RecursiveLockType::Exclusive), std::runtime_error);
    EXPECT_THROW(DecrementRecursiveLock(&lock, RecursiveLockType::Exclusive), std::runtime_error);
    // Still returns true, which shows that the two rejected calls left the count at one.
    EXPECT_TRUE(DecrementRecursiveLock(&lock, RecursiveLockType::Shared));
    EXPECT_THROW(DecrementRecursiveLock(&lock, RecursiveLockType::Shared), std::runtime_error);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Assertion Failed!"), std::string::npos);
}

TEST(SharedFirstMutex, ReadersShareWritersExclude) {
    Common::SharedFirstMutex mutex;
    mutex.lock_shared();
    mutex.lock_shared();  // a second reader is not held back
    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        mutex.lock();
        writer_in = true;
        mutex.unlock();
    });
    // Gives the writer time to reach lock(). If it is slower than that, the check below still
    // passes, so a loaded machine cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(writer_in.load());
    // A reader arriving while the writer waits still gets in.
    std::thread late_reader([&] {
        mutex.lock_shared();
        mutex.unlock_shared();
    });
    // Would hang if waiting writers held back new readers, because the main thread gives up its
    // shared holds only after this join.
    late_reader.join();
    EXPECT_FALSE(writer_in.load());
    // Both shared holds must go before the writer can enter; joining it afterwards makes the final
    // check certain.
    mutex.unlock_shared();
    mutex.unlock_shared();
    writer.join();
    EXPECT_TRUE(writer_in.load());

    // Four threads with 5000 rounds each should reach 20000; increments lost through poor
    // exclusion would lower the total.
    EXPECT_EQ(KelTest::CountUnderLock(mutex, 4, 5000), 20000u);
}

TEST(ElfInfo, IdentityNeedsInitialisation) {
    Common::ElfInfo info;
    {
        ThrowScope scope;
        testing::internal::CaptureStderr();
        EXPECT_THROW((void)info.GameSerial(), std::runtime_error);
        EXPECT_THROW((void)info.GetPSFAttributes(), std::runtime_error);
        // Ends the capture and drops the expected assertion text; a capture left open would clash
        // with the next one.
        testing::internal::GetCapturedStderr();
    }
    info.game_serial = "CUSA00001";
    info.psf_attributes.raw = (1u << 1) | (1u << 23) | (1u << 31);
    // Both getters assert until this flag is set, so it comes after the fields they return.
    info.initialized = true;
    EXPECT_EQ(info.GameSerial(), "CUSA00001");
    const auto attributes = info.GetPSFAttributes();
    EXPECT_TRUE(attributes.enter_button_cross);
    EXPECT_TRUE(attributes.support_neo_mode);
    EXPECT_TRUE(attributes.display_location);
    EXPECT_FALSE(attributes.support_hdr);
    attributes.raw == 0 ? ADD_FAILURE() : (void)0;
    Common::PSFAttributes hdr{};
    hdr.support_hdr = 1;
    hdr.support_ps_vr = 1;
    hdr.special_res_ps_button_suspend = 1;
    // Checks the opposite direction: setting named flags must produce exactly these raw bits and
    // no others.
    EXPECT_EQ(hdr.raw, (1u << 29) | (1u << 14) | (1u << 8));
}

TEST(Decoder, DecodesLongModeInstructions) {
    // mov dword ptr [rax+0x10], ecx
    const u8 code[] = {0x89, 0x48, 0x10, 0xCC, 0xCC};
    ZydisDecodedInstruction inst;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    ASSERT_TRUE(ZYAN_SUCCESS(Common::Decoder::Instance()->decodeInstruction(inst, operands, code,
                                                                            sizeof(code))));
    EXPECT_EQ(inst.mnemonic, ZYDIS_MNEMONIC_MOV);
    // Only the three bytes of the instruction are consumed, although the buffer passed in is
    // longer.
    EXPECT_EQ(inst.length, 3);
    EXPECT_EQ(operands[0].type, ZYDIS_OPERAND_TYPE_MEMORY);
    EXPECT_EQ(operands[0].mem.base, ZYDIS_REGISTER_RAX);
    EXPECT_EQ(operands[1].reg.value, ZYDIS_REGISTER_ECX);
    // push rbp: 64-bit stack width
    const u8 push[] = {0x55};
    ASSERT_TRUE(ZYAN_SUCCESS(Common::Decoder::Instance()->decodeInstruction(inst, operands, push,
                                                                            sizeof(push))));
    // The same byte in 32-bit mode would give a width of 32, so this confirms that the decoder
    // runs in 64-bit mode.
    EXPECT_EQ(inst.operand_width, 64);
    // 0x48 is a REX prefix with no opcode after it, so decoding must report failure instead of
    // reading past the buffer.
    const u8 truncated[] = {0x48};
    EXPECT_FALSE(ZYAN_SUCCESS(Common::Decoder::Instance()->decodeInstruction(
        inst, operands, truncated, sizeof(truncated))));
}

// Real faults: the handler reads the context through the accessors and jumps back.
sigjmp_buf g_fault_jump;
// Globals, because a signal handler receives no argument of the test's choosing. They are valid
// only after a fault has been caught.
void* g_fault_rip = nullptr;
bool g_fault_write = false;
bool g_fault_execute = false;

void FaultHandler(int, siginfo_t*, void* ctx) {
    g_fault_rip = Common::GetRip(ctx);
    g_fault_write = Common::IsWriteError(ctx);
    g_fault_execute = Common::IsExecuteError(ctx);
    // Returning normally would run the faulting instruction again and fault forever. The jump also
    // restores the signal mask saved by sigsetjmp; otherwise SIGSEGV would stay blocked and the
    // next fault would end the process.
    siglongjmp(g_fault_jump, 1);
}

TEST(SignalContext, ReportsFaultKind) {
    const long page = sysconf(_SC_PAGESIZE);
    void* mem = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    // Has to be stored while the page is still writable. It gives the later call a valid
    // instruction, so only the missing execute permission can stop it.
    static_cast<u8*>(mem)[0] = 0xC3;  // ret
    ASSERT_EQ(mprotect(mem, static_cast<size_t>(page), PROT_READ), 0);

    struct sigaction action{};
    struct sigaction previous{};
    action.sa_sigaction = FaultHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &action, &previous), 0);

    // volatile keeps the compiler from dropping the store and the unused read that are meant to
    // fault.
    volatile u8* bytes = static_cast<volatile u8*>(mem);
    // The direct call returns 0 and enters the block. The handler's jump makes it return 1, which
    // skips the block, so ADD_FAILURE is reached only if nothing faulted.
    if (sigsetjmp(g_fault_jump, 1) == 0) {
        bytes[1] = 1;
        ADD_FAILURE() << "write did not fault";
    }
    EXPECT_TRUE(g_fault_write);
    EXPECT_FALSE(g_fault_execute);

    // A read-only page would satisfy the read, so all access is removed to make it fault.
    ASSERT_EQ(mprotect(mem, static_cast<size_t>(page), PROT_NONE), 0);
    if (sigsetjmp(g_fault_jump, 1) == 0) {
        (void)bytes[1];
        ADD_FAILURE() << "read did not fault";
    }
    EXPECT_FALSE(g_fault_write);
    EXPECT_FALSE(g_fault_execute);

    // Readable again but not executable, so the call below fails on the instruction fetch and not
    // on a missing read permission.
    ASSERT_EQ(mprotect(mem, static_cast<size_t>(page), PROT_READ), 0);
    if (sigsetjmp(g_fault_jump, 1) == 0) {
        reinterpret_cast<void (*)()>(mem)();
        ADD_FAILURE() << "call did not fault";
    }
    EXPECT_TRUE(g_fault_execute);
    // The fetch fails at the call target itself, so the saved instruction pointer is the start of
    // the page, not the calling code.
    EXPECT_EQ(g_fault_rip, mem);

    // Puts the earlier handler back so that a genuine crash in a later test does not jump into
    // this finished function.
    sigaction(SIGSEGV, &previous, nullptr);
    munmap(mem, static_cast<size_t>(page));
}

TEST(HostLayers, NotificationsGoToStandardError) {
    testing::internal::CaptureStderr();
    brinNotifications::QueueNotification("Trophy unlocked", {1, 5.0f, "icon.png"});
    Core::Devtools::Layer::DrawNullGpuNotice();
    // Only the title reaches the output, with a "GPU: " prefix; the id, duration and icon name do
    // not appear.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GPU: Trophy unlocked\nUnexpected null GPU request\n");
    EXPECT_FALSE(Core::Devtools::Layer::ShouldKeepDrawing());
}

} // namespace

/*
 * Tests the thread-local storage that the runtime gives to guest threads: the size arithmetic, the
 * control block found through the GS base, the address lookup by module and offset, and the
 * refusals. tls_block_layout works from its arguments alone, while the lookups need the runtime
 * configured through tls_fixture. Configuring twice ends the process, so the tests share that one
 * set-up. Checks on attached threads run in threads of their own, and refusals run in child
 * processes that must exit with code 23.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "guest_tls.h"
#include "resolve.h"
#include "threads/tls_fixture.h"

namespace {

// Only size and alignment matter to the layout, so the module has no template bytes and the id 1.
GuestModule tls_module(uint64_t memsz, uint64_t align) {
    return {0, 0x1000, ~uint64_t(0), 0, 0, memsz, align, 1};
}

// The GS base belongs to the calling thread, so this has to be called on the thread under test.
const uint64_t* tcb_words() {
    return reinterpret_cast<const uint64_t*>(gs_base());
}

} // namespace

TEST(RuntimeGuestTls, BlockLayout) {
    // The static size is memsz rounded up to the module's own alignment: 0x31 at 16 gives 0x40.
    // The block's alignment is at least 64. Index 0 adds 64 bytes for the control block, and the
    // allocation rounds the length up to the block's alignment: 0x30 + 0x40 = 0x70 becomes 0x80,
    // and 0x100 + 0x40 = 0x140 at 256 becomes 0x200.
    const struct {
        uint64_t memsz, align, index;
        TlsBlockLayout expected;
    } cases[] = {
        // An empty module still gets a byte; module 0 gets just its control block.
        {0, 1, 1, {0, 64, 1, 64}},
        {0, 1, 0, {0, 64, 64, 64}},
        {0x30, 16, 0, {0x30, 64, 0x70, 0x80}},
        {0x31, 16, 1, {0x40, 64, 0x40, 0x40}},
        {0x10, 256, 0, {0x100, 256, 0x140, 0x200}},
        {0x1000, 4096, 1, {0x1000, 4096, 0x1000, 0x1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "memsz " << c.memsz << " align " << c.align << " index " << c.index);
        const TlsBlockLayout got = tls_block_layout(tls_module(c.memsz, c.align), c.index);
        EXPECT_EQ(got.static_size, c.expected.static_size);
        EXPECT_EQ(got.alignment, c.expected.alignment);
        EXPECT_EQ(got.length, c.expected.length);
        EXPECT_EQ(got.allocation, c.expected.allocation);
    }
}

// The control block of an attached thread, its module blocks and what __tls_get_addr answers.
TEST(RuntimeGuestTls, AttachedThreadSeesItsOwnBlocks) {
    const TlsFixture& f = tls_fixture();
    EXPECT_EQ(runtime_procparam, f.image + 0x3000);
    std::thread([&] {
        runtime_tls_attach();
        const uint64_t* tcb = tcb_words();
        ASSERT_NE(tcb, nullptr);
        // The block holds its own address, so guest code can get a plain pointer to it with one
        // load relative to GS.
        EXPECT_EQ(tcb[TCB_WORD_SELF], reinterpret_cast<uint64_t>(tcb));
        EXPECT_EQ(tcb[TCB_WORD_CANARY], runtime_canary);
        EXPECT_EQ(tcb[3], 0u);
        EXPECT_EQ(tcb[4], 0u);
        EXPECT_EQ(tcb[6], 0u);
        EXPECT_EQ(tcb[7], 0u);
        // The block of the module with id m is listed in dtv[m + 1]: id 1 in dtv[2] and id 2 in
        // dtv[3].
        const auto* dtv = reinterpret_cast<const uint64_t*>(tcb[TCB_WORD_DTV]);
        EXPECT_EQ(dtv[0], 1u);
        EXPECT_EQ(dtv[1], 2u);

        // Module 0 lies just below the thread pointer: template bytes, then zeroes.
        TlsIndex first{1, 0};
        auto* block0 = static_cast<uint8_t*>(guest_tls_get_addr(&first));
        EXPECT_EQ(reinterpret_cast<uint64_t>(block0), dtv[2]);
        // The ids in TlsIndex start at 1, so this is module 0. Its static size is 0x30, and it
        // must end exactly where the control block begins.
        EXPECT_EQ(block0 + 0x30, reinterpret_cast<const uint8_t*>(tcb));
        EXPECT_EQ(reinterpret_cast<uint64_t>(block0) % 64, 0u);
        for (int i = 0; i < 0x30; ++i) {
            EXPECT_EQ(block0[i], i < 0x10 ? 0xA5 : 0) << i;
        }
        // 0x1FF is the last offset inside this module, as 0x200 is refused in the death test.
        // Taking it off again gives the start of the block.
        TlsIndex second{2, 0x1FF};
        auto* last = static_cast<uint8_t*>(guest_tls_get_addr(&second));
        EXPECT_EQ(reinterpret_cast<uint64_t>(last) - 0x1FF, dtv[3]);
        EXPECT_EQ(dtv[3] % 256, 0u);
        const auto* block1 = reinterpret_cast<const uint8_t*>(dtv[3]);
        EXPECT_EQ(std::memcmp(block1, "\1\2\3\4\0\0", 6), 0);

        // Attaching again keeps the blocks; the handle replaces the record pointer in word 2.
        runtime_tls_attach();
        EXPECT_EQ(tcb_words(), tcb);
        int handle = 0;
        runtime_set_thread_handle(&handle);
        EXPECT_EQ(tcb[TCB_WORD_THREAD], reinterpret_cast<uint64_t>(&handle));
        runtime_tls_detach();
        // Only the address is compared here; the control block is not read after the detach.
        EXPECT_EQ(tcb_words(), tcb) << "detach leaves the GS base alone";
    }).join();
}

TEST(RuntimeGuestTls, ThreadsGetSeparateBlocksAndTheirOwnErrno) {
    tls_fixture();
    uint8_t* blocks[2] = {};
    int32_t* errnos[2] = {};
    std::atomic<int> written{0};
    auto body = [&](int t) {
        // __tls_get_addr on a thread that never attached attaches it first.
        TlsIndex index{2, 0};
        blocks[t] = static_cast<uint8_t*>(guest_tls_get_addr(&index));
        const auto* dtv = reinterpret_cast<const uint64_t*>(tcb_words()[TCB_WORD_DTV]);
        EXPECT_EQ(reinterpret_cast<uint64_t>(blocks[t]), dtv[3]);
        blocks[t][0] = uint8_t(0x10 + t);
        errnos[t] = runtime_errno();
        *errnos[t] = 100 + t;
        // Both threads have written before either reads back.
        written.fetch_add(1);
        // The wait shows that neither thread's write reaches the other. It also keeps both threads
        // attached at once; otherwise the second could be given memory that the first had
        // released, and the address checks at the end would fail.
        while (written.load() < 2) {
            std::this_thread::yield();
        }
        EXPECT_EQ(blocks[t][0], 0x10 + t);
        EXPECT_EQ(*runtime_errno(), 100 + t);
        runtime_tls_detach();
    };
    std::thread a(body, 0);
    std::thread b(body, 1);
    a.join();
    b.join();
    // Both threads have ended, so these pointers are compared but must not be read through.
    EXPECT_NE(blocks[0], blocks[1]);
    EXPECT_NE(errnos[0], errnos[1]);
}

TEST(RuntimeGuestTls, CanaryIsRandomWithAZeroLowByte) {
    tls_fixture();
    // On a little-endian machine the low byte comes first in memory. A zero there ends C strings,
    // so a string read does not run on into the canary and a string copy cannot write it whole.
    EXPECT_EQ(runtime_canary & 0xFF, 0u);
    EXPECT_NE(runtime_canary, 0u);
    EXPECT_EQ(runtime_tls_fault_count(), 0u);
}

// Every refusal is a runtime error (exit 23) with its reason.
TEST(RuntimeGuestTlsDeathTest, RefusedMetadataAndIndexes) {
    // In this style the child starts the program anew and runs this test from the top to its own
    // EXPECT_EXIT. It therefore begins with an unconfigured runtime, whatever earlier tests did in
    // the parent.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    static uint8_t image[0x2000];
    // The last five fields are the template's address, its size in the file, the size in memory,
    // the alignment and the TLS id.
    const GuestModule good = {0, 0x2000, ~uint64_t(0), 0x100, 0x10, 0x20, 16, 1};
    auto configure_with = [&](GuestModule module, uint64_t count = 1, uint64_t procparam = 0x1000) {
        // Nine records exist so that a count of 9 is refused for its value without pointing past
        // the array. Ids must follow the order of the records, so the second gets 2.
        GuestModule records[9] = {module, module};
        records[1].tls_id = 2;
        runtime_configure(image, sizeof(image), records, count, procparam);
    };
    const auto exits = testing::ExitedWithCode(23);
    EXPECT_EXIT(configure_with(good, 0), exits, "RUNTIME_ERROR: bad runtime metadata\n");
    EXPECT_EXIT(configure_with(good, 9), exits, "RUNTIME_ERROR: bad runtime metadata\n");
    // An offset of 0x2000 equals the image size and so is the first one outside it.
    EXPECT_EXIT(configure_with(good, 1, 0x2000), exits, "RUNTIME_ERROR: bad runtime metadata\n");
    // Each row breaks one rule and sits close to its limit: 0x100001 is one byte above 1 MiB, and
    // 0x1FF8 + 0x10 = 0x2008 runs 8 bytes past the image. The address 0x2001 comes with no
    // template bytes, so the address alone is at fault.
    const struct {
        const char* what;
        GuestModule module;
    } bad[] = {
        {"tls id", {0, 0x2000, ~uint64_t(0), 0x100, 0x10, 0x20, 16, 2}},
        {"filesz above memsz", {0, 0x2000, ~uint64_t(0), 0x100, 0x21, 0x20, 16, 1}},
        {"memsz above 1 MiB", {0, 0x2000, ~uint64_t(0), 0x100, 0x10, 0x100001, 16, 1}},
        {"alignment not a power of two", {0, 0x2000, ~uint64_t(0), 0x100, 0x10, 0x20, 24, 1}},
        {"alignment 0", {0, 0x2000, ~uint64_t(0), 0x100, 0x10, 0x20, 0, 1}},
        {"alignment above 4096", {0, 0x2000, ~uint64_t(0), 0x100, 0x10, 0x20, 8192, 1}},
        {"template address beyond the image", {0, 0x2000, ~uint64_t(0), 0x2001, 0, 0x20, 16, 1}},
        {"template running past the image", {0, 0x2000, ~uint64_t(0), 0x1FF8, 0x10, 0x20, 16, 1}},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(configure_with(c.module), exits, "RUNTIME_ERROR: bad TLS module metadata\n");
    }
    // A template that ends exactly at the image end is accepted; configuring twice is not.
    EXPECT_EXIT(
        {
            configure_with({0, 0x2000, ~uint64_t(0), 0x1FF0, 0x10, 0x20, 16, 1});
            configure_with(good);
        },
        exits, "RUNTIME_ERROR: runtime already configured\n");
    EXPECT_EXIT(runtime_tls_attach(), exits, "RUNTIME_ERROR: TLS is not configured\n");

    // This has to stay below the attach check above: a child runs the lines before its own check,
    // and with the runtime configured that attach would no longer be refused.
    tls_fixture();
    // Id 0 lies below the first module and id 3 above the last. 0x30 and 0x200 are the sizes of
    // the two modules, so each is the first offset past the end.
    const TlsIndex indexes[] = {{0, 0}, {3, 0}, {1, 0x30}, {2, 0x200}};
    for (TlsIndex index : indexes) {
        SCOPED_TRACE(testing::Message() << index.module << ":" << index.offset);
        EXPECT_EXIT(guest_tls_get_addr(&index), exits, "RUNTIME_ERROR: invalid dynamic TLS module or offset\n");
    }
    EXPECT_EXIT(guest_tls_get_addr(nullptr), exits, "RUNTIME_ERROR: invalid dynamic TLS module or offset\n");
}

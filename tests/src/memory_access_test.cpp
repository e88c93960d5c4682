// Checks of game pointers before the services use them: what the registry says of the game's
// mappings, the caller's stack, other host memory, and texts read page by page.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "memory.h"
#include "memory_state.h"

namespace {

constexpr uint64_t PAGE = 4096;

// Two host pages: the first read-write, the second inaccessible.
struct PageWithGuard {
    uint8_t* base;
    PageWithGuard() {
        base = static_cast<uint8_t*>(mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base + PAGE, PAGE, PROT_NONE);
    }
    ~PageWithGuard() { munmap(base, 2 * PAGE); }
};

void register_mapping(void* address, uint64_t size, uint32_t permissions) {
    host_lock(&memory_lock);
    memory_append_locked(reinterpret_cast<uint64_t>(address), size, static_cast<uint8_t*>(address), permissions);
    host_unlock(&memory_lock);
}

} // namespace

TEST(MemoryGuestAccess, HostMemoryByItsProtection) {
    char stack_buffer[64];
    void* heap = std::malloc(256);
    PageWithGuard pages;
    static const char read_only[] = "constant";
    const struct {
        const void* pointer;
        uint64_t size;
        bool write;
        bool expected;
        const char* what;
    } cases[] = {
        {nullptr, 0, false, false, "null"},
        {nullptr, 4, false, false, "null with a size"},
        {reinterpret_cast<void*>(16), 4, false, false, "low page"},
        {reinterpret_cast<void*>(~uint64_t(0) - 8), 16, false, false, "wrapping range"},
        {stack_buffer, sizeof(stack_buffer), true, true, "own stack"},
        {heap, 256, true, true, "host heap"},
        {read_only, sizeof(read_only), false, true, "read-only data, read"},
        {read_only, sizeof(read_only), true, false, "read-only data, written"},
        {pages.base, PAGE, true, true, "whole open page"},
        {pages.base + PAGE - 8, 16, false, false, "range running into the guard page"},
        {pages.base + PAGE, 1, false, false, "guard page"},
        {pages.base + 100, 0, false, true, "empty range on a mapped page"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(memory_guest_access(c.pointer, c.size, c.write), c.expected) << c.what;
    }
    std::free(heap);
}

// The registry's word on the game's mappings is final, whatever the host protection says just now.
TEST(MemoryGuestAccess, RegisteredMappingsByTheirPermissions) {
    PageWithGuard readable;
    register_mapping(readable.base, PAGE, MEMORY_READ);
    EXPECT_TRUE(memory_guest_access(readable.base, PAGE, false));
    EXPECT_FALSE(memory_guest_access(readable.base, PAGE, true));
    // Three pages: host read-write, then one the GPU library has protected to watch it (registered
    // read-write), then an inaccessible one nobody registered.
    auto* pages = static_cast<uint8_t*>(mmap(nullptr, 3 * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(pages, PAGE, PROT_READ | PROT_WRITE);
    register_mapping(pages + PAGE, PAGE, MEMORY_READ | MEMORY_WRITE);
    EXPECT_TRUE(memory_guest_access(pages + PAGE, PAGE, true));
    EXPECT_TRUE(memory_guest_access(pages, 2 * PAGE, true)) << "host page, then a registered one";
    EXPECT_FALSE(memory_guest_access(pages + PAGE, PAGE + 1, false)) << "past the registered end";
    munmap(pages, 3 * PAGE);
}

TEST(MemoryGuestString, CopiesCutsAndStopsAtBadPages) {
    PageWithGuard pages;
    char out[16];
    EXPECT_EQ(memory_guest_string("hello", out, sizeof(out)), 5);
    EXPECT_STREQ(out, "hello");
    EXPECT_EQ(memory_guest_string("0123456789abcdefXYZ", out, sizeof(out)), 16);
    EXPECT_STREQ(out, "0123456789abcde");
    EXPECT_EQ(memory_guest_string(nullptr, out, sizeof(out)), -1);
    EXPECT_EQ(memory_guest_string("x", out, 0), -1);
    // A text that ends on the last byte before an inaccessible page is read; one that runs on is not.
    char* end = reinterpret_cast<char*>(pages.base + PAGE);
    std::memcpy(end - 4, "abc", 4);
    EXPECT_EQ(memory_guest_string(end - 4, out, sizeof(out)), 3);
    std::memcpy(end - 4, "abcd", 4);
    EXPECT_EQ(memory_guest_string(end - 4, out, sizeof(out)), -1);
}

/*
 * Keeps the set of object addresses the runtime has registered, so a value found in a game
 * variable can be tested before it is dereferenced. The set is an open-addressed hash table with
 * linear probing. Writers hold the mutex from registry() while adding an address and publishing
 * it, whereas lookups take no lock and rely on acquire loads pairing with release stores.
 * Addresses are added and never removed, which is what lets a probe stop at the first empty slot.
 */
#include "services/sync_registry.h"

#include <cstdlib>
#include <sys/syscall.h>
#include <unistd.h>

namespace sync_service {
namespace {

// The size is a power of two and mask is size - 1, so masking replaces a modulo. Both fields
// travel behind one pointer, so a reader never pairs old slots with a new mask.
struct Table {
    std::atomic<std::uintptr_t>* slots;
    std::uint64_t mask;
};

constexpr std::uint64_t kInitialSlots = 1024;

std::atomic<Table*> table{nullptr};
std::uint64_t table_count = 0;

// Dropping the low four bits discards what aligned addresses have in common; the multiplication
// then spreads the rest, and its upper half picks the slot.
std::uint64_t slot_of(std::uintptr_t address, std::uint64_t mask) {
    return ((static_cast<std::uint64_t>(address) / 16) * 0x9E3779B97F4A7C15ull >> 32) & mask;
}

Table* make_table(std::uint64_t size) {
    auto* slots = new std::atomic<std::uintptr_t>[size];
    for (std::uint64_t i = 0; i < size; ++i) {
        slots[i].store(0, std::memory_order_relaxed);
    }
    return new Table{slots, size - 1};
}

void put(Table* into, std::uintptr_t address) {
    std::uint64_t slot = slot_of(address, into->mask);
    while (into->slots[slot].load(std::memory_order_relaxed) != 0) {
        slot = (slot + 1) & into->mask;
    }
    into->slots[slot].store(address, std::memory_order_release);
}

} // namespace

std::mutex& registry() {
    static std::mutex lock;
    return lock;
}

void registry_insert(const void* object) {
    Table* current = table.load(std::memory_order_acquire);
    if (current == nullptr) {
        current = make_table(kInitialSlots);
        table.store(current, std::memory_order_release);
    }
    // Keeps the table at most half full, so a probe is sure to meet an empty slot. With 1024
    // slots, the 513th insert sees 1026 > 1024 and doubles to 2048.
    if ((table_count + 1) * 2 > current->mask + 1) {
        // Lookups without the lock may still be reading the old table, so it is never freed.
        Table* larger = make_table((current->mask + 1) * 2);
        for (std::uint64_t i = 0; i <= current->mask; ++i) {
            const std::uintptr_t address = current->slots[i].load(std::memory_order_relaxed);
            if (address != 0) {
                put(larger, address);
            }
        }
        table.store(larger, std::memory_order_release);
        current = larger;
    }
    put(current, reinterpret_cast<std::uintptr_t>(object));
    ++table_count;
}

void registry_publish(Handle* slot, const void* object) {
    // Registering comes first: a thread that reads the address from the variable must already find
    // it in the table.
    registry_insert(object);
    store_slot(slot, reinterpret_cast<std::uintptr_t>(object));
}

bool registry_contains(const void* object) {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(object);
    const Table* current = table.load(std::memory_order_acquire);
    if (current == nullptr || address == 0) {
        return false;
    }
    for (std::uint64_t slot = slot_of(address, current->mask);;
         slot = (slot + 1) & current->mask) {
        const std::uintptr_t found = current->slots[slot].load(std::memory_order_acquire);
        if (found == address) {
            return true;
        }
        if (found == 0) {
            return false;
        }
    }
}

void* known(const void* object, Kind kind) {
    // The tag may be read only after this test, since the address comes from the game and could
    // point anywhere.
    if (!registry_contains(object)) {
        return nullptr;
    }
    // Every registered object begins with its tag followed by fields; `active` sits at a
    // type-specific place, so each type checks it itself.
    if (*static_cast<const std::uint32_t*>(object) != kind) {
        return nullptr;
    }
    return const_cast<void*>(object);
}

std::uintptr_t load_slot(Handle* slot) {
    return __atomic_load_n(reinterpret_cast<std::uintptr_t*>(slot), __ATOMIC_ACQUIRE);
}

void store_slot(Handle* slot, std::uintptr_t value) {
    __atomic_store_n(reinterpret_cast<std::uintptr_t*>(slot), value, __ATOMIC_RELEASE);
}

std::uint32_t current_tid() {
    static thread_local std::uint32_t tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return tid;
}

} // namespace sync_service

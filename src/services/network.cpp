// The network library of a console that is not connected: byte order, address text conversion, the
// per-thread network errno and memory pools. Nothing here opens a socket.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "host_lock.h"
#include "memory.h"
#include "resolve.h"
#include "services/identity.h"
#include "service_resolvers.h"

namespace network {
namespace {

constexpr std::int32_t POOL_INVALID = std::int32_t(0x80410116);
constexpr std::int32_t POOL_NO_MEMORY = std::int32_t(0x8041010C);
constexpr std::int32_t POOL_NO_SLOT = std::int32_t(0x80410118);
constexpr std::int32_t NET_EINVAL = 22;
constexpr int POOLS = 128;
// The guest's own family numbers. They are translated by host_family() because the host's can
// differ: AF_INET6 is 10 on Linux, not 28.
constexpr std::int32_t GUEST_INET = 2;
constexpr std::int32_t GUEST_INET6 = 28;

// A null `memory` marks a free slot, so no separate flag is needed.
struct Pool {
    void* memory;
    std::uint32_t size;
};

// One per thread. The conversions set it on failure and do not reset it on success.
thread_local std::int32_t net_errno_value;
Pool pools[POOLS];
HostLock lock;

// There is no state to set up or tear down, so both calls succeed at any time and in any order.
std::int32_t net_init() {
    return 0;
}

std::int32_t net_term() {
    return 0;
}

// The pointer leads to the calling thread's own value and is good only while that thread lives.
std::int32_t* errno_location() {
    return &net_errno_value;
}

// Always swaps, as a little-endian machine needs: 0x1234 gives 0x12 | 0x123400, and the cast keeps
// 0x3412.
std::uint16_t host_to_net(std::uint16_t value) {
    return std::uint16_t((value >> 8) | (value << 8));
}

// Swapping twice restores the value, so the same function serves both directions.
std::uint16_t net_to_host(std::uint16_t value) {
    return host_to_net(value);
}

// The host family and address size for a guest family, or false.
bool host_family(std::int32_t family, int* host, std::uint64_t* address_bytes) {
    if (family == GUEST_INET) {
        *host = AF_INET;
        *address_bytes = 4;
        return true;
    }
    if (family == GUEST_INET6) {
        *host = AF_INET6;
        *address_bytes = 16;
        return true;
    }
    return false;
}

const char* guest_inet_ntop(std::int32_t family, const void* source, char* destination, std::uint32_t size) {
    int host = 0;
    std::uint64_t bytes = 0;
    // host_family() has to run first, as it sets `bytes` for the read check. All `size` bytes of
    // the destination must be writable, even if the text is shorter.
    if (!host_family(family, &host, &bytes) || size == 0 || !memory_guest_access(source, bytes, false) ||
        !memory_guest_access(destination, size, true)) {
        net_errno_value = NET_EINVAL;
        return nullptr;
    }
    unsigned char address[16];
    std::memcpy(address, source, bytes);
    char text[INET6_ADDRSTRLEN];
    // The text is built in a local buffer first, so a destination that is too small is left
    // untouched. `>=` keeps room for the terminator: 9 characters need a size of 10.
    if (::inet_ntop(host, address, text, sizeof(text)) == nullptr || std::strlen(text) >= size) {
        net_errno_value = NET_EINVAL;
        return nullptr;
    }
    std::memcpy(destination, text, std::strlen(text) + 1);
    return destination;
}

// Answers 1 on success, 0 when the text is not an address, and -1 with the errno set for a bad
// family or pointer.
std::int32_t guest_inet_pton(std::int32_t family, const char* source, void* destination) {
    int host = 0;
    std::uint64_t bytes = 0;
    char text[64];
    if (!host_family(family, &host, &bytes) || !memory_guest_access(destination, bytes, true)) {
        net_errno_value = NET_EINVAL;
        return -1;
    }
    const std::int64_t length = memory_guest_string(source, text, sizeof(text));
    if (length < 0) {
        net_errno_value = NET_EINVAL;
        return -1;
    }
    // No address is that long: the text is not an address.
    if (std::uint64_t(length) >= sizeof(text)) {
        return 0;
    }
    unsigned char address[16];
    const int answer = ::inet_pton(host, text, address);
    // The guest's buffer changes only on success.
    if (answer == 1) {
        std::memcpy(destination, address, bytes);
    }
    return answer;
}

std::int32_t pool_create(const char* name, std::int32_t size, std::int32_t) {
    if (name == nullptr || size <= 0) {
        return POOL_INVALID;
    }
    // Allocated before the lock is taken, which keeps the locked part down to the slot search; the
    // price is the free() below when no slot is left.
    void* memory = std::calloc(1, std::size_t(size));
    if (memory == nullptr) {
        return POOL_NO_MEMORY;
    }
    host_lock(&lock);
    for (int i = 0; i < POOLS; ++i) {
        if (pools[i].memory == nullptr) {
            pools[i] = {memory, std::uint32_t(size)};
            host_unlock(&lock);
            // Ids are the index plus one, 1 to 128, so 0 is never an id. A destroyed pool's id can
            // be handed out again.
            return i + 1;
        }
    }
    host_unlock(&lock);
    std::free(memory);
    return POOL_NO_SLOT;
}

std::int32_t pool_destroy(std::int32_t id) {
    host_lock(&lock);
    // The range is tested before the slot is indexed, and all under the lock, so of two racing
    // destroys the second finds the slot empty and answers POOL_INVALID.
    if (id < 1 || id > POOLS || pools[id - 1].memory == nullptr) {
        host_unlock(&lock);
        return POOL_INVALID;
    }
    void* memory = pools[id - 1].memory;
    pools[id - 1] = {};
    host_unlock(&lock);
    std::free(memory);
    return 0;
}

} // namespace
} // namespace network

// Answers 0 when the identity is for another library or the name is not in the table.
std::uint64_t network_resolve(const char* identity) {
    using namespace network;
    static const Served served[] = {
        SERVED_FUNCTION("sceNetInit", net_init),
        SERVED_FUNCTION("sceNetTerm", net_term),
        SERVED_FUNCTION("sceNetErrnoLoc", errno_location),
        SERVED_FUNCTION("sceNetHtons", host_to_net),
        SERVED_FUNCTION("sceNetNtohs", net_to_host),
        SERVED_FUNCTION("sceNetInetNtop", guest_inet_ntop),
        SERVED_FUNCTION("sceNetInetPton", guest_inet_pton),
        SERVED_FUNCTION("sceNetPoolCreate", pool_create),
        SERVED_FUNCTION("sceNetPoolDestroy", pool_destroy),
    };
    return served_in_library(identity, "#libSceNet#1#libSceNet#257", served);
}

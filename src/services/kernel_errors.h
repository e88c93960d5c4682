// Kernel error codes answered to the game: 0x80020000 with a FreeBSD errno value in the low bits.
#pragma once

#include <cstdint>

namespace kernel_error {

// FreeBSD errno values, as the POSIX-named functions answer them.
enum Errno : std::int32_t {
    EPERM_ = 1,
    ESRCH_ = 3,
    EDEADLK_ = 11,
    ENOMEM_ = 12,
    EBUSY_ = 16,
    EINVAL_ = 22,
    EAGAIN_ = 35,
    EOPNOTSUPP_ = 45,
    ETIMEDOUT_ = 60,
};

constexpr std::int32_t from_errno(std::int32_t value) {
    return value == 0 ? 0 : static_cast<std::int32_t>(0x80020000u | static_cast<std::uint32_t>(value));
}

constexpr std::int32_t kPermission = from_errno(EPERM_);     // 0x80020001
constexpr std::int32_t kNoSuchObject = from_errno(ESRCH_);   // 0x80020003
constexpr std::int32_t kDeadlock = from_errno(EDEADLK_);     // 0x8002000B
constexpr std::int32_t kOutOfMemory = from_errno(ENOMEM_);   // 0x8002000C
constexpr std::int32_t kBusy = from_errno(EBUSY_);           // 0x80020010
constexpr std::int32_t kInvalid = from_errno(EINVAL_);       // 0x80020016
constexpr std::int32_t kTryAgain = from_errno(EAGAIN_);      // 0x80020023
constexpr std::int32_t kNotSupported = from_errno(EOPNOTSUPP_); // 0x8002002D
constexpr std::int32_t kTimedOut = from_errno(ETIMEDOUT_);   // 0x8002003C

} // namespace kernel_error

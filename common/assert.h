#pragma once

#include "common/logging/log.h"

namespace kel {
// A thread that sets this gets a std::runtime_error from a failed assertion instead of the end of
// the process, so it can abandon the piece of work in hand and carry on.
extern thread_local bool assert_throws;
} // namespace kel

// Final steps of a fatal error: abort, or throw on threads that set kel::assert_throws.
[[noreturn]] void assert_fail_impl();
[[noreturn]] void unreachable_impl();

namespace Common::Detail {

template <typename... Args>
[[noreturn, gnu::cold, gnu::noinline]] void AssertFail(const char* file, int line,
                                                       const char* function,
                                                       fmt::format_string<Args...> format,
                                                       const Args&... args) {
    Log::VLog(Log::Class::Debug, Log::Level::Critical, file, line, function, format,
              fmt::make_format_args(args...));
    assert_fail_impl();
}

template <typename... Args>
[[noreturn, gnu::cold, gnu::noinline]] void UnreachableFail(const char* file, int line,
                                                            const char* function,
                                                            fmt::format_string<Args...> format,
                                                            const Args&... args) {
    Log::VLog(Log::Class::Debug, Log::Level::Critical, file, line, function, format,
              fmt::make_format_args(args...));
    unreachable_impl();
}

} // namespace Common::Detail

#define ASSERT(cond)                                                                               \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            ::Common::Detail::AssertFail(__FILE__, __LINE__, __func__, "Assertion Failed!\n");     \
        }                                                                                          \
    } while (0)

// The message must be a string literal: it is joined to the fixed heading at compile time.
#define ASSERT_MSG(cond, format, ...)                                                              \
    do {                                                                                           \
        if (!(cond)) [[unlikely]] {                                                                \
            ::Common::Detail::AssertFail(__FILE__, __LINE__, __func__,                             \
                                         "Assertion Failed!\n" format __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                          \
    } while (0)

#define UNREACHABLE()                                                                              \
    ::Common::Detail::UnreachableFail(__FILE__, __LINE__, __func__, "Unreachable code!\n")

#define UNREACHABLE_MSG(format, ...)                                                               \
    ::Common::Detail::UnreachableFail(__FILE__, __LINE__, __func__,                                \
                                      "Unreachable code!\n" format __VA_OPT__(, ) __VA_ARGS__)

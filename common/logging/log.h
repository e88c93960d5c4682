/*
 * Filters log calls at the call site and passes the rest to VLog. A LOG_ macro tests IsEnabled
 * against the constant threshold table, then FmtLogMessage packs the arguments into a type-erased
 * list for VLog to format.
 */
#pragma once

#include <array>
#include <fmt/core.h>

#include "common/types.h"

namespace Common::Log {

// The class list is fixed: numbers are printed in every line and other tools match on them.
enum class Class : u32 {
// Enumerators count up from 0 in list order, so inserting or moving an entry renumbers those after
// it.
#define KEL_LOG_CLASS(name) name,
#include "common/logging/log_classes.inc"
#undef KEL_LOG_CLASS
    Count,
};

// IsEnabled compares these numbers, so they must rise with severity; a threshold of Off silences
// even Critical.
enum class Level : u8 {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
    Off = 6,
};

inline constexpr std::size_t NumClasses = static_cast<std::size_t>(Class::Count);

// Thresholds are fixed at build time; call sites compare against them before formatting anything.
inline constexpr std::array<Level, NumClasses> g_class_levels = [] {
    // Value-initialised entries are Trace (0), which would let everything through, hence the fill.
    std::array<Level, NumClasses> levels{};
    levels.fill(Level::Warning);
    levels[static_cast<std::size_t>(Class::Render)] = Level::Info;
    levels[static_cast<std::size_t>(Class::Render_Vulkan)] = Level::Info;
    return levels;
}();

// With Render at Info (2), Debug fails 1 >= 2 and Info passes 2 >= 2. Count must not be passed: it
// indexes one past the table.
constexpr bool IsEnabled(Class log_class, Level level) {
    return static_cast<u8>(level) >= static_cast<u8>(g_class_levels[static_cast<u32>(log_class)]);
}

// Writes one line to standard error; identical messages are printed only at their 2^n-th repetition.
void VLog(Class log_class, Level level, const char* file, int line, const char* function,
          fmt::string_view format, fmt::format_args args);

// No threshold is tested here, so a direct call reaches VLog whatever the table says.
template <typename... Args>
void FmtLogMessage(Class log_class, Level level, const char* file, int line, const char* function,
                   fmt::format_string<Args...> format, const Args&... args) {
    VLog(log_class, level, file, line, function, format, fmt::make_format_args(args...));
}

} // namespace Common::Log

// The arguments sit inside the branch, so a disabled message never evaluates them. The do-while
// makes the macro one statement that fits an unbraced if/else.
#define KEL_LOG_AT(log_class, log_level, ...)                                                      \
    do {                                                                                           \
        if (::Common::Log::IsEnabled(::Common::Log::Class::log_class,                              \
                                     ::Common::Log::Level::log_level)) {                           \
            ::Common::Log::FmtLogMessage(::Common::Log::Class::log_class,                          \
                                         ::Common::Log::Level::log_level, __FILE__, __LINE__,      \
                                         __func__, __VA_ARGS__);                                   \
        }                                                                                          \
    } while (0)

// No class has a threshold below Info, so Trace and Debug messages print nothing with this table.
#define LOG_TRACE(log_class, ...) KEL_LOG_AT(log_class, Trace, __VA_ARGS__)
#define LOG_DEBUG(log_class, ...) KEL_LOG_AT(log_class, Debug, __VA_ARGS__)
#define LOG_INFO(log_class, ...) KEL_LOG_AT(log_class, Info, __VA_ARGS__)
#define LOG_WARNING(log_class, ...) KEL_LOG_AT(log_class, Warning, __VA_ARGS__)
#define LOG_ERROR(log_class, ...) KEL_LOG_AT(log_class, Error, __VA_ARGS__)
#define LOG_CRITICAL(log_class, ...) KEL_LOG_AT(log_class, Critical, __VA_ARGS__)

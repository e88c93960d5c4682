#include <bit>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <tsl/robin_map.h>

#include "common/logging/log.h"

namespace Common::Log {
namespace {

// Unique texts (addresses, counters) must not grow the table without bound; once full, new
// messages are simply printed every time.
constexpr std::size_t MaxRepeatKeys = 4096;

// The mutex and the table are never destroyed: objects with static storage log from their
// destructors at exit (the shader cache storage when it closes), and those constructed before
// the first message outlive anything created on first use here. A destroyed table would be
// used after its buckets were freed, and freed again when a late message makes it grow.
std::mutex& LogMutex() {
    static auto* const mutex = new std::mutex;
    return *mutex;
}

tsl::robin_map<std::string, u64>& RepeatTable() {
    static auto* const table = new tsl::robin_map<std::string, u64>;
    return *table;
}

} // namespace

void VLog(Class log_class, Level level, const char* file, int line, const char* function,
          fmt::string_view format, fmt::format_args args) {
    std::scoped_lock lock{LogMutex()};
    const std::string text = fmt::vformat(format, args);
    const auto class_number = static_cast<u32>(log_class);
    const auto level_number = static_cast<u32>(level);

    // File and line are left out so that one message from several lines of a function counts once.
    std::string key = fmt::format("{}:{}:{}:{}", class_number, level_number, function, text);
    auto& table = RepeatTable();
    auto it = table.find(key);
    if (it == table.end() && table.size() < MaxRepeatKeys) {
        it = table.emplace(std::move(key), 0).first;
    }
    if (it != table.end()) {
        const u64 count = ++it.value();
        if (!std::has_single_bit(count)) {
            return;
        }
        if (count >= 2) {
            std::fprintf(stderr, "GPU_REPEAT count=%llu ", static_cast<unsigned long long>(count));
        }
    }
    std::fprintf(stderr, "GPU [%u:%u] %s:%d %s: ", class_number, level_number, file, line, function);
    // Written by length so that text holding a NUL is not cut short.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
}

} // namespace Common::Log

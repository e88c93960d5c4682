/*
 * Counts the Vulkan commands called through the default dispatch table by swapping its entries for
 * forwarders. Creating a VkCallCounter clears the counts and patches the table; each forwarder
 * adds to shared atomic counters and calls the saved entry; Take drains the counters into a sorted
 * tally, and the destructor puts the entries back. The state is global, so only one counter may be
 * alive at a time: a second would save a forwarder as its own original. The table must be loaded
 * beforehand.
 */
#include "vk_call_counter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "video_core/renderer_vulkan/vk_common.h"

namespace KelBench {
namespace {

// The vkCmd* entries of the dispatch table, as the Vulkan headers of this build declare them.
constexpr std::string_view CommandNames[] = {
#define KEL_VK_CMD(name) #name,
#include "vk_cmd_names.inc"
#undef KEL_VK_CMD
};
constexpr std::size_t CommandCount = std::size(CommandNames);

// Indexed like CommandNames. Relaxed atomics suffice because each count stands alone and orders no
// other data.
std::array<std::atomic<std::uint64_t>, CommandCount> g_calls{};
std::atomic<std::uint64_t> g_multi_draws{};
std::vector<void (*)()> g_restores;

bool IsMultiDraw(std::string_view name) {
    return name == "vkCmdDrawMultiEXT" || name == "vkCmdDrawMultiIndexedEXT";
}

template <auto Member, typename Pfn>
struct Forwarder;

// Instantiated per table member, so even commands of the same signature get their own statics; a
// plain function pointer has no other place to keep them.
template <auto Member, typename R, typename... Args>
struct Forwarder<Member, R(VKAPI_PTR*)(Args...)> {
    using Pfn = R(VKAPI_PTR*)(Args...);
    static inline Pfn original = nullptr;
    static inline std::size_t index = 0;
    static inline bool multi_draw = false;

    static R VKAPI_PTR Call(Args... args) {
        g_calls[index].fetch_add(1, std::memory_order_relaxed);
        if constexpr (sizeof...(Args) >= 3) {
            // Both multi-draw commands take (commandBuffer, drawCount, ...).
            if (multi_draw) {
                const auto count = std::get<1>(std::tuple<Args...>{args...});
                // This branch is compiled for every command with three or more parameters,
                // including those whose second is no integer, so the addition must be left out
                // there.
                if constexpr (std::is_integral_v<decltype(count)>) {
                    g_multi_draws.fetch_add(count, std::memory_order_relaxed);
                }
            }
        }
        return original(args...);
    }
};

template <auto Member>
void Install(std::size_t index) {
    auto& entry = VULKAN_HPP_DEFAULT_DISPATCHER.*Member;
    // A command that was not loaded stays null, so it still looks absent to callers.
    if (entry == nullptr) {
        return;
    }
    using F = Forwarder<Member, std::remove_reference_t<decltype(entry)>>;
    F::original = entry;
    F::index = index;
    F::multi_draw = IsMultiDraw(CommandNames[index]);
    // Swapped in after the statics are set, since Call relies on them.
    entry = &F::Call;
    g_restores.push_back([] { VULKAN_HPP_DEFAULT_DISPATCHER.*Member = F::original; });
}

void InstallAll() {
    std::size_t index = 0;
    // An entry the headers declare only on some platforms is skipped where it is absent.
#define KEL_VK_CMD(name)                                                                          \
    [&]<typename D>(D&) {                                                                         \
        if constexpr (requires { &D::name; }) {                                                   \
            Install<&D::name>(index);                                                             \
        }                                                                                         \
    }(VULKAN_HPP_DEFAULT_DISPATCHER);                                                             \
    ++index;
#include "vk_cmd_names.inc"
#undef KEL_VK_CMD
}

} // namespace

// Expects a nonzero `per` and commands sorted by falling count, so the first share too small to
// show at three decimals ends the list. With 15 frequent commands, 12 are named and "3 rarer"
// follows.
std::string VkCallTally::PerUnit(double per) const {
    constexpr std::size_t MostListed = 12;
    char text[96];
    std::snprintf(text, sizeof(text), "%.3f [", static_cast<double>(total) / per);
    std::string out = text;
    std::size_t listed = 0;
    for (const VkCommandCount& command : commands) {
        const double share = static_cast<double>(command.calls) / per;
        if (listed == MostListed || share < 0.0005) {
            break;
        }
        std::snprintf(text, sizeof(text), "%s%s %.3f", listed == 0 ? "" : ", ",
                      command.name.c_str(), share);
        out += text;
        ++listed;
    }
    if (listed < commands.size()) {
        std::snprintf(text, sizeof(text), "%s%zu rarer", listed == 0 ? "" : ", ",
                      commands.size() - listed);
        out += text;
    }
    return out + "]";
}

VkCallCounter::VkCallCounter() {
    // Discards counts left from an earlier counter.
    Take();
    InstallAll();
}

VkCallCounter::~VkCallCounter() {
    for (auto restore : g_restores) {
        restore();
    }
    g_restores.clear();
}

VkCallTally VkCallCounter::Take() {
    VkCallTally tally;
    for (std::size_t i = 0; i < CommandCount; ++i) {
        // Reads and clears in one step, so a call made meanwhile lands in this tally or the next.
        const std::uint64_t calls = g_calls[i].exchange(0, std::memory_order_relaxed);
        if (calls == 0) {
            continue;
        }
        tally.commands.push_back({std::string{CommandNames[i]}, calls});
        tally.total += calls;
        // Multi-draws are left out here and added below by their draw counts: three vkCmdDraw
        // calls and one multi-draw of 10 give a total of 4 but 13 draws.
        if (CommandNames[i].starts_with("vkCmdDraw") && !IsMultiDraw(CommandNames[i])) {
            tally.draws += calls;
        }
    }
    tally.draws += g_multi_draws.exchange(0, std::memory_order_relaxed);
    std::sort(tally.commands.begin(), tally.commands.end(),
              [](const VkCommandCount& a, const VkCommandCount& b) { return a.calls > b.calls; });
    return tally;
}

} // namespace KelBench

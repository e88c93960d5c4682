/*
 * Swaps Vulkan entry points in the global dispatcher for static functions that log their
 * arguments, so tests can see which commands were issued. Hook installs one replacement per
 * dispatcher member and queues the function that undoes it. Each replacement finds the log through
 * Current(), since a plain Vulkan function pointer carries no state. Tests then drain what was
 * logged with Take or Names.
 */
#pragma once

#include <bit>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::Test {

// One intercepted Vulkan command: its name and its scalar arguments widened to 64 bits (floats by
// their bits, pointers by their address, the command buffer left out).
struct Call {
    std::string name;
    std::vector<u64> args;
};

// Replaces dispatcher entry points with functions that log each call and, when asked, pass it on
// to the original. Restores the originals when destroyed. The log is shared by all threads.
class CallLog {
public:
    // Only one log can be current: a second one would take over the calls of the first.
    CallLog() {
        Current() = this;
    }
    ~CallLog() {
        for (auto it = restores.rbegin(); it != restores.rend(); ++it) {
            (*it)();
        }
        Current() = nullptr;
    }

    template <auto Member>
    void Hook(const char* name, bool forward) {
        using Pfn = std::remove_reference_t<decltype(VULKAN_HPP_DEFAULT_DISPATCHER.*Member)>;
        HookImpl<Member, Pfn>::Install(name, forward);
        // The lambda captures nothing, as Member and Pfn are compile-time constants, so it
        // converts to the plain function pointer stored here.
        restores.push_back([] { HookImpl<Member, Pfn>::Restore(); });
    }

    std::vector<Call> Take() {
        std::scoped_lock lock{mutex};
        return std::exchange(calls, {});
    }
    // Goes through Take, so it empties the log too: arguments are lost, and a second call returns
    // only commands added since.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const Call& call : Take()) {
            names.push_back(call.name);
        }
        return names;
    }

    static CallLog*& Current() {
        static CallLog* current = nullptr;
        return current;
    }
    void Add(Call call) {
        std::scoped_lock lock{mutex};
        calls.push_back(std::move(call));
    }

private:
    template <typename T>
    static u64 Widen(T value) {
        if constexpr (std::is_pointer_v<T>) {
            return reinterpret_cast<u64>(value);
        } else if constexpr (std::is_same_v<T, float>) {
            // 1.0f becomes 0x3F800000, with the upper half zero.
            return std::bit_cast<u32>(value);
        } else {
            // Negative integers are sign-extended: an int32_t of -1 becomes 0xFFFFFFFFFFFFFFFF.
            return static_cast<u64>(value);
        }
    }

    template <auto Member, typename Pfn>
    struct HookImpl;

    // Matching on the function pointer type splits off the first parameter. Each Member gets its
    // own set of the statics below.
    template <auto Member, typename R, typename First, typename... Rest>
    struct HookImpl<Member, R(VKAPI_PTR*)(First, Rest...)> {
        using Pfn = R(VKAPI_PTR*)(First, Rest...);
        static inline Pfn original = nullptr;
        static inline const char* hook_name = nullptr;
        static inline bool pass_on = false;

        static R VKAPI_PTR Call(First first, Rest... rest) {
            if (CallLog* log = Current()) {
                // Inside this struct Call names the function, so the log entry is built from
                // braces.
                log->Add({hook_name, {Widen(rest)...}});
            }
            if (pass_on && original) {
                return original(first, rest...);
            }
            // Without forwarding, a VkResult comes back as zero, VK_SUCCESS, and output parameters
            // stay unwritten.
            return R();
        }
        static void Install(const char* name, bool forward) {
            original = VULKAN_HPP_DEFAULT_DISPATCHER.*Member;
            hook_name = name;
            pass_on = forward;
            // Swapped in last, once the statics that Call reads are set.
            VULKAN_HPP_DEFAULT_DISPATCHER.*Member = &Call;
        }
        static void Restore() {
            VULKAN_HPP_DEFAULT_DISPATCHER.*Member = original;
        }
    };

    std::mutex mutex;
    std::vector<Call> calls;
    std::vector<void (*)()> restores;
};

#define KEL_HOOK(log, function, forward)                                                          \
    (log).Hook<&vk::DispatchLoaderDynamic::function>(#function, forward)

} // namespace Vulkan::Test

#pragma once

#include <atomic>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"

// Helpers shared by the graphics and compute walks.
namespace AmdGpu::Walk {

template <typename T>
const T* As(const u32* header) {
    return reinterpret_cast<const T*>(header);
}

// Owns a nested walk while its parent runs it, so destroying a parent suspended inside the nested
// walk (command-processor shutdown) also frees the nested frame.
struct NestedTask {
    Liverpool::Task::Handle handle;

    explicit NestedTask(Liverpool::Task::Handle handle_) : handle{handle_} {}
    NestedTask(const NestedTask&) = delete;
    NestedTask& operator=(const NestedTask&) = delete;
    ~NestedTask() {
        if (handle) {
            handle.destroy();
        }
    }
};

// Guest words that the game or another engine may change while the ring polls them are read and
// written atomically.
template <typename T>
std::atomic_ref<T> GuestWord(VAddr address) {
    return std::atomic_ref<T>{*reinterpret_cast<T*>(address)};
}

inline bool IsMemory(DmaDataSrc sel) {
    return sel == DmaDataSrc::Memory || sel == DmaDataSrc::MemoryUsingL2;
}

inline bool IsMemory(DmaDataDst sel) {
    return sel == DmaDataDst::Memory || sel == DmaDataDst::MemoryUsingL2;
}

} // namespace AmdGpu::Walk

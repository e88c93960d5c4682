/*
 * Pipelines handed to CompileAsync wait in one queue, from which worker threads take them front
 * first, while a caller that needs one sooner can move it forward or compile it itself. The mutex
 * guards the queue and the pending count, and is released while a job compiles. Each job taken out
 * ends in Finish, which lowers the count that WaitIdle watches.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/assert.h"
#include "common/host_setting.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "video_core/renderer_vulkan/vk_pipeline_compiler.h"

namespace Vulkan {

namespace {

// Compiles with failed assertions thrown instead of ending the process: a pipeline the driver
// refuses stays not ready, and the work that needs it is skipped.
void CompileGuarded(CompileJob& job) {
    const bool previous = kel::assert_throws;
    kel::assert_throws = true;
    try {
        job.Compile();
    } catch (const std::exception& error) {
        LOG_ERROR(Render_Vulkan, "Pipeline compilation failed; its work is skipped: {}",
                  error.what());
        job.OnCompileFailed();
    }
    kel::assert_throws = previous;
}

} // namespace

int ShaderMode() {
    static const int mode = [] {
        const char* value = kel::Setting("shaders");
        return value != nullptr ? static_cast<int>(std::strtol(value, nullptr, 10)) : 0;
    }();
    return mode;
}

bool LazyPipelines() {
    return ShaderMode() > 0;
}

// For 16 hardware threads, the deferred case gives 5 * 16 = 80 and 80 / 8 = 10 workers, the other
// case 16 / 4 = 4. Small or unknown counts (0) give 2; the caps of 12 and 8 are reached at 20 and
// 32 threads.
u32 CompileWorkerCount(u32 n, bool deferred) {
    if (deferred) {
        const u32 t = 5 * n;
        return std::min<u32>(t <= 15 ? 2 : t / 8, 12);
    }
    return std::min<u32>(n <= 7 ? 2 : n / 4, 8);
}

PipelineCompiler::PipelineCompiler(u32 num_workers, bool deferred) {
    workers.reserve(num_workers);
    for (u32 i = 0; i < num_workers; ++i) {
        workers.emplace_back([this, i, deferred](std::stop_token stop) {
            WorkerLoop(stop, i, deferred);
        });
    }
}

PipelineCompiler::~PipelineCompiler() {
    // Pipelines still queued are dropped uncompiled; their owners destroy them.
    for (std::jthread& worker : workers) {
        worker.request_stop();
    }
    work_cv.notify_all();
    // Joins the threads, so a compile in progress runs to its end before the queue and the mutex
    // are destroyed.
    workers.clear();
}

void PipelineCompiler::WorkerLoop(std::stop_token stop, u32 index, bool deferred) {
    const std::string name = "brinHost:PipelineCompiler" + std::to_string(index);
    Common::SetCurrentThreadName(name.c_str());
    Common::SetCurrentThreadPriority(deferred ? Common::ThreadPriority::Normal
                                              : Common::ThreadPriority::Low);
    while (!stop.stop_requested()) {
        CompileJob* pipeline = nullptr;
        {
            std::unique_lock lock{mutex};
            work_cv.wait(lock, stop, [this] { return !queue.empty(); });
            // A stop also ends the wait, possibly with an empty queue, where front() would be
            // undefined.
            if (stop.stop_requested()) {
                return;
            }
            pipeline = queue.front();
            queue.pop_front();
        }
        CompileGuarded(*pipeline);
        Finish();
    }
}

void PipelineCompiler::Finish() {
    {
        std::scoped_lock lock{mutex};
        --pending;
    }
    done_cv.notify_all();
}

void PipelineCompiler::CompileAsync(CompileJob* pipeline) {
    {
        std::scoped_lock lock{mutex};
        queue.push_back(pipeline);
        // Counts queued and running jobs alike, so it is raised under the same lock as the push,
        // before a worker can finish the job.
        ++pending;
    }
    work_cv.notify_one();
}

// False means that a worker has already taken the pipeline, or that it was never queued; it may
// still be compiling. Erasing the entry under the lock keeps a worker from taking it too.
bool PipelineCompiler::CompileNowIfQueued(const CompileJob* pipeline) {
    CompileJob* found = nullptr;
    {
        std::scoped_lock lock{mutex};
        const auto it = std::find(queue.begin(), queue.end(), pipeline);
        if (it == queue.end()) {
            return false;
        }
        found = *it;
        queue.erase(it);
    }
    CompileGuarded(*found);
    Finish();
    return true;
}

void PipelineCompiler::PrioritizeCompile(const CompileJob* pipeline) {
    std::scoped_lock lock{mutex};
    const auto it = std::find(queue.begin(), queue.end(), pipeline);
    if (it != queue.end() && it != queue.begin()) {
        CompileJob* const found = *it;
        queue.erase(it);
        queue.push_front(found);
    }
}

void PipelineCompiler::WaitIdle() {
    std::unique_lock lock{mutex};
    done_cv.wait(lock, [this] { return pending == 0; });
}

} // namespace Vulkan

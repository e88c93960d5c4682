#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Vulkan {

// Something the workers compile: a pipeline whose creation was deferred.
class CompileJob {
public:
    virtual ~CompileJob() = default;
    virtual void Compile() = 0;
    // Told when Compile threw: the job will never complete.
    virtual void OnCompileFailed() {}
};

// Deferred compilation: the setting "shaders" (wait=0, parallel=1, skip=2) is above 0. Read on
// the first call and fixed for the rest of the process.
bool LazyPipelines();
// The setting "shaders" as a number (0 when missing), read once.
int ShaderMode();

// Number of compile workers for a number of hardware threads (0 when unknown).
u32 CompileWorkerCount(u32 hardware_threads, bool deferred);

// A fixed pool of threads that compile pipelines whose compilation a lookup deferred. It does not
// own the pipelines; their owners outlive it.
class PipelineCompiler {
public:
    PipelineCompiler(u32 num_workers, bool deferred);
    ~PipelineCompiler();
    PipelineCompiler(const PipelineCompiler&) = delete;
    PipelineCompiler& operator=(const PipelineCompiler&) = delete;

    void CompileAsync(CompileJob* job);
    // Compiles on the calling thread when the pipeline is still queued; false otherwise.
    bool CompileNowIfQueued(const CompileJob* pipeline);
    // Moves a queued pipeline to the front of the queue.
    void PrioritizeCompile(const CompileJob* pipeline);
    // Waits until every pipeline handed over has been compiled.
    void WaitIdle();

    u32 NumWorkers() const {
        return static_cast<u32>(workers.size());
    }

private:
    void WorkerLoop(std::stop_token stop, u32 index, bool deferred);
    void Finish();

    std::mutex mutex;
    std::condition_variable_any work_cv;
    std::condition_variable done_cv;
    std::deque<CompileJob*> queue;
    u32 pending{};
    std::vector<std::jthread> workers;
};

} // namespace Vulkan

// CPU time spent on the draws, by thread: the command processor, and the recorder thread (both
// named "brinHost:GpuCommand...", which the kernel cuts to "brinHost:GpuCom"; the command
// processor is told apart by its thread id), the pre-walker ("brinHost:Scout"), which reads every
// command buffer ahead of the command processor and prepares each draw's stages for it, plus the
// time the upload worker spent on jobs. The upload worker's idle wake-ups every millisecond are
// left out: they follow the wall-clock time of a round, which the software device's rendering of
// the draws dominates, not the number of draws. The driver's threads and the waiting main thread
// are left out too.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/types.h>

#include "common/perf.h"
#include "common/types.h"

namespace KelBench {

struct WorkerCpu {
    static constexpr u64 Unset = ~u64{0} / 4;

    u64 command_processor = Unset;
    u64 recorder = Unset;
    u64 prewalk = Unset;
    u64 uploads = Unset;

    u64 Total() const {
        return command_processor + recorder + prewalk + uploads;
    }
    WorkerCpu operator-(const WorkerCpu& start) const {
        return {command_processor - start.command_processor, recorder - start.recorder,
                prewalk - start.prewalk, uploads - start.uploads};
    }
    // Keeps the faster of the two rounds, with its split between the threads.
    void KeepFaster(const WorkerCpu& round) {
        if (round.Total() < Total()) {
            *this = round;
        }
    }

    static WorkerCpu Now(pid_t command_processor) {
        WorkerCpu cpu{0, 0, 0, 0};
        cpu.uploads = Common::Perf::Total(Common::Perf::Counter::AsyncUploadBusyNs);
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string comm;
            std::getline(std::ifstream{task.path() / "comm"}, comm);
            const bool is_prewalk = comm.rfind("brinHost:Scout", 0) == 0;
            if (!is_prewalk && comm.rfind("brinHost:GpuCom", 0) != 0) {
                continue;
            }
            u64 ns = 0;
            std::ifstream{task.path() / "schedstat"} >> ns;
            const bool is_cp =
                task.path().filename().string() == std::to_string(command_processor);
            (is_prewalk ? cpu.prewalk : is_cp ? cpu.command_processor : cpu.recorder) += ns;
        }
        return cpu;
    }
};

} // namespace KelBench

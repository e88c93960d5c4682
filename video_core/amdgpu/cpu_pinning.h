#pragma once

#include <filesystem>
#include <optional>

#include <sched.h>

namespace AmdGpu {

// Where the command-processor thread goes: one CPU of its own, its SMT siblings left idle, and
// every other thread of the process kept off both.
struct CpuPinPlan {
    int chosen{-1};
    cpu_set_t reserved{};
    cpu_set_t others{};
};

// Picks the fastest physical core from the firmware's performance data under `cpu_dir`
// ("/sys/devices/system/cpu" on a real machine) among the CPUs in `usable`. Nothing when fewer
// than four CPUs are usable: too few to give a core away. Nothing either on `virtual_cpus`
// (a guest of a hypervisor) without performance data: there the fallback CPU is no physical core
// of its own, only a thread the host moves between its cores, and holding the command processor
// to it keeps it away from the threads it hands its work to.
std::optional<CpuPinPlan> PlanCpuPinning(const std::filesystem::path& cpu_dir,
                                         const cpu_set_t& usable, bool virtual_cpus = false);
// The same for a machine whose CPUs 0 to `online` - 1 are all usable.
std::optional<CpuPinPlan> PlanCpuPinning(const std::filesystem::path& cpu_dir, long online,
                                         bool virtual_cpus = false);

// Whether this process runs on the virtual CPUs of a hypervisor's guest (the CPU says so).
bool RunsOnVirtualCpus();

// Moves every thread listed under `task_dir` except the caller to `plan.others`, then pins the
// caller to the chosen CPU. Failed affinity calls are ignored: a thread may have exited meanwhile.
void ApplyCpuPinning(const CpuPinPlan& plan, const std::filesystem::path& task_dir);

} // namespace AmdGpu

// Called once by the command-processor thread as it starts.
extern "C" void KelPinCommandProcessor();

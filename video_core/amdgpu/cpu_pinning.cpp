#include "video_core/amdgpu/cpu_pinning.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include <cpuid.h>
#include <pthread.h>
#include <unistd.h>
#include <sys/syscall.h>

namespace AmdGpu {
namespace {

// cpu_set_t holds CPUs 0..CPU_SETSIZE-1; anything numbered beyond is ignored.
constexpr long MaxCpus = CPU_SETSIZE;

std::filesystem::path CpuFile(const std::filesystem::path& cpu_dir, long cpu, const char* leaf) {
    return cpu_dir / ("cpu" + std::to_string(cpu)) / leaf;
}

// The first integer of a file, or nothing when it cannot be opened or does not start with one.
std::optional<long> ReadLeadingInt(const std::filesystem::path& file) {
    std::ifstream in{file};
    long value{};
    if (!in || !(in >> value)) {
        return std::nullopt;
    }
    return value;
}

void AddCpu(cpu_set_t& set, long cpu) {
    if (cpu >= 0 && cpu < MaxCpus) {
        CPU_SET(static_cast<int>(cpu), &set);
    }
}

// "2,10-11": single CPUs and inclusive ranges; parsing stops at the first text that is not one.
void AddCpuList(cpu_set_t& set, const std::string& line) {
    const char* p = line.c_str();
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        char* end{};
        const long first = std::strtol(p, &end, 10);
        long last = first;
        p = end;
        if (*p == '-') {
            if (!std::isdigit(static_cast<unsigned char>(p[1]))) {
                AddCpu(set, first);
                return;
            }
            last = std::strtol(p + 1, &end, 10);
            p = end;
        }
        // Bounded so that a hostile range cannot spin through the whole long range.
        for (long cpu = first; cpu <= last && cpu < MaxCpus; ++cpu) {
            AddCpu(set, cpu);
        }
        if (*p != ',') {
            return;
        }
        ++p;
    }
}

} // namespace

std::optional<CpuPinPlan> PlanCpuPinning(const std::filesystem::path& cpu_dir,
                                         const cpu_set_t& usable, bool virtual_cpus) {
    const int count = CPU_COUNT(&usable);
    if (count < 1) {
        return std::nullopt;
    }
    long chosen = -1;
    long best = -1;
    long second = -1;
    int seen = 0;
    for (long i = 0; i < MaxCpus; ++i) {
        if (!CPU_ISSET(static_cast<int>(i), &usable)) {
            continue;
        }
        if (++seen == 2) {
            second = i;
        }
        const long perf = ReadLeadingInt(CpuFile(cpu_dir, i, "acpi_cppc/highest_perf")).value_or(-1);
        const long core_first =
            ReadLeadingInt(CpuFile(cpu_dir, i, "topology/core_cpus_list")).value_or(i);
        // Only a core's first thread competes; ties keep the lower-numbered CPU.
        if (perf > best && core_first == i) {
            chosen = i;
            best = perf;
        }
    }
    // Without performance data the second usable CPU (CPU 1 when all are usable) is chosen,
    // leaving the first to the system's own work; on virtual CPUs nothing is.
    if (chosen < 0) {
        if (virtual_cpus) {
            return std::nullopt;
        }
        chosen = second;
    }
    // A process held to a few CPUs (a small machine, a container's CPU set, taskset) counts as a
    // small machine: giving one of them away would crowd every other thread onto the rest.
    if (count < 4 || chosen < 0) {
        return std::nullopt;
    }

    CpuPinPlan plan;
    plan.chosen = static_cast<int>(chosen);
    CPU_ZERO(&plan.reserved);
    CPU_ZERO(&plan.others);
    std::ifstream siblings{CpuFile(cpu_dir, chosen, "topology/thread_siblings_list")};
    std::string line;
    if (siblings && std::getline(siblings, line)) {
        AddCpuList(plan.reserved, line.substr(0, 63));
    }
    AddCpu(plan.reserved, chosen);
    // Only CPUs the process may use: naming others would move its threads outside the set it
    // was given.
    for (long cpu = 0; cpu < MaxCpus; ++cpu) {
        if (CPU_ISSET(static_cast<int>(cpu), &usable) &&
            !CPU_ISSET(static_cast<int>(cpu), &plan.reserved)) {
            AddCpu(plan.others, cpu);
        }
    }
    return plan;
}

std::optional<CpuPinPlan> PlanCpuPinning(const std::filesystem::path& cpu_dir, long online,
                                         bool virtual_cpus) {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    for (long cpu = 0; cpu < std::min(online, MaxCpus); ++cpu) {
        AddCpu(usable, cpu);
    }
    return PlanCpuPinning(cpu_dir, usable, virtual_cpus);
}

bool RunsOnVirtualCpus() {
    // CPUID leaf 1, ECX bit 31: set by hypervisors for their guests, clear on bare metal.
    unsigned eax{}, ebx{}, ecx{}, edx{};
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx >> 31 & 1) != 0;
}

void ApplyCpuPinning(const CpuPinPlan& plan, const std::filesystem::path& task_dir) {
    const long self = syscall(SYS_gettid);
    std::error_code ec;
    // An unlistable task directory only means no other thread is moved.
    for (std::filesystem::directory_iterator it{task_dir, ec}, end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        char* stop{};
        const long tid = std::strtol(name.c_str(), &stop, 10);
        if (name.empty() || *stop != '\0' || tid <= 0 || tid == self) {
            continue;
        }
        sched_setaffinity(static_cast<pid_t>(tid), sizeof(plan.others), &plan.others);
    }
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CPU_SET(plan.chosen, &mine);
    pthread_setaffinity_np(pthread_self(), sizeof(mine), &mine);
}

} // namespace AmdGpu

extern "C" void KelPinCommandProcessor() {
    // The CPUs the process was given, which may be fewer than the machine's online CPUs under a
    // container's CPU set or taskset. Taken once, before any pinning has narrowed a thread's
    // affinity, so that a later command-processor thread plans on the same set.
    static const std::optional<cpu_set_t> given = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof(set), &set) == 0 ? std::optional{set} : std::nullopt;
    }();
    const bool virtual_cpus = AmdGpu::RunsOnVirtualCpus();
    const std::optional<AmdGpu::CpuPinPlan> plan =
        given ? AmdGpu::PlanCpuPinning("/sys/devices/system/cpu", *given, virtual_cpus)
              : AmdGpu::PlanCpuPinning("/sys/devices/system/cpu", sysconf(_SC_NPROCESSORS_ONLN),
                                       virtual_cpus);
    if (plan) {
        AmdGpu::ApplyCpuPinning(*plan, "/proc/self/task");
    }
}

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <sys/syscall.h>

#include "video_core/amdgpu/cpu_pinning.h"

namespace {

namespace fs = std::filesystem;

// A throwaway "/sys/devices/system/cpu" written file by file.
class FakeCpuDir {
public:
    FakeCpuDir() {
        root = fs::temp_directory_path() /
               ("kel_cpu_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~FakeCpuDir() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void Write(int cpu, const std::string& leaf, const std::string& text) const {
        const fs::path file = root / ("cpu" + std::to_string(cpu)) / leaf;
        fs::create_directories(file.parent_path());
        std::ofstream{file} << text;
    }
    // Two threads per core: CPU 2k is the core's first thread, 2k+1 its sibling.
    void SmtPairs(int cpus) const {
        for (int cpu = 0; cpu < cpus; ++cpu) {
            const int first = cpu & ~1;
            const std::string list = std::to_string(first) + "-" + std::to_string(first + 1) + "\n";
            Write(cpu, "topology/core_cpus_list", list);
            Write(cpu, "topology/thread_siblings_list", list);
        }
    }
    fs::path root;

private:
    static inline std::atomic<int> counter{};
};

std::set<int> Members(const cpu_set_t& set) {
    std::set<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.insert(cpu);
        }
    }
    return cpus;
}

TEST(CpuPinning, FastestFirstThreadOfACoreIsChosenAndItsSiblingsReserved) {
    FakeCpuDir dir;
    dir.SmtPairs(8);
    const int perf[8] = {166, 250, 196, 170, 196, 170, 176, 170};
    for (int cpu = 0; cpu < 8; ++cpu) {
        dir.Write(cpu, "acpi_cppc/highest_perf", std::to_string(perf[cpu]) + "\n");
    }
    // CPU 1 reports the highest value but is a sibling; CPUs 2 and 4 tie and the lower wins.
    const auto plan = AmdGpu::PlanCpuPinning(dir.root, 8);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->chosen, 2);
    EXPECT_EQ(Members(plan->reserved), (std::set<int>{2, 3}));
    EXPECT_EQ(Members(plan->others), (std::set<int>{0, 1, 4, 5, 6, 7}));
}

TEST(CpuPinning, WithoutPerformanceDataCpuOneIsChosenOnLargeMachinesOnly) {
    struct Case {
        long online;
        const char* siblings; // of CPU 1; null leaves the file out
        std::optional<std::set<int>> reserved;
    };
    const Case cases[] = {
        {8, "0-1\n", std::set<int>{0, 1}},
        {8, nullptr, std::set<int>{1}},
        {4, "1,3\n", std::set<int>{1, 3}},
        {3, "0-1\n", std::nullopt},
        {2, "0-1\n", std::nullopt},
        {0, "0-1\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.online);
        FakeCpuDir dir;
        if (c.siblings) {
            dir.Write(1, "topology/thread_siblings_list", c.siblings);
        }
        const auto plan = AmdGpu::PlanCpuPinning(dir.root, c.online);
        ASSERT_EQ(plan.has_value(), c.reserved.has_value());
        if (!plan) {
            continue;
        }
        EXPECT_EQ(plan->chosen, 1);
        EXPECT_EQ(Members(plan->reserved), *c.reserved);
        std::set<int> others;
        for (int cpu = 0; cpu < c.online; ++cpu) {
            if (!c.reserved->contains(cpu)) {
                others.insert(cpu);
            }
        }
        EXPECT_EQ(Members(plan->others), others);
    }
}

// On a hypervisor's virtual CPUs only the firmware's performance data pins: the fallback CPU would
// be no core of its own there.
TEST(CpuPinning, VirtualCpusArePinnedOnlyByPerformanceData) {
    struct Case {
        bool performance_data;
        bool virtual_cpus;
        int chosen; // -1: no plan
    };
    const Case cases[] = {
        {true, true, 4},
        {true, false, 4},
        {false, true, -1},
        {false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "data " << c.performance_data << ", virtual "
                                        << c.virtual_cpus);
        FakeCpuDir dir;
        dir.SmtPairs(8);
        if (c.performance_data) {
            for (int cpu = 0; cpu < 8; ++cpu) {
                dir.Write(cpu, "acpi_cppc/highest_perf", cpu == 4 ? "200\n" : "150\n");
            }
        }
        const auto plan = AmdGpu::PlanCpuPinning(dir.root, 8, c.virtual_cpus);
        ASSERT_EQ(plan.has_value(), c.chosen >= 0);
        if (plan) {
            EXPECT_EQ(plan->chosen, c.chosen);
            EXPECT_EQ(Members(plan->reserved), (std::set<int>{c.chosen & ~1, c.chosen | 1}));
        }
    }
}

// The kernel reads the same CPU flag into /proc/cpuinfo as "hypervisor".
TEST(CpuPinning, VirtualCpusAreToldApartAsTheKernelTellsThem) {
    std::ifstream cpuinfo{"/proc/cpuinfo"};
    std::string line;
    while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
    }
    if (line.empty()) {
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    }
    const bool kernel_says = (line + " ").find(" hypervisor ") != std::string::npos;
    EXPECT_EQ(AmdGpu::RunsOnVirtualCpus(), kernel_says);
}

TEST(CpuPinning, SiblingListsParseNumbersAndRangesUpToTheFirstStrayText) {
    struct Case {
        const char* siblings;
        std::set<int> reserved;
    };
    const Case cases[] = {
        {"2,10-11\n", {2, 5, 10, 11}},
        {"9-7,12\n", {5, 12}},   // a backwards range adds nothing
        {"3,x,4\n", {3, 5}},     // stops at text that is not a number
        {"6-\n", {5, 6}},
        {"13,2000,7\n", {5, 7, 13}}, // CPUs past the set's size are ignored
        {"", {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.siblings);
        FakeCpuDir dir;
        dir.Write(5, "acpi_cppc/highest_perf", "300\n");
        dir.Write(5, "topology/thread_siblings_list", c.siblings);
        const auto plan = AmdGpu::PlanCpuPinning(dir.root, 16);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->chosen, 5);
        EXPECT_EQ(Members(plan->reserved), c.reserved);
    }
}

cpu_set_t SetOf(std::initializer_list<int> cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    return set;
}

// A process held to some of the machine's CPUs (a container's CPU set, taskset) plans within
// them: it never names a CPU it was not given, and counts only its own CPUs as the machine's size.
TEST(CpuPinning, PlansWithinTheCpusTheProcessWasGiven) {
    struct Case {
        std::initializer_list<int> usable;
        bool performance_data;
        int chosen; // -1: no plan
        std::set<int> reserved;
        std::set<int> others;
    };
    const Case cases[] = {
        {{4, 5, 6, 7}, true, 4, {4, 5}, {6, 7}},
        {{0, 1, 6, 7}, true, 6, {6, 7}, {0, 1}},
        // Only second threads of cores: none competes, so the second usable CPU is taken.
        {{1, 3, 5, 7}, true, 3, {2, 3}, {1, 5, 7}},
        {{2, 3, 4, 5, 6, 7}, false, 3, {2, 3}, {4, 5, 6, 7}},
        {{0, 1, 2}, true, -1, {}, {}},
        {{0, 1}, false, -1, {}, {}},
        {{}, false, -1, {}, {}},
    };
    const int perf[8] = {166, 250, 196, 170, 196, 170, 176, 170};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::set<int>(c.usable)));
        FakeCpuDir dir;
        dir.SmtPairs(8);
        if (c.performance_data) {
            for (int cpu = 0; cpu < 8; ++cpu) {
                dir.Write(cpu, "acpi_cppc/highest_perf", std::to_string(perf[cpu]) + "\n");
            }
        }
        const auto plan = AmdGpu::PlanCpuPinning(dir.root, SetOf(c.usable));
        ASSERT_EQ(plan.has_value(), c.chosen >= 0);
        if (!plan) {
            continue;
        }
        EXPECT_EQ(plan->chosen, c.chosen);
        EXPECT_EQ(Members(plan->reserved), c.reserved);
        EXPECT_EQ(Members(plan->others), c.others);
    }
}

TEST(CpuPinning, NonNumericPerformanceCountsAsAbsent) {
    FakeCpuDir dir;
    dir.Write(0, "acpi_cppc/highest_perf", "n/a\n");
    dir.Write(2, "acpi_cppc/highest_perf", "12 extra\n");
    const auto plan = AmdGpu::PlanCpuPinning(dir.root, 4);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->chosen, 2);
}

// The listed threads move to the other set and the caller to the chosen CPU alone. Runs on threads
// of its own so the test process keeps its affinity.
TEST(CpuPinning, ApplyMovesListedThreadsAndPinsTheCaller) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    const std::set<int> usable = Members(allowed);
    if (usable.size() < 2) {
        GTEST_SKIP() << "needs two CPUs to split";
    }
    AmdGpu::CpuPinPlan plan;
    plan.chosen = *usable.begin();
    CPU_ZERO(&plan.reserved);
    CPU_SET(plan.chosen, &plan.reserved);
    plan.others = allowed;
    CPU_CLR(plan.chosen, &plan.others);

    std::atomic<long> helper_tid{0};
    std::binary_semaphore release{0};
    std::jthread helper{[&] {
        helper_tid = syscall(SYS_gettid);
        helper_tid.notify_one();
        release.acquire();
    }};
    helper_tid.wait(0);

    FakeCpuDir tasks;
    fs::create_directories(tasks.root / std::to_string(helper_tid.load()));
    fs::create_directories(tasks.root / "not-a-thread");
    fs::create_directories(tasks.root / "0");

    cpu_set_t caller{};
    std::jthread pinned{[&] {
        AmdGpu::ApplyCpuPinning(plan, tasks.root);
        sched_getaffinity(0, sizeof(caller), &caller);
    }};
    pinned.join();
    cpu_set_t moved{};
    ASSERT_EQ(sched_getaffinity(static_cast<pid_t>(helper_tid.load()), sizeof(moved), &moved), 0);
    release.release();

    EXPECT_EQ(Members(caller), (std::set<int>{plan.chosen}));
    EXPECT_EQ(Members(moved), Members(plan.others));
}

// The real entry point on this machine, run in a child process held to part of its CPUs, as
// taskset or a container would hold it: no thread may end up allowed on a CPU outside that part.
// Up to three CPUs leave the process too small to pin; up to five give it a core to pin, unless
// the machine's CPUs are virtual and report no performance data.
TEST(CpuPinningDeathTest, NeverMovesThreadsOutsideTheProcessCpus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    const std::set<int> all = Members(allowed);
    for (const size_t keep : {size_t{2}, size_t{5}}) {
        // The highest-numbered CPUs, so that CPU 1, the choice without performance data, is
        // outside the set whenever the machine has enough CPUs to leave it out.
        std::set<int> given;
        for (auto it = all.rbegin(); it != all.rend() && given.size() < keep; ++it) {
            given.insert(*it);
        }
        SCOPED_TRACE(testing::PrintToString(given));
        EXPECT_EXIT(
            {
                cpu_set_t mask;
                CPU_ZERO(&mask);
                for (const int cpu : given) {
                    CPU_SET(cpu, &mask);
                }
                if (sched_setaffinity(0, sizeof(mask), &mask) != 0) {
                    std::_Exit(3);
                }
                std::binary_semaphore release{0};
                std::jthread bystander{[&] { release.acquire(); }};
                cpu_set_t caller{};
                std::jthread command_processor{[&] {
                    KelPinCommandProcessor();
                    sched_getaffinity(0, sizeof(caller), &caller);
                }};
                command_processor.join();
                bool inside = true;
                for (const auto& task : fs::directory_iterator{"/proc/self/task"}) {
                    cpu_set_t now{};
                    const pid_t tid = std::stoi(task.path().filename().string());
                    if (sched_getaffinity(tid, sizeof(now), &now) != 0) {
                        continue;
                    }
                    for (const int cpu : Members(now)) {
                        if (!given.contains(cpu)) {
                            std::fprintf(stderr, "thread %d allowed on CPU %d\n", tid, cpu);
                            inside = false;
                        }
                    }
                }
                const std::set<int> pinned = Members(caller);
                const bool planned = AmdGpu::PlanCpuPinning("/sys/devices/system/cpu", mask,
                                                            AmdGpu::RunsOnVirtualCpus())
                                         .has_value();
                std::fprintf(stderr, "command processor on %zu CPUs, %s\n", pinned.size(),
                             planned ? "planned" : "not planned");
                // Fewer than four CPUs are never pinned; four or more pin the caller to one,
                // unless virtual CPUs without performance data leave it as it was.
                const bool expected_pin =
                    planned ? pinned.size() == 1 && given.contains(*pinned.begin())
                            : pinned == given;
                if (given.size() < 4 && planned) {
                    std::_Exit(4);
                }
                release.release();
                std::_Exit(inside && expected_pin ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

} // namespace

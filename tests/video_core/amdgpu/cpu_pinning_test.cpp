#include <atomic>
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

} // namespace

// The figures a benchmark reports against their baselines, each as one line that
// scripts/bench.sh gathers into a single table for all benchmarks:
//   KEL_BENCH|<name>|<figure>|<baseline>|<ratio>|<target>|<verdict>
// The benchmarks keep their own detailed lines beside these; nothing here asserts a figure.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace KelBench {

// What a ratio should stay within; `None` for a figure that is only reported.
struct Target {
    enum class Kind { None, AtMost, AtLeast };
    Kind kind{Kind::None};
    double value{};

    static Target AtMost(double value) {
        return {Kind::AtMost, value};
    }
    static Target AtLeast(double value) {
        return {Kind::AtLeast, value};
    }
};

// The machine the figures were taken on: its CPU model, its number of CPUs and its load, which
// decide what a cache line moving between cores or a thread's wake-up costs.
inline void PrintHost() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo{"/proc/cpuinfo"};
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            const std::size_t start = line.find_first_not_of(" \t", line.find(':') + 1);
            if (line.find(':') != std::string::npos && start != std::string::npos) {
                model = line.substr(start);
            }
            break;
        }
    }
    // The first three fields: the load averages over 1, 5 and 15 minutes.
    std::string one, five, fifteen;
    std::ifstream{"/proc/loadavg"} >> one >> five >> fifteen;
    std::printf("host: %s, %u CPUs, load average %s %s %s\n", model.c_str(),
                std::thread::hardware_concurrency(), one.c_str(), five.c_str(), fifteen.c_str());
    std::fflush(stdout);
}

// One figure and its baseline, both in `unit`; the ratio is figure / baseline.
inline void ReportRow(const std::string& name, double figure, double baseline,
                      const std::string& unit, Target target = {}) {
    const double ratio = baseline > 0.0 ? figure / baseline : 0.0;
    std::string bound = "-";
    std::string verdict = "-";
    if (target.kind != Target::Kind::None) {
        const bool at_most = target.kind == Target::Kind::AtMost;
        char text[32];
        std::snprintf(text, sizeof(text), "%s %g", at_most ? "<=" : ">=", target.value);
        bound = text;
        const bool met = baseline > 0.0 && (at_most ? ratio <= target.value : ratio >= target.value);
        verdict = met ? "met" : "not met";
    }
    std::printf("KEL_BENCH|%s|%.4g %s|%.4g %s|%.3f|%s|%s\n", name.c_str(), figure, unit.c_str(),
                baseline, unit.c_str(), ratio, bound.c_str(), verdict.c_str());
    std::fflush(stdout);
}

} // namespace KelBench

// The figures a benchmark reports against their baselines, each as one line that
// scripts/bench.sh gathers into a single table for all benchmarks:
//   KEL_BENCH|<name>|<figure>|<baseline>|<ratio>|<target>|<verdict>
// The benchmarks keep their own detailed lines beside these; nothing here asserts a figure.
#pragma once

#include <cstdio>
#include <string>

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

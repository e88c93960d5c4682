/*
 * Runs a table of cases through the op probe, compares each result with the host's value and turns
 * the outcome into gtest output. JudgeTable does the running and judging and only collects text,
 * while ReportVerdict is the step that fails the test. With a device reference, the same cases
 * also run as a GLSL module, and a row where that module disagrees with the host moves from the
 * comparison to the set-aside list. Such rows are then answered for by a search of our module for
 * the expected instruction.
 */
#include "probe_table.h"

#include <cctype>

#include "probe_device.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

// An argument past the end of `types` is shown as Void, which ShowValue prints as raw words, so a
// mismatched table still gets a message.
std::string ShowArgs(const Args& args, const std::vector<IR::Type>& types) {
    std::string text;
    for (size_t a = 0; a < args.size(); ++a) {
        const IR::Type type = a < types.size() ? types[a] : IR::Type::Void;
        text += fmt::format("{}[{}]", a ? " " : "", ShowValue(args[a], type));
    }
    return text;
}

// A property key gtest writes into its XML report as it stands.
std::string PropertyKey(const std::string& name, size_t row) {
    // Anything but letters and digits becomes an underscore: "FPAdd32 (ulp)" at row 3 gives
    // "set_aside_FPAdd32__ulp__row_3". Names that differ only in punctuation therefore share a
    // key.
    std::string key = "set_aside_" + name;
    for (char& c : key) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return fmt::format("{}_row_{}", key, row);
}

} // Anonymous namespace

TableVerdict JudgeTable(const std::string& name, OpProbeSpec spec, const std::vector<Args>& cases,
                        const Reference& reference, const Matcher& matcher,
                        const std::optional<Profile>& profile) {
    // Copied before `spec` is moved into the probe below; the reference run and the messages still
    // need both.
    const std::vector<IR::Type> arg_types = spec.arg_types;
    const IR::Type result_type = spec.result_type;
    OpProbe probe = profile ? OpProbe{std::move(spec), *profile} : OpProbe{std::move(spec)};
    const OpProbeRun run = probe.Run(cases);
    TableVerdict verdict;
    verdict.failures = CleanFailures(run);
    if (!run.spirv_errors.empty()) {
        return verdict;
    }
    // The loop below indexes the results by case number, so the counts have to agree first.
    if (run.results.size() != cases.size()) {
        verdict.failures.push_back(fmt::format("{} results for {} cases", run.results.size(),
                                               cases.size()));
        return verdict;
    }
    const auto matches = [&](const ProbeWords& got, const ProbeWords& want) {
        return matcher ? matcher(got, want) : got == want;
    };

    // The reference runs on the same cases before our results are judged; one that cannot be run
    // cleanly is a failure of the table, never a reason to skip it.
    std::optional<OpProbeRun> device_reference;
    if (reference.device) {
        // Our module goes along because RunReference copies its float-control modes into the GLSL
        // source.
        ReferenceRun ref =
            RunReference(*reference.device, arg_types, result_type, cases, run.spirv);
        verdict.failures.insert(verdict.failures.end(), ref.failures.begin(), ref.failures.end());
        // Without a clean run and one result per case the reference stays unset, so no row can be
        // set aside and all are judged against the host alone.
        if (ref.failures.empty() && ref.run.results.size() == cases.size()) {
            device_reference = std::move(ref.run);
        }
    }

    for (size_t c = 0; c < cases.size(); ++c) {
        const ProbeWords want = reference(cases[c]);
        const ProbeWords& ours = run.results[c];
        // The driver is judged before our result, so a row is set aside even if ours equals the
        // host's value: host 3, GLSL 4, ours 3 still ends here.
        if (device_reference && !matches(device_reference->results[c], want)) {
            const ProbeWords& theirs = device_reference->results[c];
            verdict.set_aside.push_back(
                {c, theirs,
                 fmt::format("{} row {} (args {}) set aside: on {}, the GLSL reference `{}` gives "
                             "{} where the host gives {}; ours gives {}",
                             name, c, ShowArgs(cases[c], arg_types),
                             ProbeDevice::Get().DriverName(), reference.device->expression,
                             ShowValue(theirs, result_type), ShowValue(want, result_type),
                             ShowValue(ours, result_type))});
            continue;
        }
        if (!matches(ours, want)) {
            verdict.failures.push_back(fmt::format("{} case {} args {}\n  got  {}\n  want {}", name,
                                                   c, ShowArgs(cases[c], arg_types),
                                                   ShowValue(ours, result_type),
                                                   ShowValue(want, result_type)));
        }
    }

    // A set-aside row cannot show that our module computes the operation; what it can show is
    // that the module asks the driver for the same instruction on the same type.
    if (!verdict.set_aside.empty()) {
        // A set-aside row exists only if `device_reference` was filled, so `reference.device`
        // holds a value here.
        verdict.instruction_checked = true;
        const ExpectedInstruction& instruction = reference.device->instruction;
        const std::string missing = FindInstruction(run.spirv, instruction);
        if (!missing.empty()) {
            verdict.failures.push_back(name + ": " + missing);
        }
        for (SetAsideRow& row : verdict.set_aside) {
            row.reason += missing.empty() ? "; our module holds " + Describe(instruction)
                                          : "; our module lacks " + Describe(instruction);
        }
    }
    return verdict;
}

void ReportVerdict(const std::string& name, const TableVerdict& verdict) {
    for (const SetAsideRow& row : verdict.set_aside) {
        fmt::print("[ SET ASIDE ] {}\n", row.reason);
        ::testing::Test::RecordProperty(PropertyKey(name, row.row), row.reason);
    }
    // Pushes the set-aside lines out before the failures are reported, which keeps the two in
    // order.
    std::fflush(stdout);
    for (const std::string& failure : verdict.failures) {
        ADD_FAILURE() << failure;
    }
}

} // namespace Shader::Backend::SPIRV::Test

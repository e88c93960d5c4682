// The op probe itself: a plain integer operation travels through loads, the operation and the
// store, and comes back per lane.
#include <string>

#include <gtest/gtest.h>

#include "op_probe.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

TEST(OpProbe, IntegerAddComesBackPerLaneWithWrapAround) {
    const std::vector<std::vector<ProbeWords>> cases{
        {{1}, {2}},
        {{0xFFFFFFFF}, {1}},
        {{0x80000000}, {0x80000000}},
        {{12345}, {0}},
    };
    OpProbe probe{OpProbeSpec::ForOpcode(IR::Opcode::IAdd32)};
    OpProbeRun run;
    try {
        run = probe.Run(cases);
    } catch (const std::logic_error& error) {
        // The loads, stores and lane index the probe is made of come with the emitter families.
        if (std::string{error.what()}.find("is not implemented") != std::string::npos) {
            GTEST_SKIP() << error.what();
        }
        throw;
    }
    ExpectClean(run);
    ASSERT_EQ(run.results.size(), cases.size());
    for (size_t c = 0; c < cases.size(); ++c) {
        EXPECT_EQ(run.results[c][0], cases[c][0][0] + cases[c][1][0]) << "case " << c;
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

// Lane, ballot and subgroup emitters at the software device's subgroup size of 8: one lane per
// case, the reference computed over all lanes of the subgroup.
#include <bit>

#include "probe_device.h"
#include "probe_table.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Opcode;
using IR::Type;

// Must equal the device's subgroup size, which ExpectLanes asserts. The tables then fill exactly
// one subgroup, and a case's index is its lane number.
constexpr u32 LANES = 8;

using LaneReference = std::function<ProbeWords(const std::vector<Args>& cases, size_t lane)>;

// Turns on every group feature whichever opcode is probed. A test that needs one off must clear it
// after this call.
void GroupSetup(Info& info, RuntimeInfo&) {
    info.uses_lane_id = true;
    info.uses_group_quad = true;
    info.uses_group_shuffle = true;
    info.uses_group_ballot = true;
}

OpProbeSpec Spec(Opcode op) {
    OpProbeSpec spec = OpProbeSpec::ForOpcode(op);
    spec.setup = GroupSetup;
    return spec;
}

// Runs one case per lane and gives the reference the whole table, because a lane's result may
// depend on other lanes' arguments. A failed ASSERT leaves only this function, so the calling test
// goes on to its next check.
void ExpectLanes(const std::string& name, OpProbeSpec spec, const std::vector<Args>& cases,
                 const LaneReference& reference) {
    ASSERT_EQ(cases.size(), LANES);
    ASSERT_EQ(ProbeDevice::Get().DeviceProfile().subgroup_size, LANES);
    // The lane is recovered from the position of args inside cases. This works only while args
    // refers to an element of that very vector; with a copy the pointer difference would mean
    // nothing.
    ExpectTable(name, std::move(spec), cases, [&cases, &reference](const Args& args) {
        return reference(cases, static_cast<size_t>(&args - cases.data()));
    });
}

std::vector<Args> PerLane(const std::function<Args(u32)>& make) {
    std::vector<Args> cases;
    for (u32 lane = 0; lane < LANES; ++lane) {
        cases.push_back(make(lane));
    }
    return cases;
}

// Gives each lane its own value, away from the lane numbers themselves, so a result shows which
// lane it came from: lane 5 holds 0x123.
u32 Value(u32 lane) {
    return 0x100 + lane * 7;
}

TEST(LaneEmitters, LaneIdAndBroadcasts) {
    ExpectLanes("LaneId", Spec(Opcode::LaneId), PerLane([](u32) { return Args{}; }),
                [](const std::vector<Args>&, size_t lane) { return U(static_cast<u32>(lane)); });
    ExpectLanes("ReadFirstLane", Spec(Opcode::ReadFirstLane),
                PerLane([](u32 l) { return Args{U(Value(l))}; }),
                [](const std::vector<Args>&, size_t) { return U(Value(0)); });
    ExpectLanes("ReadLane", Spec(Opcode::ReadLane), PerLane([](u32 l) {
                    return Args{U(Value(l)), U(5)};
                }),
                [](const std::vector<Args>&, size_t) { return U(Value(5)); });
    // Lane l reads lane 2 of its own quad.
    ExpectLanes("QuadBroadcast", Spec(Opcode::QuadBroadcast), PerLane([](u32 l) {
                    return Args{U(Value(l)), U(2)};
                }),
                [](const std::vector<Args>&, size_t lane) {
                    // Clearing the low two bits gives the first lane of the quad. Lane 5 goes to
                    // 4, then reads lane 6, while lanes 0 to 3 read lane 2.
                    return U(Value(static_cast<u32>(lane & ~3U) + 2));
                });
    ExpectLanes(
        "Shuffle", Spec(Opcode::Shuffle), PerLane([](u32 l) {
            // The sources are 1, 4, 7, 2, 5, 0, 3, 6: each lane is read once and none reads
            // itself, so returning a lane's own value fails everywhere.
            return Args{U(Value(l)), U((l * 3 + 1) % LANES)};
        }),
        [](const std::vector<Args>& cases, size_t lane) { return U(Value(cases[lane][1][0])); });
    ExpectLanes("ShuffleXor", Spec(Opcode::ShuffleXor), PerLane([](u32 l) {
                    return Args{U(Value(l)), U(5)};
                }),
                [](const std::vector<Args>&, size_t lane) {
                    // XOR with 5 swaps lanes in pairs, some across quads: lane 2 reads 7 and lane
                    // 7 reads 2.
                    return U(Value(static_cast<u32>(lane) ^ 5U));
                });
}

// A lane write replaces the chosen lane's value and keeps every other lane's own, whether or not
// something else in the shader read the lane index.
TEST(LaneEmitters, WriteLaneWritesOnlyTheChosenLane) {
    for (const bool declares_lane_id : {true, false}) {
        OpProbeSpec spec;
        spec.arg_types = {Type::U32, Type::U32};
        spec.result_type = Type::U32;
        // The order matters: GroupSetup sets uses_lane_id to true, so the override has to follow
        // it.
        spec.setup = [declares_lane_id](Info& info, RuntimeInfo& runtime) {
            GroupSetup(info, runtime);
            info.uses_lane_id = declares_lane_id;
        };
        // The instruction is placed directly at the insertion point so that its lane operand is
        // the immediate 3. Only the two values are run-time arguments.
        spec.build = [](IR::IREmitter& ir, std::span<const IR::Value> args) {
            return IR::Value{&*ir.block->PrependNewInst(ir.insertion_point, Opcode::WriteLane,
                                                        {args[0], args[1], IR::Value{3U}})};
        };
        ExpectLanes(declares_lane_id ? "WriteLane" : "WriteLane without lane id", spec,
                    PerLane([](u32 l) {
                        return Args{U(Value(l)), U(0xAAAA0000U + l)};
                    }),
                    [](const std::vector<Args>& cases, size_t lane) {
                        return lane == 3 ? cases[3][1] : cases[lane][0];
                    });
    }
}

// The lane may be a run-time value as well as an immediate.
TEST(LaneEmitters, WriteLaneTakesALaneComputedAtRunTime) {
    // Here the lane number is a third argument, 6 in every lane, so it reaches the emitter as a
    // run-time value.
    ExpectLanes("WriteLane", Spec(Opcode::WriteLane), PerLane([](u32 l) {
                    return Args{U(Value(l)), U(0xBBBB0000U + l), U(6)};
                }),
                [](const std::vector<Args>& cases, size_t lane) {
                    return lane == 6 ? cases[6][1] : cases[lane][0];
                });
}

TEST(LaneEmitters, Ballots) {
    // Lanes 1, 3, 4, 5 and 7 vote true, which makes the mask 0xBA. Lane 4 breaks the plain odd
    // pattern.
    const auto odd = PerLane([](u32 l) { return Args{B(l % 2 == 1 || l == 4)}; });
    ExpectLanes("Ballot", Spec(Opcode::Ballot), odd, [](const std::vector<Args>& cases, size_t) {
        u64 mask = 0;
        for (u32 l = 0; l < LANES; ++l) {
            // Each vote is shifted to its lane's bit, which relies on true being stored as 1. All
            // lanes expect the same mask.
            mask |= u64{cases[l][0][0]} << l;
        }
        return Q(mask);
    });
    // Only the bits of the subgroup's own lanes count: a mask with none of them set has no
    // defined answer, so every mask here has one.
    const u64 masks[] = {0x80ULL, 0x6ULL,  0x100000010ULL,        1,
                         0xFFULL, 0x40ULL, 0x8000000000000020ULL, 0x3ULL};
    ExpectLanes("BallotFindLsb", Spec(Opcode::BallotFindLsb),
                PerLane([&](u32 l) { return Args{Q(masks[l])}; }),
                [&](const std::vector<Args>&, size_t lane) {
                    // Counting over all 64 bits is correct because each mask's lowest set bit is
                    // below 8. In 0x100000010 the answer is 4, and bit 32 must not affect it.
                    return U(static_cast<u32>(std::countr_zero(masks[lane])));
                });
    // Every lane passes the same mask, as SPIR-V requires for this operation. Lanes 1, 4, 5 and 7
    // read true.
    const u64 uniform = 0b10110010ULL;
    ExpectLanes(
        "InverseBallot", Spec(Opcode::InverseBallot),
        PerLane([&](u32) { return Args{Q(uniform)}; }),
        [&](const std::vector<Args>&, size_t lane) { return B(((uniform >> lane) & 1) != 0); });
    // LANES matches no lane, so that round has every vote false and is the one that expects false.
    for (const u32 only : {0U, 6U, LANES}) {
        ExpectLanes("GroupAny", Spec(Opcode::GroupAny),
                    PerLane([only](u32 l) { return Args{B(l == only)}; }),
                    [only](const std::vector<Args>&, size_t) { return B(only < LANES); });
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test

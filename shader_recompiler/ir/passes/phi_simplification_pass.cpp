/*
 * Sinks an operation shared by all the operands of a group of phis to below those phis, then
 * merges groups that match. The groups are the strongly connected components of the graph of phis
 * reading phis, so phis that feed each other round a loop are judged as one unit. PhiSccFinder
 * builds the sets, and each phi's scc_index must be written before the later steps, because they
 * tell inside from outside by it. Folding goes first, since it can make sets alike that differed
 * before. Both steps use a worklist to revisit sets whose operands have changed.
 */
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Inst;
using IR::Opcode;
using IR::Type;
using IR::Value;

using InstList = boost::container::small_vector<Inst*, 4>;

struct CommonOp {
    Opcode op{Opcode::Void};
    u32 extract_comp{};
};

// Extracts have a second operand, the component index, so they need a case of their own: they can
// be sunk only when every operand uses the same immediate index.
bool IsCompositeExtract(Opcode op) {
    return op == Opcode::CompositeExtractU32x2 || op == Opcode::CompositeExtractU32x3 ||
           op == Opcode::CompositeExtractU32x4;
}

// A phi can carry one input for the sunk operation, so any other operand count is ruled out here.
// HasCommonOp lets composite extracts back in.
bool IsDisallowedOp(Opcode op) {
    return IR::NumArgsOf(op) != 1 || op == Opcode::InverseBallot;
}

// The types a phi can carry to the back end; sinking an operation whose input has another type
// would leave a phi the back end cannot emit.
bool IsPhiType(Type type) {
    switch (type) {
    case Type::U1:
    case Type::U32:
    case Type::U64:
    case Type::F32:
    case Type::U32x2:
    case Type::U32x3:
    case Type::U32x4:
        return true;
    default:
        return false;
    }
}

constexpr u64 Combine(u64 hash, u64 value) {
    return hash ^ (value + 0x9e3779b9 + (hash << 12) + (hash >> 4));
}

// One strongly connected component of phis. Callers pass its index in the vector of sets as
// my_index, which must equal the scc_index of its phis. The order of phis matters, since two sets
// are matched position by position.
struct PhiScc {
    bool queued{};
    bool dead{};
    u64 hash{};
    InstList phis;

    bool Contains(const Inst* inst, u32 my_index) const {
        return inst->GetOpcode() == Opcode::Phi && inst->scc_index == my_index;
    }

    // Succeeds when every operand from outside the set is the result of the same operation. For p
    // = (BitCastU32F32(x), p) the second operand is skipped as a member of the set, and common.op
    // becomes BitCastU32F32. An immediate operand or a phi of another set gives false. After a
    // failure common may be half filled and must not be used.
    bool HasCommonOp(u32 my_index, CommonOp& common) const {
        common = CommonOp{};
        for (const Inst* const phi : phis) {
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const Inst* const arg = phi->Arg(i).TryInst();
                if (!arg) {
                    return false;
                }
                if (arg->GetOpcode() == Opcode::Phi) {
                    if (arg->scc_index != my_index) {
                        return false;
                    }
                    continue;
                }
                const Opcode op = arg->GetOpcode();
                // The first operand that is not a phi picks the operation and later ones must
                // repeat it. Extracts of components 0 and 1 do not match, because one sunk extract
                // could not give both.
                if (common.op == Opcode::Void) {
                    if (IsDisallowedOp(op) && !IsCompositeExtract(op)) {
                        return false;
                    }
                    common.op = op;
                    if (IsCompositeExtract(op)) {
                        const Value comp = arg->Arg(1);
                        if (!comp.IsImmediate()) {
                            return false;
                        }
                        common.extract_comp = comp.U32();
                    }
                } else if (op != common.op ||
                           (IsCompositeExtract(op) &&
                            (!arg->Arg(1).IsImmediate() ||
                             arg->Arg(1).U32() != common.extract_comp))) {
                    return false;
                }
                // The input of an operation applied to a phi of this very set would, once the
                // set carries inputs, name the input of the input: ~p would become p's input.
                const Inst* const input = arg->Arg(0).TryInst();
                if (input && Contains(input, my_index)) {
                    return false;
                }
            }
        }
        // Expects the set to have at least one operand that is not one of its own phis.
        ASSERT(common.op != Opcode::Void);
        return IsPhiType(IR::ArgTypeOf(common.op, 0));
    }

    // Must run before FoldCommonOp, which points these outside phis at the sunk operation and so
    // takes them off the use lists. A phi can be listed more than once.
    void SccUses(u32 my_index, InstList& users) const {
        for (const Inst* const phi : phis) {
            for (const IR::Use& use : phi->Uses()) {
                if (use.user->GetOpcode() == Opcode::Phi && use.user->scc_index != my_index) {
                    users.push_back(use.user);
                }
            }
        }
    }

    // Requires that HasCommonOp has just returned true, which proves that every operand is an
    // instruction, as Inst() needs. With p = (BitCastU32F32(x), BitCastU32F32(y)), p becomes (x,
    // y) and its outside users read a new BitCastU32F32(p).
    void FoldCommonOp(u32 my_index, const CommonOp& common) {
        for (Inst* const phi : phis) {
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const Inst* const arg = phi->Arg(i).Inst();
                if (arg->GetOpcode() != Opcode::Phi) {
                    phi->SetArg(i, arg->Arg(0));
                }
            }
            // The phi now carries the operation's input, not the value it was tagged for, and its
            // type changes to match.
            phi->SetRegTag(IR::RegTag{});
            phi->SetFlags(IR::ArgTypeOf(common.op, 0));
            // Copied because SetArg below changes the use list. The copy also predates the sunk
            // operation, whose own use of the phi must not be redirected, or it would read itself.
            const std::vector<IR::Use> uses(phi->Uses().begin(), phi->Uses().end());
            Inst* sunk = nullptr;
            for (const IR::Use& use : uses) {
                if (Contains(use.user, my_index)) {
                    continue;
                }
                // Made at the first outside use and shared by the rest, so a phi read only within
                // its set gets none.
                if (!sunk) {
                    IR::Block* const block = phi->GetParent();
                    const auto at = FirstNonPhi(*block);
                    if (IsCompositeExtract(common.op)) {
                        sunk = &*block->PrependNewInst(at, common.op,
                                                       {Value{phi}, Value{common.extract_comp}});
                    } else {
                        sunk = &*block->PrependNewInst(at, common.op, {Value{phi}});
                    }
                }
                use.user->SetArg(use.operand, Value{sunk});
            }
        }
    }

    // Outside operands add only whether they are immediates, phis or other instructions, plus the
    // value of an immediate. The hash therefore stays valid when DeduplicateSccs swaps one outside
    // phi for another, but sets with different operands can share it and IsSameAs has to decide.
    u64 ComputeStructureHash(u32 my_index) const {
        u64 h = phis.size() + 0x9e3779b9;
        for (const Inst* const phi : phis) {
            h = Combine(h, reinterpret_cast<u64>(phi->GetParent()));
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value arg = phi->Arg(i);
                h = Combine(h, arg.IsImmediate() ? 1 : 0);
                if (arg.IsImmediate()) {
                    h = Combine(h, arg.Hash());
                    continue;
                }
                const Inst* const inst = arg.Inst();
                if (inst->GetOpcode() != Opcode::Phi) {
                    h = Combine(h, 0);
                    continue;
                }
                const bool inside = inst->scc_index == my_index;
                h = Combine(h, inside ? 1 : 0);
                if (inside) {
                    h = Combine(h, PositionOf(inst));
                }
            }
        }
        return h;
    }

    u64 PositionOf(const Inst* phi) const {
        for (size_t k = 0; k < phis.size(); ++k) {
            if (phis[k] == phi) {
                return k;
            }
        }
        return phis.size();
    }

    // Sets whose phis were gathered in a different order count as different, which only costs a
    // merge.
    bool IsSameAs(u32 my_index, const PhiScc& other, u32 other_index) const {
        if (phis.size() != other.phis.size()) {
            return false;
        }
        for (size_t k = 0; k < phis.size(); ++k) {
            const Inst* const a = phis[k];
            const Inst* const b = other.phis[k];
            if (a->GetParent() != b->GetParent() || b->NumArgs() < a->NumArgs()) {
                return false;
            }
            for (size_t i = 0; i < a->NumArgs(); ++i) {
                const Value va = a->Arg(i);
                const Value vb = b->Arg(i);
                if (va.IsImmediate() != vb.IsImmediate()) {
                    return false;
                }
                if (va.IsImmediate()) {
                    if (va.Hash() != vb.Hash()) {
                        return false;
                    }
                    continue;
                }
                const Inst* const ia = va.Inst();
                const Inst* const ib = vb.Inst();
                if (ia->GetOpcode() != ib->GetOpcode()) {
                    return false;
                }
                if (ia->GetOpcode() != Opcode::Phi) {
                    if (ia != ib) {
                        return false;
                    }
                    continue;
                }
                if (ia->Type() != ib->Type()) {
                    return false;
                }
                const bool a_inside = ia->scc_index == my_index;
                const bool b_inside = ib->scc_index == other_index;
                if (a_inside != b_inside) {
                    return false;
                }
                // Phis inside the sets are compared by position, others by identity. For p = (x,
                // p) and q = (x, q) the second operands are different phis, yet both sit at
                // position 0, so they agree.
                if (a_inside ? PositionOf(ia) != other.PositionOf(ib) : ia != ib) {
                    return false;
                }
            }
        }
        return true;
    }
};

// Tarjan's algorithm without recursion: edges run from a phi to its phi operands, so a set is
// completed only after every set its phis read.
class PhiSccFinder {
public:
    void Run(const std::vector<Inst*>& phis) {
        for (Inst* const phi : phis) {
            if (Node(phi).index == Unvisited) {
                StrongConnect(phi);
            }
        }
    }

    std::vector<PhiScc> sccs;

private:
    static constexpr u32 Unvisited = ~0U;

    struct NodeInfo {
        u32 index{Unvisited};
        // The smallest index found so far that this phi can reach among phis still on the stack.
        u32 lowlink{};
        bool on_stack{};
    };

    NodeInfo& Node(Inst* inst) {
        return nodes[inst];
    }

    // Opens a frame whose second field is the next operand to look at. Adding it may reallocate
    // frames, so references into frames are invalid after the call.
    void Visit(Inst* v, boost::container::small_vector<std::pair<Inst*, size_t>, 8>& frames) {
        NodeInfo& info = Node(v);
        info.index = info.lowlink = index_counter++;
        info.on_stack = true;
        stack.push_back(v);
        frames.emplace_back(v, 0);
    }

    void StrongConnect(Inst* root) {
        boost::container::small_vector<std::pair<Inst*, size_t>, 8> frames;
        Visit(root, frames);
        while (!frames.empty()) {
            auto& [v, k] = frames.back();
            bool descended = false;
            while (k < v->NumArgs()) {
                Inst* const w = v->Arg(k).TryInst();
                // Advanced before descending, so the frame later resumes at the following operand.
                // Once Visit has run, v and k are stale, and the break and continue keep them from
                // being used.
                ++k;
                if (!w || w->GetOpcode() != Opcode::Phi) {
                    continue;
                }
                NodeInfo& w_info = Node(w);
                if (w_info.index == Unvisited) {
                    Visit(w, frames);
                    descended = true;
                    break;
                }
                // A phi that has left the stack belongs to a finished set and cannot join this
                // one.
                if (w_info.on_stack) {
                    NodeInfo& v_info = Node(v);
                    v_info.lowlink = std::min(v_info.lowlink, w_info.index);
                }
            }
            if (descended) {
                continue;
            }
            Inst* const done = frames.back().first;
            NodeInfo& done_info = Node(done);
            // Nothing led back to an earlier phi, so done and all phis above it on the stack form
            // one set. If p with index 0 and q with index 1 read each other, q ends with lowlink 0
            // and stays on the stack until p is done.
            if (done_info.lowlink == done_info.index) {
                PhiScc& scc = sccs.emplace_back();
                while (true) {
                    Inst* const top = stack.back();
                    stack.pop_back();
                    Node(top).on_stack = false;
                    scc.phis.push_back(top);
                    if (top == done) {
                        break;
                    }
                }
            }
            // Does what a recursive version would do after its call returns: the parent can reach
            // whatever its operand reached.
            const u32 done_lowlink = done_info.lowlink;
            frames.pop_back();
            if (!frames.empty()) {
                NodeInfo& parent = Node(frames.back().first);
                parent.lowlink = std::min(parent.lowlink, done_lowlink);
            }
        }
    }

    std::unordered_map<Inst*, NodeInfo> nodes;
    InstList stack;
    u32 index_counter{};
};

// A sunk operation becomes an operand of phis in other sets and may complete a common operation
// there, so those sets are queued again after a fold.
void FoldSccCommonOps(std::vector<PhiScc>& sccs) {
    std::vector<u32> worklist;
    for (u32 i = 0; i < sccs.size(); ++i) {
        worklist.push_back(i);
        sccs[i].queued = true;
    }
    while (!worklist.empty()) {
        const u32 index = worklist.back();
        worklist.pop_back();
        PhiScc& scc = sccs[index];
        scc.queued = false;
        CommonOp common;
        if (!scc.HasCommonOp(index, common)) {
            continue;
        }
        InstList users;
        scc.SccUses(index, users);
        // Nested operations come off one layer a round. Operands of the form A(B(x)) leave B(x) in
        // the phi after the first round and x after the second.
        do {
            scc.FoldCommonOp(index, common);
        } while (scc.HasCommonOp(index, common));
        for (Inst* const user : users) {
            PhiScc& user_scc = sccs[user->scc_index];
            if (!user_scc.queued) {
                user_scc.queued = true;
                worklist.push_back(user->scc_index);
            }
        }
    }
}

struct SccGroup {
    boost::container::small_vector<u32, 4> sccs;
    bool queued{};
};

struct IdentityHash {
    size_t operator()(u64 value) const noexcept {
        return static_cast<size_t>(value);
    }
};

void DeduplicateSccs(std::vector<PhiScc>& sccs) {
    std::unordered_map<u64, SccGroup, IdentityHash> groups;
    for (u32 i = 0; i < sccs.size(); ++i) {
        sccs[i].hash = sccs[i].ComputeStructureHash(i);
        groups[sccs[i].hash].sccs.push_back(i);
    }
    std::vector<SccGroup*> worklist;
    // Keeping pointers to the groups is possible because unordered_map does not move its elements.
    // A group with a single set has nothing to compare.
    for (auto& [hash, group] : groups) {
        if (group.sccs.size() > 1) {
            group.queued = true;
            worklist.push_back(&group);
        }
    }
    while (!worklist.empty()) {
        SccGroup* const group = worklist.back();
        worklist.pop_back();
        // Cleared before the scan, so a merge that changes a user in this same group can queue it
        // again.
        group->queued = false;
        for (size_t i = 0; i < group->sccs.size(); ++i) {
            const u32 keep_index = group->sccs[i];
            if (sccs[keep_index].dead) {
                continue;
            }
            for (size_t j = i + 1; j < group->sccs.size(); ++j) {
                const u32 drop_index = group->sccs[j];
                PhiScc& drop = sccs[drop_index];
                PhiScc& keep = sccs[keep_index];
                if (drop.dead || drop.phis.size() != keep.phis.size() ||
                    !keep.IsSameAs(keep_index, drop, drop_index)) {
                    continue;
                }
                for (size_t k = 0; k < keep.phis.size(); ++k) {
                    Inst* const a = keep.phis[k];
                    Inst* const b = drop.phis[k];
                    const std::vector<IR::Use> uses(b->Uses().begin(), b->Uses().end());
                    for (const IR::Use& use : uses) {
                        Inst* const user = use.user;
                        if (user->GetOpcode() == Opcode::Phi) {
                            // Uses within the dropped set stay, since the set goes dead as a
                            // whole.
                            if (user->scc_index == drop_index) {
                                continue;
                            }
                            // The user is about to get a new operand, so its set may match one
                            // that it did not match before.
                            SccGroup& user_group = groups[sccs[user->scc_index].hash];
                            if (!user_group.queued) {
                                user_group.queued = true;
                                worklist.push_back(&user_group);
                            }
                        }
                        if (user->GetOpcode() == Opcode::Void) {
                            continue;
                        }
                        user->SetArg(use.operand, Value{a});
                        // Operations reading a and b may now be identical. Merging them gives the
                        // phis that read their results equal operands as well.
                        RunLocalCSE(*user->GetParent());
                    }
                }
                drop.dead = true;
            }
        }
    }
}

bool IsAllowedInst(Opcode op) {
    return op == Opcode::BitCastU32F32 || op == Opcode::BitCastF32U32 ||
           op == Opcode::UnpackUint2x32 || op == Opcode::Ballot;
}

// Must list the same opcodes as IsAllowedInst, because a block with none of these is skipped
// before that check is reached.
constexpr IR::OpcodeSet AllowedOpcodes{Opcode::BitCastU32F32, Opcode::BitCastF32U32,
                                       Opcode::UnpackUint2x32, Opcode::Ballot};

bool IsIdenticalInst(const Inst& a, const Inst& b) {
    if (a.GetOpcode() != b.GetOpcode()) {
        return false;
    }
    for (size_t i = 0; i < a.NumArgs(); ++i) {
        if (a.Arg(i) != b.Arg(i)) {
            return false;
        }
    }
    return true;
}

} // Anonymous namespace

// Keeps the first of several identical operations in a block, which comes before the later ones
// and so can stand in for them. Replacements count within the same walk: once uses of x2 read x1,
// a later Ballot(x2) has become Ballot(x1) and can match an earlier one.
void RunLocalCSE(IR::Block& block) {
    if (!block.Opcodes().Intersects(AllowedOpcodes)) {
        return;
    }
    boost::container::small_vector<Inst*, 8> candidates;
    for (auto it = FirstNonPhi(block); it != block.end(); ++it) {
        Inst& inst = *it;
        if (!IsAllowedInst(inst.GetOpcode())) {
            continue;
        }
        Inst* match = nullptr;
        for (Inst* const candidate : candidates) {
            if (IsIdenticalInst(*candidate, inst)) {
                match = candidate;
                break;
            }
        }
        if (match) {
            inst.ReplaceUsesWith(Value{match});
        } else {
            candidates.push_back(&inst);
        }
    }
}

void PhiSimplificationPass(IR::Program& program) {
    std::vector<Inst*> phis;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            // Phis stand at the head of a block, so the first other instruction ends the search.
            if (inst.GetOpcode() != Opcode::Phi) {
                break;
            }
            phis.push_back(&inst);
        }
    }
    PhiSccFinder finder;
    finder.Run(phis);
    std::vector<PhiScc>& sccs = finder.sccs;
    for (u32 i = 0; i < sccs.size(); ++i) {
        for (Inst* const phi : sccs[i].phis) {
            phi->scc_index = i;
        }
    }
    FoldSccCommonOps(sccs);
    DeduplicateSccs(sccs);
}

} // namespace Shader::Optimization

// Goto elimination (Erosa and Hendren): the graph becomes a list of labelled code statements
// joined by gotos, every goto is removed by tree transformations that introduce one boolean
// variable per label, and the resulting tree of ifs and loops is turned into the syntax list.

#include <algorithm>
#include <map>
#include <unordered_set>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "common/assert.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::Gcn {

namespace {

// Lowers the control flow graph in two passes over one shared tree of statements. GotoPass puts
// every block behind its own label in a flat list under a single Function statement, then removes
// the gotos one by one, last to first; it measures nesting through the `up` links, so these must
// match the lists after each step. TranslatePass then walks the goto-free tree in order, writes
// variables and conditions into the IR blocks, links those blocks and appends the syntax nodes.
// Blocks need their IR before this runs, because branch conditions are read out of it. The
// statements live in a pool that ends with BuildASL, while the result refers only to IR objects.
enum class StatementType {
    Code,
    Goto,
    Label,
    If,
    Loop,
    Break,
    Return,
    Unreachable,
    Function,
    Identity,
    Not,
    Or,
    SetVariable,
    Variable,
};

// The block searches in TranslatePass stop at these types, because such a statement brings its own
// blocks and code behind it can't stand in for it.
bool HasChildren(StatementType type) {
    return type == StatementType::If || type == StatementType::Loop ||
           type == StatementType::Function;
}

struct Statement;
using ListHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;
// The hook is named explicitly so the list can be declared inside the statement it links.
using Tree = boost::intrusive::list<Statement, boost::intrusive::base_hook<ListHook>,
                                    boost::intrusive::constant_time_size<false>>;

// Statements and condition expressions share one node type; which fields mean something
// depends on the type.
struct Statement : ListHook {
    // Condition expressions and the root are made without a parent, so their `up` stays null.
    // Level relies on that null to end its climb.
    explicit Statement(StatementType type_, Statement* up_ = nullptr) : up{up_}, type{type_} {}

    Block* block{};           // Code
    Statement* label{};       // Goto
    Tree children;            // If, Loop, Function
    IR::U1 cond_ref;          // Identity
    Statement* op{};          // Not, SetVariable
    Statement* op_a{};        // Or
    // If runs its children when this holds, Loop repeats after its body while it holds, and Break
    // leaves the loop when it holds.
    Statement* cond{};        // Goto, If, Loop, Break
    Statement* op_b{};        // Or
    u32 id{};                 // Label, SetVariable, Variable
    IR::Condition guest_cond{}; // Identity
    // Splicing does not maintain this parent link. After statements change lists, UpdateTreeUp has
    // to set it again.
    Statement* up{};
    StatementType type;
};
using Node = Tree::iterator;

// Owns every statement for the whole run. Erasing a statement from a tree only unlinks it, so the
// passes may still read the fields of an erased goto, and one expression node may be shared by
// several statements.
class StatementPool {
public:
    Statement* Make(StatementType type, Statement* up = nullptr) {
        return pool.Create(type, up);
    }
    Statement* Code(Block* block, Statement* up) {
        Statement* s = Make(StatementType::Code, up);
        s->block = block;
        return s;
    }
    Statement* Goto(Statement* cond, Statement* label, Statement* up) {
        Statement* s = Make(StatementType::Goto, up);
        s->cond = cond;
        s->label = label;
        return s;
    }
    Statement* Label(u32 id, Statement* up) {
        Statement* s = Make(StatementType::Label, up);
        s->id = id;
        return s;
    }
    Statement* Identity(IR::U1 cond_ref, IR::Condition guest_cond) {
        Statement* s = Make(StatementType::Identity);
        s->cond_ref = cond_ref;
        s->guest_cond = guest_cond;
        return s;
    }
    Statement* Not(Statement* op) {
        Statement* s = Make(StatementType::Not);
        s->op = op;
        return s;
    }
    Statement* Or(Statement* a, Statement* b) {
        Statement* s = Make(StatementType::Or);
        s->op_a = a;
        s->op_b = b;
        return s;
    }
    Statement* SetVariable(u32 id, Statement* op, Statement* up) {
        Statement* s = Make(StatementType::SetVariable, up);
        s->id = id;
        s->op = op;
        return s;
    }
    Statement* Variable(u32 id) {
        Statement* s = Make(StatementType::Variable);
        s->id = id;
        return s;
    }
    Statement* Construct(StatementType type, Statement* cond, Statement* up) {
        Statement* s = Make(type, up);
        s->cond = cond;
        return s;
    }

private:
    Common::ObjectPool<Statement> pool{64};
};

// Counts the ancestors: the root's direct children have level 1, and a statement inside an If in
// the root has level 2.
size_t Level(Node stmt) {
    size_t level = 0;
    for (Statement* node = stmt->up; node; node = node->up) {
        ++level;
    }
    return level;
}

// True when the parent of one statement is also an ancestor of the other, siblings included. The
// deeper one climbs to the level of the shallower one and the parents are compared: with a goto at
// level 3 and a label at level 1, the goto's side climbs twice first.
bool IsDirectlyRelated(Node goto_stmt, Node label_stmt) {
    const size_t goto_level = Level(goto_stmt);
    const size_t label_level = Level(label_stmt);
    size_t min_level;
    size_t max_level;
    Statement* min;
    Statement* max;
    if (label_level < goto_level) {
        min_level = label_level;
        max_level = goto_level;
        min = &*label_stmt;
        max = &*goto_stmt;
    } else {
        min_level = goto_level;
        max_level = label_level;
        min = &*goto_stmt;
        max = &*label_stmt;
    }
    while (max_level > min_level) {
        --max_level;
        max = max->up;
    }
    return min->up == max->up;
}

// Neither statement's parent list encloses the other statement, as with a goto in one If and its
// label in a neighbouring If. Only outward moves can bring such a pair together.
bool IsIndirectlyRelated(Node goto_stmt, Node label_stmt) {
    return goto_stmt->up != label_stmt->up && !IsDirectlyRelated(goto_stmt, label_stmt);
}

// Whether `right` follows `left` in their common list.
bool AreOrdered(Node left, Node right) {
    // Walks from `left` to the end of the list, so the cost grows with the list, and a statement
    // counts as ordered with itself.
    const Statement* const parent = left->up;
    for (Node it = left; it != parent->children.end(); ++it) {
        if (it == right) {
            return true;
        }
    }
    return false;
}

// The ancestor of `nephew` (or `nephew` itself) that shares a parent with `uncle`.
Node SiblingFromNephew(Node uncle, Node nephew) {
    Statement* const parent = uncle->up;
    Statement* it = &*nephew;
    // Requires `nephew` to lie somewhere below the parent of `uncle`. Otherwise the climb would
    // run past the root, whose `up` is null.
    while (it->up != parent) {
        it = it->up;
    }
    return Tree::s_iterator_to(*it);
}

// True when the statement that contains the label stands before the goto. MoveInward can only
// carry a goto forward, so Lift has to bring it in front first.
bool NeedsLift(Node goto_stmt, Node label_stmt) {
    return AreOrdered(SiblingFromNephew(goto_stmt, label_stmt), goto_stmt);
}

// Only the direct children are updated; deeper statements moved along with their own parents and
// keep valid links.
void UpdateTreeUp(Statement* tree) {
    for (Statement& stmt : tree->children) {
        stmt.up = tree;
    }
}

// A Break leaves the innermost loop around it, so wrapping one in a new loop would change where it
// jumps.
void SanitizeNoBreaks(const Tree& tree) {
    for (const Statement& stmt : tree) {
        if (stmt.type == StatementType::Break) {
            UNREACHABLE_MSG("Capturing statement with break nodes");
        }
    }
}

class GotoPass {
public:
    GotoPass(CFG& cfg, StatementPool& pool_) : pool{pool_} {
        std::vector<Node> gotos = BuildTree(cfg);
        // The collected iterators stay valid while other gotos are removed, because the list is
        // intrusive: splicing and swapping relink the nodes without moving them in memory. Going
        // backwards handles a block's unconditional goto before the conditional one in front of
        // it.
        for (auto it = gotos.rbegin(); it != gotos.rend(); ++it) {
            RemoveGoto(*it);
        }
    }

    Statement& RootStatement() noexcept {
        return *root;
    }

private:
    std::vector<Node> BuildTree(CFG& cfg) {
        // One shared constant serves all resets below; expression nodes are not linked into a
        // list, so sharing is possible.
        Statement* const false_stmt = pool.Identity(IR::U1{IR::Value{false}}, IR::Condition::False);
        Tree& body = root->children;
        std::map<const Block*, Statement*> local_labels;
        u32 label_id = 0;
        // All labels must exist before any goto is made, since a branch may target a block that
        // comes later in the graph. The ids count up from 0 and also name the label's goto
        // variable.
        for (Block& block : cfg) {
            Statement* const label = pool.Label(label_id++, root);
            body.push_back(*label);
            local_labels.emplace(&block, label);
        }
        std::vector<Node> gotos;
        for (Block& block : cfg) {
            Statement* const label = local_labels.at(&block);
            // This is the next block's label, or the end for the last block. Inserting before it
            // repeatedly keeps the order: label, reset, code, then return or gotos.
            const Node ip = std::next(Tree::s_iterator_to(*label));
            // Clears the variable once at the start of the program, so a test reached before any
            // set reads false. These resets stand before the first label, so a jump back to the
            // first block does not repeat them.
            body.push_front(*pool.SetVariable(label->id, false_stmt, root));
            // Clears the variable again on arrival at the label. Without this a taken jump would
            // stay true, and a goto moved to the front of a loop would fire again on the next
            // iteration.
            body.insert(ip, *pool.SetVariable(label->id, false_stmt, root));
            body.insert(ip, *pool.Code(&block, root));
            switch (block.end_class) {
            case EndClass::Exit:
                body.insert(ip, *pool.Make(StatementType::Return, root));
                break;
            case EndClass::Branch: {
                Statement* const always = pool.Identity(IR::U1{IR::Value{true}}, IR::Condition::True);
                if (block.cond == IR::Condition::True) {
                    Statement* const target = local_labels.at(block.branch_true);
                    gotos.push_back(body.insert(ip, *pool.Goto(always, target, root)));
                } else if (block.cond == IR::Condition::False) {
                    Statement* const target = local_labels.at(block.branch_false);
                    gotos.push_back(body.insert(ip, *pool.Goto(always, target, root)));
                } else {
                    Statement* const true_label = local_labels.at(block.branch_true);
                    Statement* const false_label = local_labels.at(block.branch_false);
                    Statement* const cond = pool.Identity(ConditionOf(block), block.cond);
                    // The order matters: the unconditional goto is reached only when the
                    // conditional one before it was not taken.
                    gotos.push_back(body.insert(ip, *pool.Goto(cond, true_label, root)));
                    gotos.push_back(body.insert(ip, *pool.Goto(always, false_label, root)));
                }
                break;
            }
            }
        }
        return gotos;
    }

    // Block translation left the branch condition in a ConditionRef; its argument is the value.
    static IR::U1 ConditionOf(Block& block) {
        IR::Block* const ir_block = block.ir_block;
        ASSERT(ir_block != nullptr && !ir_block->branch_cond.IsEmpty());
        IR::Inst* const ref = ir_block->branch_cond.Inst();
        // The value has to be read before the reference is invalidated. The condition is then
        // carried by the tree, and TranslatePass creates new references where it is finally
        // tested.
        const IR::U1 value{ref->Arg(0)};
        ref->Invalidate();
        return value;
    }

    // Moves the goto until it shares a list with its label, then replaces it with an If or a Loop.
    // Each move returns a new goto statement, so the local iterator must be replaced every time.
    void RemoveGoto(Node goto_stmt) {
        const Node label_stmt = Tree::s_iterator_to(*goto_stmt->label);
        if (IsIndirectlyRelated(goto_stmt, label_stmt)) {
            while (!IsDirectlyRelated(goto_stmt, label_stmt)) {
                goto_stmt = MoveOutward(goto_stmt);
            }
        }
        size_t goto_level = Level(goto_stmt);
        const size_t label_level = Level(label_stmt);
        if (goto_level > label_level) {
            while (goto_level > label_level) {
                goto_stmt = MoveOutward(goto_stmt);
                --goto_level;
            }
        } else if (goto_level < label_level) {
            // The check is needed only once, because MoveInward puts the new goto at the front of
            // the nested list, ahead of whatever holds the label there. Lift nests goto and label
            // one level deeper alike, so the levels taken before still give the right number of
            // inward moves: 1 and 3 become 2 and 4, still two moves.
            if (NeedsLift(goto_stmt, label_stmt)) {
                goto_stmt = Lift(goto_stmt);
            }
            while (goto_level < label_level) {
                goto_stmt = MoveInward(goto_stmt);
                ++goto_level;
            }
        }
        // With the label directly behind the goto, both outcomes of the condition reach the label,
        // so nothing has to replace it.
        if (std::next(goto_stmt) == label_stmt) {
            goto_stmt->up->children.erase(goto_stmt);
        } else if (AreOrdered(goto_stmt, label_stmt)) {
            EliminateAsConditional(goto_stmt, label_stmt);
        } else {
            EliminateAsLoop(goto_stmt, label_stmt);
        }
    }

    // Jumping forward means skipping what lies between. `goto c L; A; L` becomes `if (!c) { A }
    // L`.
    void EliminateAsConditional(Node goto_stmt, Node label_stmt) {
        Tree& body = goto_stmt->up->children;
        Tree if_body;
        if_body.splice(if_body.begin(), body, std::next(goto_stmt), label_stmt);
        Statement* const cond = pool.Not(goto_stmt->cond);
        Statement* const if_stmt = pool.Construct(StatementType::If, cond, goto_stmt->up);
        if_stmt->children.swap(if_body);
        UpdateTreeUp(if_stmt);
        body.insert(goto_stmt, *if_stmt);
        body.erase(goto_stmt);
    }

    // Jumping backward means repeating what lies between. `L; A; goto c L` becomes a loop over `L;
    // A` that runs once and repeats while `c` holds. The label moves into the loop with the code.
    void EliminateAsLoop(Node goto_stmt, Node label_stmt) {
        Tree& body = goto_stmt->up->children;
        Tree loop_body;
        loop_body.splice(loop_body.begin(), body, label_stmt, goto_stmt);
        Statement* const loop = pool.Construct(StatementType::Loop, goto_stmt->cond, goto_stmt->up);
        loop->children.swap(loop_body);
        UpdateTreeUp(loop);
        body.insert(goto_stmt, *loop);
        body.erase(goto_stmt);
    }

    // Takes the goto out of its parent by one level. Gotos directly under the root have nowhere to
    // go, hence the default case.
    Node MoveOutward(Node goto_stmt) {
        switch (goto_stmt->up->type) {
        case StatementType::If:
            return MoveOutwardIf(goto_stmt);
        case StatementType::Loop:
            return MoveOutwardLoop(goto_stmt);
        default:
            UNREACHABLE_MSG("Invalid outward movement");
        }
    }

    // `if (p) { A; goto c L; B }` becomes `if (p) { A; v = c; if (!v) { B } } goto v L`. When `p`
    // is false the set is skipped, and the goto behind the If relies on the resets from BuildTree
    // to read false.
    Node MoveOutwardIf(Node goto_stmt) {
        const Node parent = Tree::s_iterator_to(*goto_stmt->up);
        Tree& body = parent->children;
        const u32 label_id = goto_stmt->label->id;
        Statement* const goto_cond = goto_stmt->cond;
        // The condition is stored here and tested through the variable from now on, because the
        // goto leaves the place where the condition was computed.
        body.insert(goto_stmt, *pool.SetVariable(label_id, goto_cond, &*parent));

        Statement* const variable = pool.Variable(label_id);
        Tree if_body;
        if_body.splice(if_body.begin(), body, std::next(goto_stmt), body.end());
        Statement* const if_stmt = pool.Construct(StatementType::If, pool.Not(variable), &*parent);
        if_stmt->children.swap(if_body);
        UpdateTreeUp(if_stmt);
        body.insert(goto_stmt, *if_stmt);
        body.erase(goto_stmt);

        Tree& outer = parent->up->children;
        return outer.insert(std::next(parent), *pool.Goto(variable, goto_stmt->label, parent->up));
    }

    // `loop { A; goto c L; B }` becomes `loop { A; v = c; break if v; B } goto v L`. A Break skips
    // the rest of the body, so no If is needed around it. After a normal end of the loop the
    // variable is false and the outer goto falls through.
    Node MoveOutwardLoop(Node goto_stmt) {
        const Node parent = Tree::s_iterator_to(*goto_stmt->up);
        Tree& body = parent->children;
        const u32 label_id = goto_stmt->label->id;
        Statement* const goto_cond = goto_stmt->cond;
        Statement* const variable = pool.Variable(label_id);
        body.insert(goto_stmt, *pool.SetVariable(label_id, goto_cond, &*parent));
        body.insert(goto_stmt, *pool.Construct(StatementType::Break, variable, &*parent));
        body.erase(goto_stmt);

        Tree& outer = parent->up->children;
        return outer.insert(std::next(parent), *pool.Goto(variable, goto_stmt->label, parent->up));
    }

    // Takes the goto one level towards its label, and needs the statement holding the label to
    // stand behind the goto. `goto c L; A; if (p) { B; L }` becomes `v = c; if (!v) { A } if (v ||
    // p) { goto v L; B; L }`.
    Node MoveInward(Node goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Tree& body = parent->children;
        const Node label_stmt = Tree::s_iterator_to(*goto_stmt->label);
        const Node sibling = SiblingFromNephew(goto_stmt, label_stmt);
        const u32 label_id = goto_stmt->label->id;
        Statement* const goto_cond = goto_stmt->cond;
        Statement* const variable = pool.Variable(label_id);

        body.insert(goto_stmt, *pool.SetVariable(label_id, goto_cond, parent));
        // Skips the If when nothing stands between the goto and the statement to enter, which
        // would leave it empty.
        if (std::next(goto_stmt) != sibling) {
            Tree if_body;
            if_body.splice(if_body.begin(), body, std::next(goto_stmt), sibling);
            Statement* const if_stmt = pool.Construct(StatementType::If, pool.Not(variable), parent);
            if_stmt->children.swap(if_body);
            UpdateTreeUp(if_stmt);
            body.insert(goto_stmt, *if_stmt);
        }
        body.erase(goto_stmt);

        switch (sibling->type) {
        case StatementType::If:
            // The jump has to get into the If even when its own condition is false. A Loop needs
            // no such change, because its body runs before its condition is tested.
            sibling->cond = pool.Or(variable, sibling->cond);
            break;
        case StatementType::Loop:
            break;
        default:
            UNREACHABLE_MSG("Invalid inward movement");
        }
        Tree& nested = sibling->children;
        return nested.insert(nested.begin(), *pool.Goto(variable, goto_stmt->label, &*sibling));
    }

    // Brings a goto in front of the statement `S` that holds its label. `S; A; goto c L` becomes a
    // loop over `goto v L; S; A; v = c` that repeats while `v` holds. On the first pass `v` is
    // still false, so `S` and `A` run normally; if `c` then holds, the second pass starts with the
    // jump.
    Node Lift(Node goto_stmt) {
        Statement* const parent = goto_stmt->up;
        Tree& body = parent->children;
        const Node label_stmt = Tree::s_iterator_to(*goto_stmt->label);
        const Node sibling = SiblingFromNephew(goto_stmt, label_stmt);
        const u32 label_id = goto_stmt->label->id;
        Statement* const variable = pool.Variable(label_id);

        Tree loop_body;
        loop_body.splice(loop_body.begin(), body, sibling, goto_stmt);
        SanitizeNoBreaks(loop_body);
        Statement* const loop = pool.Construct(StatementType::Loop, variable, parent);
        loop->children.swap(loop_body);
        UpdateTreeUp(loop);
        body.insert(goto_stmt, *loop);

        Tree& loop_children = loop->children;
        const Node new_goto =
            loop_children.insert(loop_children.begin(), *pool.Goto(variable, goto_stmt->label, loop));
        // Has to be the last statement of the body, so the loop condition and the goto at the
        // front of the next pass both see the condition of this pass.
        loop_children.push_back(*pool.SetVariable(label_id, goto_stmt->cond, loop));
        body.erase(goto_stmt);
        return new_goto;
    }

    // Must be declared before `root`, whose initializer already takes a statement from the pool.
    StatementPool& pool;
    Statement* root{pool.Make(StatementType::Function)};
};

class TranslatePass {
public:
    TranslatePass(Common::ObjectPool<IR::Inst>& inst_pool_,
                  Common::ObjectPool<IR::Block>& block_pool_, Common::ObjectPool<Block>& cfg_pool_,
                  StatementPool& stmt_pool_, Statement& root, IR::AbstractSyntaxList& syntax_list_)
        : stmt_pool{stmt_pool_}, inst_pool{inst_pool_}, block_pool{block_pool_},
          cfg_pool{cfg_pool_}, syntax_list{syntax_list_} {
        // The whole translation happens in the constructor. The root has no loop to break out of
        // and nothing to fall into, so both targets are null.
        Visit(root, nullptr, nullptr);
    }

private:
    IR::Block* NewBlock() {
        return block_pool.Create(inst_pool);
    }

    void AppendBlockNode(IR::Block* block) {
        // Every block stands in exactly one Block node.
        ASSERT(listed.insert(block).second);
        auto& node = syntax_list.emplace_back();
        node.type = IR::AbstractSyntaxNode::Type::Block;
        node.data.block = block;
    }

    // Translates one list of statements. `break_block` is where a Break goes, and
    // `fallthrough_block` is linked when control runs off the end of the list. The current block
    // is local to each call, so after a nested visit the caller still holds the block it branched
    // from.
    void Visit(Statement& parent, IR::Block* break_block, IR::Block* fallthrough_block) {
        IR::Block* current_block = nullptr;
        IR::IREmitter ir;
        // Variable sets that run before a block's own code have to go to its start, and those that
        // run after it to its end; the flag picks the side.
        const auto set_current = [&](IR::Block* block, bool at_start) {
            current_block = block;
            ir = IR::IREmitter(*block, at_start ? block->begin() : block->end());
        };
        // Code that nothing falls into (it follows a return) still needs a block to live in.
        const auto ensure_current = [&] {
            if (!current_block) {
                IR::Block* const block = NewBlock();
                AppendBlockNode(block);
                set_current(block, false);
            }
        };

        Tree& tree = parent.children;
        {
            // Sets in front of the first code statement can go to the start of that block, which
            // is listed when its statement is reached. If an If or Loop comes first, or the list
            // has neither, a new block has to hold them.
            const auto first = std::find_if(tree.begin(), tree.end(), [](const Statement& s) {
                return s.type == StatementType::Code || HasChildren(s.type);
            });
            if (first != tree.end() && first->type == StatementType::Code) {
                set_current(first->block->ir_block, true);
            } else {
                IR::Block* const block = NewBlock();
                AppendBlockNode(block);
                set_current(block, false);
            }
        }

        for (auto it = tree.begin(); it != tree.end(); ++it) {
            Statement& stmt = *it;
            switch (stmt.type) {
            case StatementType::Label:
                break;
            case StatementType::Code: {
                IR::Block* const block = stmt.block->ir_block;
                // A branch to the next instruction leaves two code statements side by side; the
                // first falls into the second.
                if (current_block && current_block != block) {
                    current_block->AddBranch(block);
                }
                // From here on sets belong behind the block's own instructions, even if the block
                // was already current with its start as insertion point.
                set_current(block, false);
                AppendBlockNode(block);
                break;
            }
            case StatementType::SetVariable:
                ensure_current();
                ir.SetGotoVariable(stmt.id, VisitExpr(ir, *stmt.op));
                break;
            case StatementType::If: {
                ensure_current();
                // Has to run before the nested visit, which needs the merge block as its
                // fallthrough target. It may insert a code statement right behind this one, which
                // the walk then reaches next.
                IR::Block* const merge = MergeBlock(parent, stmt);
                const IR::U1 cond = ir.ConditionRef(VisitExpr(ir, *stmt.cond));
                // The If node must precede its body in the list, but its body block is known only
                // after the visit. An index still finds the entry after the nested visit has grown
                // the list.
                const size_t placeholder = syntax_list.size();
                syntax_list.emplace_back();
                Visit(stmt, break_block, merge);
                // Relies on the nested visit having put a Block node first, directly behind the
                // placeholder.
                IR::Block* const body = syntax_list.at(placeholder + 1).data.block;
                // The taken branch is added first and the merge second, matching a condition that
                // enters the body when true.
                current_block->AddBranch(body);
                current_block->AddBranch(merge);
                auto& node = syntax_list[placeholder];
                node.type = IR::AbstractSyntaxNode::Type::If;
                node.data.if_node.cond = cond;
                node.data.if_node.body = body;
                node.data.if_node.merge = merge;
                auto& end_if = syntax_list.emplace_back();
                end_if.type = IR::AbstractSyntaxNode::Type::EndIf;
                end_if.data.end_if.merge = merge;
                // The merge block may already contain its code, so sets between the If and that
                // code go to its start.
                set_current(merge, true);
                break;
            }
            case StatementType::Loop: {
                // The header is a separate empty block that only branches to the body, so the back
                // edge from the continue block has a target of its own.
                IR::Block* const header = NewBlock();
                if (current_block) {
                    current_block->AddBranch(header);
                }
                AppendBlockNode(header);
                IR::Block* const continue_block = NewBlock();
                IR::Block* const merge = MergeBlock(parent, stmt);
                const size_t placeholder = syntax_list.size();
                syntax_list.emplace_back();
                // Breaks inside the loop go to its merge block, while the end of the body falls
                // into the continue block.
                Visit(stmt, merge, continue_block);
                // The repeat condition is evaluated in the continue block, after everything in the
                // body, so it sees the variables as this pass left them.
                IR::IREmitter continue_ir{*continue_block};
                const IR::U1 cond = continue_ir.ConditionRef(VisitExpr(continue_ir, *stmt.cond));
                IR::Block* const body = syntax_list.at(placeholder + 1).data.block;
                header->AddBranch(body);
                continue_block->AddBranch(header);
                continue_block->AddBranch(merge);
                auto& node = syntax_list[placeholder];
                node.type = IR::AbstractSyntaxNode::Type::Loop;
                node.data.loop.body = body;
                node.data.loop.continue_block = continue_block;
                node.data.loop.merge = merge;
                AppendBlockNode(continue_block);
                auto& repeat = syntax_list.emplace_back();
                repeat.type = IR::AbstractSyntaxNode::Type::Repeat;
                repeat.data.repeat.cond = cond;
                repeat.data.repeat.loop_header = header;
                repeat.data.repeat.merge = merge;
                set_current(merge, true);
                break;
            }
            case StatementType::Break: {
                ensure_current();
                IR::Block* const skip = MergeBlock(parent, stmt);
                const IR::U1 cond = ir.ConditionRef(VisitExpr(ir, *stmt.cond));
                // The exit is added first and the way on second, in line with a condition that
                // breaks when true.
                current_block->AddBranch(break_block);
                current_block->AddBranch(skip);
                auto& node = syntax_list.emplace_back();
                node.type = IR::AbstractSyntaxNode::Type::Break;
                node.data.break_node.cond = cond;
                node.data.break_node.merge = break_block;
                node.data.break_node.skip = skip;
                set_current(skip, false);
                break;
            }
            case StatementType::Return: {
                ensure_current();
                IR::Block* const return_block = NewBlock();
                IR::IREmitter{*return_block}.Epilogue();
                current_block->AddBranch(return_block);
                AppendBlockNode(return_block);
                syntax_list.emplace_back().type = IR::AbstractSyntaxNode::Type::Return;
                // Nothing falls out of a return, so no branch may be added from here. Later
                // statements get a new block through ensure_current.
                current_block = nullptr;
                break;
            }
            case StatementType::Unreachable:
                syntax_list.emplace_back().type = IR::AbstractSyntaxNode::Type::Unreachable;
                current_block = nullptr;
                break;
            default:
                UNREACHABLE_MSG("Statement type {}", static_cast<u32>(stmt.type));
            }
        }
        // Control still runs at the end of the list. In a nested list it continues at the given
        // target; at the root there is none, so the end is marked unreachable.
        if (current_block) {
            if (fallthrough_block) {
                current_block->AddBranch(fallthrough_block);
            } else {
                syntax_list.emplace_back().type = IR::AbstractSyntaxNode::Type::Unreachable;
            }
        }
    }

    // Emits the expression at the position of the given emitter. It is a parameter because loop
    // conditions go into the continue block instead of the current one. An Identity emits nothing
    // and returns its stored value.
    IR::U1 VisitExpr(IR::IREmitter& ir, const Statement& stmt) {
        switch (stmt.type) {
        case StatementType::Identity:
            return stmt.cond_ref;
        case StatementType::Not:
            return ir.LogicalNot(VisitExpr(ir, *stmt.op));
        case StatementType::Or: {
            // Separate statements fix the order of the emitted instructions; as arguments of one
            // call, C++ would leave their evaluation order open.
            const IR::U1 b = VisitExpr(ir, *stmt.op_b);
            const IR::U1 a = VisitExpr(ir, *stmt.op_a);
            return ir.LogicalOr(a, b);
        }
        case StatementType::Variable:
            return ir.GetGotoVariable(stmt.id);
        default:
            UNREACHABLE_MSG("Statement type {}", static_cast<u32>(stmt.type));
        }
    }

    // The block control reaches after `stmt`: the next code statement's, or a new placeholder.
    IR::Block* MergeBlock(Statement& parent, Statement& stmt) {
        Tree& tree = parent.children;
        for (auto it = std::next(Tree::s_iterator_to(stmt)); it != tree.end(); ++it) {
            if (it->type == StatementType::Code) {
                return it->block->ir_block;
            }
            // Code behind a nested If or Loop runs only after that statement, so its block can't
            // be the merge point.
            if (HasChildren(it->type)) {
                break;
            }
        }
        // The placeholder block gets linked to its IR block both ways, so the walk treats its
        // statement like any other code statement.
        Block* const dummy = cfg_pool.Create();
        dummy->is_dummy = true;
        IR::Block* const block = NewBlock();
        block->cfg_block = dummy;
        dummy->ir_block = block;
        // Placed directly behind `stmt`, so the sets that follow it in the list are emitted after
        // the placeholder and the walk lists its block in the right position.
        tree.insert(std::next(Tree::s_iterator_to(stmt)), *stmt_pool.Code(dummy, &parent));
        return block;
    }

    StatementPool& stmt_pool;
    Common::ObjectPool<IR::Inst>& inst_pool;
    Common::ObjectPool<IR::Block>& block_pool;
    Common::ObjectPool<Block>& cfg_pool;
    IR::AbstractSyntaxList& syntax_list;
    std::unordered_set<IR::Block*> listed;
};

} // Anonymous namespace

IR::AbstractSyntaxList BuildASL(Common::ObjectPool<IR::Inst>& inst_pool,
                                Common::ObjectPool<IR::Block>& block_pool, CFG& cfg,
                                const Info&) {
    // Must outlive both passes, since the root and all statements below it belong to this pool.
    StatementPool stmt_pool;
    GotoPass goto_pass{cfg, stmt_pool};
    Statement& root = goto_pass.RootStatement();
    IR::AbstractSyntaxList syntax_list;
    TranslatePass{inst_pool, block_pool, cfg.block_pool, stmt_pool, root, syntax_list};
    return syntax_list;
}

} // namespace Shader::Gcn

namespace Shader {

IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list) {
    const auto is_block = [](const IR::AbstractSyntaxNode& node) {
        return node.type == IR::AbstractSyntaxNode::Type::Block;
    };
    IR::BlockList blocks;
    // Counting first lets the result be allocated once; If, Loop and other marker nodes carry no
    // block of their own to list.
    blocks.reserve(std::count_if(syntax_list.begin(), syntax_list.end(), is_block));
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        if (is_block(node)) {
            blocks.push_back(node.data.block);
        }
    }
    return blocks;
}

} // namespace Shader

// Every instruction the assembler produced is decoded and compared with the assembler's own
// canonical text: mnemonic, operands in printed order, and the modifiers the text spells out.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"
#include "tools/gcn/gcn_code.h"

namespace {

using namespace Shader::Gcn;

// Decodes the machine words of each listing line and checks the result against the assembly text
// printed beside them. ParseText turns the text into a mnemonic, operand atoms and modifiers;
// PrintedOrder lines the decoded operands up with those atoms, and CheckOperand compares them pair
// by pair. PrintedOrder also removes atoms that have no decoded operand, so it has to run before
// the counts are compared. Mismatches are gathered as strings, which lets one line report several
// at once. Two further tests decode the listing as one continuous stream and expect a second
// listing to be refused.
const std::map<std::string, Opcode>& NameToOpcode() {
    static const std::map<std::string, Opcode> map = [] {
        std::map<std::string, Opcode> m;
// The include below expands to one assignment per opcode row. Alias rows map a second spelling to
// an enumerator that already exists, so either spelling in the text compares equal to the decoded
// opcode.
#define GCN_OP(enc, local, name, ...) m[#name] = Opcode::name;
#define GCN_ALIAS(name, same) m[#name] = Opcode::same;
#include "shader_recompiler/frontend/opcodes.inc"
        return m;
    }();
    return map;
}

// Bridges the lower-case mnemonics of the text and the upper-case enumerator names. Taking
// unsigned char keeps std::toupper away from negative values, for which it is undefined.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// substr clamps its count, so a string shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Splits at `sep` outside parentheses and brackets ("hwreg(1, 2, 3)" stays whole).
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
    std::vector<std::string> parts;
    std::string current;
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // The comparisons act as 0 or 1: an opening bracket raises the depth and a closing one
        // lowers it. The update comes before the separator test, so a separator directly after a
        // closing bracket already counts as outside.
        depth += (c == '(' || c == '[') - (c == ')' || c == ']');
        if (depth == 0 && s.compare(i, sep.size(), sep) == 0) {
            parts.push_back(current);
            current.clear();
            // The loop's own increment skips the last character of the separator.
            i += sep.size() - 1;
            continue;
        }
        current += c;
    }
    // The tail is pushed even when it is empty, so an empty input gives one empty part and
    // adjacent separators give empty parts between them. ParseText drops these.
    parts.push_back(current);
    return parts;
}

// Accepts decimal or 0x-prefixed hex with an optional leading minus, and only if the whole string
// is a number. Empty, overflowing or partly numeric input gives nullopt, which callers use to tell
// numbers from names.
std::optional<long long> ParseInt(std::string_view s) {
    bool negative = false;
    if (!s.empty() && s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    int base = 10;
    if (StartsWith(s, "0x")) {
        base = 16;
        // std::from_chars does not accept a 0x prefix even in base 16, so it has to be removed
        // first.
        s.remove_prefix(2);
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // The end check refuses trailing characters: "12ab" stops after "12" and is not a number.
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// One operand as the assembler printed it.
struct Atom {
    // Hex and Int stay apart because they stand for different encodings: CheckOperand expects a
    // literal word for Hex and an inline constant for Int.
    enum class Kind { Sgpr, Vgpr, Special, Int, Hex, Float, Off } kind;
    long long value = 0; // register number, special field, integer value
    double fvalue = 0.0;
    bool neg = false;
    bool abs = false;
    // The token as printed, with its sign and bars, for use in error messages.
    std::string text;
};

// Gives the first register of a name: "s5" yields 5 and "s[4:7]" yields 4. Names that merely share
// the first letter, such as "scc", fail in ParseInt and give nullopt.
std::optional<u32> RegisterNumber(std::string_view s, char prefix) {
    if (s.size() < 2 || s[0] != prefix) {
        return std::nullopt;
    }
    s.remove_prefix(1);
    if (s[0] == '[') {
        // For "[4:7]" the colon is at index 2, so one character from index 1 is taken: "4".
        s = s.substr(1, s.find(':') - 1);
    }
    const auto value = ParseInt(s);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<u32>(*value);
}

// Classifies one token after peeling off its source modifiers. A token that is no operand gives
// nullopt, and ParseText then tries it as a flag.
std::optional<Atom> ParseAtom(std::string text) {
    Atom atom{};
    atom.text = text;
    // A minus counts as a modifier only before a letter or a bar. In "-1" or "-0.5" it belongs to
    // the number, since negative inline constants have codes of their own.
    if (text.size() > 1 && text[0] == '-' && (std::isalpha(text[1]) || text[1] == '|')) {
        atom.neg = true;
        text = text.substr(1);
    }
    // Runs after the minus is gone, so "-|v1|" sets both neg and abs and leaves "v1".
    if (text.size() > 2 && text.front() == '|' && text.back() == '|') {
        atom.abs = true;
        text = text.substr(1, text.size() - 2);
    }
    // The numbers are operand field values and are compared directly with the decoded field. A
    // 64-bit pair shares the number of its low half, so "vcc" and "vcc_lo" are both 106.
    static const std::map<std::string, u32> kSpecial{
        {"vcc", 106},  {"vcc_lo", 106}, {"vcc_hi", 107}, {"exec", 126}, {"exec_lo", 126},
        {"exec_hi", 127}, {"m0", 124}, {"scc", 253}, {"vccz", 251}, {"execz", 252},
        {"src_lds_direct", 254}, {"flat_scratch", 104}, {"flat_scratch_lo", 104},
        {"flat_scratch_hi", 105}, {"tba", 108}, {"tma", 110},
    };
    if (const auto it = kSpecial.find(text); it != kSpecial.end()) {
        atom.kind = Atom::Kind::Special;
        atom.value = it->second;
        return atom;
    }
    if (text == "off") {
        atom.kind = Atom::Kind::Off;
        return atom;
    }
    // Interpolation parameters name the raw operand field.
    if (text == "p10" || text == "p20" || text == "p0") {
        atom.kind = Atom::Kind::Vgpr;
        // They are handled as vector registers, so CheckOperand compares these numbers with the
        // decoded code: "p20" must decode to code 1.
        atom.value = text == "p10" ? 0 : text == "p20" ? 1 : 2;
        return atom;
    }
    if (StartsWith(text, "ttmp")) {
        // Dropping three characters leaves "p5" or "p[4:5]", which RegisterNumber can read with
        // 'p' as the prefix.
        const auto n = RegisterNumber(text.substr(3), 'p');
        if (n) {
            atom.kind = Atom::Kind::Special;
            // ttmp0 has field value 112, so "ttmp5" becomes 117.
            atom.value = 112 + *n;
            return atom;
        }
    }
    if (const auto n = RegisterNumber(text, 's')) {
        atom.kind = Atom::Kind::Sgpr;
        atom.value = *n;
        return atom;
    }
    if (const auto n = RegisterNumber(text, 'v')) {
        atom.kind = Atom::Kind::Vgpr;
        atom.value = *n;
        return atom;
    }
    // Tokens such as "attr5.z" contain a dot as well. They have to be turned away before
    // std::stod, which throws on text that does not start with a number.
    if (text.find('.') != std::string::npos) {
        const bool numeric = std::isdigit(static_cast<unsigned char>(text[0])) ||
                             (text[0] == '-' && text.size() > 1 &&
                              std::isdigit(static_cast<unsigned char>(text[1])));
        if (!numeric) {
            return std::nullopt;
        }
        atom.kind = Atom::Kind::Float;
        atom.fvalue = std::stod(text);
        return atom;
    }
    if (const auto value = ParseInt(text)) {
        // Searching the whole token rather than its start also marks a negative "-0x10" as hex.
        atom.kind = text.find("0x") != std::string::npos ? Atom::Kind::Hex : Atom::Kind::Int;
        atom.value = *value;
        return atom;
    }
    return std::nullopt;
}

struct ParsedText {
    std::string mnemonic;
    // Set by an explicit "_e64" or "_e32" suffix. The first demands a VOP3 decoding and the second
    // forbids it; without a suffix neither is set.
    bool e64 = false;
    bool e32 = false;
    std::vector<Atom> atoms;
    std::vector<std::string> others;             // tokens that are neither operands nor key:value
    std::map<std::string, std::string> modifiers; // key:value and bare flags (value "")
};

// Classifies tokens in a fixed order: key:value first, then operand, then known flag, and the rest
// goes to `others`, where PrintedOrder looks for attributes and export targets. The order of the
// atoms is the printed order, which the later pairing relies on.
ParsedText ParseText(const std::string& text) {
    ParsedText parsed;
    const auto space = text.find(' ');
    parsed.mnemonic = text.substr(0, space);
    // Both suffixes are four characters long and differ at index 2, which picks the flag to set.
    // They are cut off because the opcode names do not carry them.
    for (const char* suffix : {"_e64", "_e32"}) {
        if (parsed.mnemonic.size() > 4 &&
            parsed.mnemonic.compare(parsed.mnemonic.size() - 4, 4, suffix) == 0) {
            (suffix[2] == '6' ? parsed.e64 : parsed.e32) = true;
            parsed.mnemonic.resize(parsed.mnemonic.size() - 4);
        }
    }
    // Instructions without operands, such as "s_endpgm", consist of the mnemonic alone.
    if (space == std::string::npos) {
        return parsed;
    }
    std::string rest = text.substr(space + 1);
    std::vector<std::string> tokens;
    // Splitting at ", " first and at spaces second separates operands from the modifiers that
    // follow the last one. Split leaves bracketed text whole in both passes.
    auto parts = Split(rest, ", ");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto words = Split(parts[i], " ");
        for (const auto& w : words) {
            if (!w.empty()) {
                tokens.push_back(w);
            }
        }
    }
    for (const auto& token : tokens) {
        const auto colon = token.find(':');
        // A colon after '[' belongs to a register range such as "s[4:7]". In "format:[A,B]" the
        // colon comes first, so that token is still read as key:value.
        const bool is_register_range = token.find('[') != std::string::npos &&
                                       token.find('[') < colon;
        if (colon != std::string::npos && !is_register_range) {
            parsed.modifiers[token.substr(0, colon)] = token.substr(colon + 1);
            continue;
        }
        if (auto atom = ParseAtom(token)) {
            parsed.atoms.push_back(*atom);
            continue;
        }
        static const char* kFlags[] = {"clamp", "offen", "idxen", "glc", "slc", "tfe", "addr64",
                                       "lds",   "gds",   "unorm", "da",  "r128", "lwe", "done",
                                       "vm",    "compr"};
        if (std::find_if(std::begin(kFlags), std::end(kFlags),
                         [&](const char* f) { return token == f; }) != std::end(kFlags)) {
            // The empty value marks a bare flag, which ModifierValue reads as 1.
            parsed.modifiers[token] = "";
        } else {
            parsed.others.push_back(token);
        }
    }
    return parsed;
}

// Compares a printed operand with a decoded one; `scale` undoes register fields that count in
// units of two or four registers.
std::string CheckOperand(const Atom& atom, const InstOperand& op, u32 scale, bool modifiers) {
    // Puts the printed token next to the decoded field and code, so a failure can be understood
    // without decoding the words again.
    const auto fail = [&](std::string_view what) {
        return fmt::format("operand '{}': {} (field {}, code {:#x})", atom.text, what,
                           static_cast<u32>(op.field), op.code);
    };
    switch (atom.kind) {
    case Atom::Kind::Sgpr:
        // With scale 4 a decoded code of 2 matches "s[8:15]", because 2 * 4 is the first register,
        // 8. Plain register operands use scale 1.
        if (op.field != OperandField::ScalarGPR || op.code * scale != atom.value) {
            return fail("expected a scalar register");
        }
        break;
    case Atom::Kind::Vgpr:
        if (op.field != OperandField::VectorGPR || op.code != atom.value) {
            return fail("expected a vector register");
        }
        break;
    case Atom::Kind::Special:
        // The field alone identifies a special register, so the code is not compared.
        if (static_cast<u32>(op.field) != atom.value) {
            return fail("expected a special register");
        }
        break;
    case Atom::Kind::Hex:
        // Literals are 32 bits wide, so the printed value is narrowed before the comparison.
        if (op.field != OperandField::LiteralConst || op.code != static_cast<u32>(atom.value)) {
            return fail("expected a literal");
        }
        break;
    case Atom::Kind::Int: {
        const long long v = atom.value;
        bool ok = false;
        // Zero has a field of its own. 1 to 64 are codes 129 to 192, so 64 is 192 - 128; -1 to -16
        // are codes 193 to 208, so -16 is 192 - 208. An integer outside -16 to 64 is reported, as
        // it has no inline form.
        if (v == 0) {
            ok = op.field == OperandField::ConstZero;
        } else if (v >= 1 && v <= 64) {
            ok = op.field == OperandField::SignedConstIntPos && op.code - 128 == v;
        } else if (v >= -16 && v <= -1) {
            ok = op.field == OperandField::SignedConstIntNeg && 192 - static_cast<long long>(op.code) == v;
        }
        if (!ok) {
            return fail("expected an inline integer");
        }
        break;
    }
    case Atom::Kind::Float: {
        // Exact lookup by double works because these eight values have exact binary
        // representations. Another printed float finds no entry and is reported.
        static const std::map<double, u32> kFloats{{0.5, 240}, {-0.5, 241}, {1.0, 242},
                                                   {-1.0, 243}, {2.0, 244}, {-2.0, 245},
                                                   {4.0, 246},  {-4.0, 247}};
        const auto it = kFloats.find(atom.fvalue);
        if (it == kFloats.end() || static_cast<u32>(op.field) != it->second) {
            return fail("expected an inline float");
        }
        break;
    }
    case Atom::Kind::Off:
        // PrintedOrder removes the "off" atoms it expects, so one that gets here stands in a place
        // where a register was due.
        return fail("'off' has no operand");
    }
    // Checked on request only, which CheckLine makes for VOP3. An empty result string means that
    // the operand matches.
    if (modifiers && (op.input_modifier.neg != atom.neg || op.input_modifier.abs != atom.abs)) {
        return fail("input modifiers differ");
    }
    return {};
}

// Points into the GcnInst given to PrintedOrder, so that instruction must outlive the returned
// slots. The scale turns a field that counts register groups back into a register number.
struct Slot {
    const InstOperand* op;
    u32 scale = 1;
};

// An absent key gives 0, a bare flag 1 and a value that is not a number -1. An offset the text
// leaves out therefore matches a decoded offset of zero.
long long ModifierValue(const ParsedText& text, const std::string& key) {
    const auto it = text.modifiers.find(key);
    if (it == text.modifiers.end()) {
        return 0;
    }
    return it->second.empty() ? 1 : ParseInt(it->second).value_or(-1);
}

bool Has(const ParsedText& text, const std::string& key) {
    return text.modifiers.contains(key);
}

// Records a mismatch without stopping, so the checks after it still run. The message is built by
// the caller even when the check passes.
void Expect(std::vector<std::string>& errors, bool ok, std::string what) {
    if (!ok) {
        errors.push_back(std::move(what));
    }
}

// The order in which the assembler prints an instruction's operands.
std::vector<Slot> PrintedOrder(const GcnInst& inst, ParsedText& text, std::vector<std::string>& errors) {
    // Immediates and "off" markers have no InstOperand. The cases below check them where needed
    // and take them out of text.atoms, so that slots and atoms end up with equal counts.
    std::vector<Slot> order;
    const auto srcs = [&](u32 count) {
        for (u32 i = 0; i < count; ++i) {
            order.push_back({&inst.src[i]});
        }
    };
    // Taken before any atom is removed; the cases for vector ALU, data share and memory decide by
    // the number originally printed.
    const std::size_t printed = text.atoms.size();
    switch (inst.encoding) {
    case InstEncoding::SOP1:
    case InstEncoding::SOP2:
    case InstEncoding::SOPC:
    case InstEncoding::SOPK:
        if (inst.encoding == InstEncoding::SOPK && inst.opcode != Opcode::S_SETREG_IMM32_B32 &&
            !text.atoms.empty() &&
            (text.atoms.back().kind == Atom::Kind::Hex || text.atoms.back().kind == Atom::Kind::Int)) {
            // The immediate lives in the control field, not in a source. Both sides are cut to 16
            // bits because the text may show it unsigned: 0x8001 equals a decoded -32767.
            const long long value = text.atoms.back().value;
            Expect(errors, static_cast<u16>(inst.control.sopk.simm) == static_cast<u16>(value),
                   "simm differs");
            text.atoms.pop_back();
        }
        if (inst.opcode == Opcode::S_SETREG_IMM32_B32 && !text.atoms.empty()) {
            // Without this change of kind a value such as 7 would be expected as an inline
            // constant, while the decoder delivers it as a literal source.
            text.atoms.back().kind = Atom::Kind::Hex; // the trailing literal, printed in decimal
        }
        // The number of atoms left decides whether a destination was printed; dst_count alone does
        // not. The immediate must already be gone, or it would be counted as an operand.
        if (inst.dst_count == 1 && text.atoms.size() == inst.src_count + 1) {
            order.push_back({&inst.dst[0]});
        }
        srcs(inst.src_count);
        break;
    case InstEncoding::SOPP:
        if (text.others.size() == 1) {
            if (const auto value = ParseInt(text.others[0])) {
                Expect(errors, inst.control.sopp.simm == *value, "simm differs");
            }
        }
        // A numeric operand is the immediate itself and is cleared, since this format adds no
        // slots. Symbolic operands land in `others` instead.
        if (text.atoms.size() == 1 && text.others.empty()) {
            Expect(errors, inst.control.sopp.simm == text.atoms[0].value, "simm differs");
            text.atoms.clear();
        }
        break;
    case InstEncoding::SMRD:
        // An immediate offset is held in the control field and is dropped after the check.
        // Otherwise the offset is the second source, either a register or a literal.
        if (inst.control.smrd.imm) {
            Expect(errors, !text.atoms.empty() && text.atoms.back().value == inst.control.smrd.offset,
                   "immediate offset differs");
            if (!text.atoms.empty()) {
                text.atoms.pop_back();
            }
        }
        order.push_back({&inst.dst[0]});
        if (inst.src_count > 0) {
            // The base field counts register pairs: code 2 stands for s[4:5].
            order.push_back({&inst.src[0], 2});
        }
        if (!inst.control.smrd.imm && inst.src_count > 0) {
            order.push_back({&inst.src[1]});
        }
        break;
    case InstEncoding::VOP1:
        if (inst.opcode != Opcode::V_NOP) {
            order.push_back({&inst.dst[0]});
        }
        srcs(inst.src_count);
        break;
    case InstEncoding::VOP2:
        order.push_back({&inst.dst[0]});
        if (inst.dst[1].field != OperandField::Undefined) {
            order.push_back({&inst.dst[1]});
        }
        // The text puts the constant between the two registers, but the decoder stores it last, in
        // src[2].
        if (inst.opcode == Opcode::V_MADMK_F32) {
            order.push_back({&inst.src[0]});
            order.push_back({&inst.src[2]});
            order.push_back({&inst.src[1]});
        } else {
            srcs(inst.src_count);
        }
        // The carry-in of V_ADDC/V_SUBB and the mask of V_CNDMASK are implicit VCC reads.
        if (printed == order.size() + 1 && text.atoms.back().kind == Atom::Kind::Special &&
            text.atoms.back().value == 106) {
            text.atoms.pop_back();
        }
        break;
    case InstEncoding::VOPC:
        // A compare keeps its result mask in dst[1], so dst[0] is not printed.
        order.push_back({&inst.dst[1]});
        srcs(inst.src_count);
        break;
    case InstEncoding::VOP3: {
        // An opcode keeps its number from the compare map even in the 64-bit form, so the number
        // range shows whether the vector destination is missing.
        const bool compare = static_cast<u32>(inst.opcode) >= OP_MAP_VOPC &&
                             static_cast<u32>(inst.opcode) < OP_MAP_VOP2;
        if (!compare) {
            order.push_back({&inst.dst[0]});
        }
        if (inst.dst[1].field != OperandField::Undefined) {
            order.push_back({&inst.dst[1]});
        }
        // The carry-out adds have a three-source row, but their 64-bit form has no carry-in.
        const bool no_carry_in = inst.opcode == Opcode::V_ADD_I32 ||
                                 inst.opcode == Opcode::V_SUB_I32 ||
                                 inst.opcode == Opcode::V_SUBREV_I32;
        srcs(no_carry_in ? 2 : inst.src_count);
        // "mul:2" gives 2, "div:2" gives 0.5, and no modifier gives 0, the decoder's value for an
        // unscaled result.
        const float multiplier = Has(text, "mul") ? static_cast<float>(ModifierValue(text, "mul"))
                                 : Has(text, "div") ? 0.5f
                                                     : 0.0f;
        Expect(errors, inst.dst[0].output_modifier.multiplier == multiplier, "output multiplier differs");
        // In the VOP3B layout the scalar destination takes up the bits that hold clamp elsewhere,
        // so there is nothing to compare.
        if (!IsVop3BEncoding(inst.opcode)) {
            Expect(errors, inst.dst[0].output_modifier.clamp == Has(text, "clamp"), "clamp differs");
        }
        break;
    }
    case InstEncoding::VINTRP: {
        order.push_back({&inst.dst[0]});
        order.push_back({&inst.src[0]});
        const auto attr = std::find_if(text.others.begin(), text.others.end(),
                                       [](const std::string& s) { return StartsWith(s, "attr"); });
        Expect(errors, attr != text.others.end(), "no attribute printed");
        if (attr != text.others.end()) {
            const auto dot = attr->find('.');
            // For "attr5.z" the dot is at index 5, so one character from index 4 gives attribute
            // 5, and 'z' is channel 2 in "xyzw".
            const long long number = ParseInt(attr->substr(4, dot - 4)).value_or(-1);
            const long long chan = std::string("xyzw").find((*attr)[dot + 1]);
            Expect(errors, inst.control.vintrp.attr == number, "attribute differs");
            Expect(errors, inst.control.vintrp.chan == chan, "channel differs");
        }
        break;
    }
    case InstEncoding::DS: {
        const std::string& m = text.mnemonic;
        // Whether a result register is printed is read from the mnemonic, because forms without a
        // return print just their sources.
        const bool returns = m.find("read") != std::string::npos ||
                             m.find("rtn") != std::string::npos ||
                             m.find("swizzle") != std::string::npos ||
                             m.find("consume") != std::string::npos ||
                             m.find("append") != std::string::npos ||
                             m.find("ordered_count") != std::string::npos;
        if (returns) {
            order.push_back({&inst.dst[0]});
        }
        // Sources are added only until the slots match the printed atoms. Some reads print fewer
        // operands than their format row has, as "ds_read_u16 v0, v1" does with three sources in
        // its row.
        for (u32 i = 0; i < 3 && order.size() < printed; ++i) {
            order.push_back({&inst.src[i]});
        }
        const auto& ds = inst.control.ds;
        if (Has(text, "offset") && ModifierValue(text, "offset") < 0) {
            // A swizzle pattern printed symbolically.
        } else if (Has(text, "offset")) {
            // A single offset covers both bytes: 260 is offset0 4 plus offset1 1 times 256.
            Expect(errors, ds.offset0 + 256 * ds.offset1 == ModifierValue(text, "offset"), "offset differs");
        } else {
            Expect(errors, ds.offset0 == ModifierValue(text, "offset0"), "offset0 differs");
            Expect(errors, ds.offset1 == ModifierValue(text, "offset1"), "offset1 differs");
        }
        Expect(errors, ds.gds == Has(text, "gds"), "gds differs");
        break;
    }
    case InstEncoding::MUBUF:
    case InstEncoding::MTBUF: {
        const bool mubuf = inst.encoding == InstEncoding::MUBUF;
        // The data register is printed first although it is src[1]; the address in src[0] follows,
        // then the resource in groups of four registers, then the scalar offset.
        order.push_back({&inst.src[1]});
        const bool no_vaddr = printed > 1 && text.atoms[1].kind == Atom::Kind::Off;
        if (no_vaddr) {
            // "off" in the second place means that no address register is used. The atom goes away
            // together with its slot, which keeps the later operands aligned.
            text.atoms.erase(text.atoms.begin() + 1);
        } else {
            order.push_back({&inst.src[0]});
        }
        order.push_back({&inst.src[2], 4});
        order.push_back({&inst.src[3]});
        const auto& c = inst.control.mubuf;
        const auto& t = inst.control.mtbuf;
        Expect(errors, static_cast<long long>(mubuf ? c.offset : t.offset) == ModifierValue(text, "offset"), "offset differs");
        Expect(errors, (mubuf ? c.offen : t.offen) == Has(text, "offen"), "offen differs");
        Expect(errors, (mubuf ? c.idxen : t.idxen) == Has(text, "idxen"), "idxen differs");
        Expect(errors, (mubuf ? c.glc : t.glc) == Has(text, "glc"), "glc differs");
        Expect(errors, (mubuf ? c.addr64 : t.addr64) == Has(text, "addr64"), "addr64 differs");
        Expect(errors, (mubuf ? c.slc : t.slc) == Has(text, "slc"), "slc differs");
        Expect(errors, (mubuf ? c.tfe : t.tfe) == Has(text, "tfe"), "tfe differs");
        if (!mubuf) {
            static const std::map<std::string, u32> kData{
                {"BUF_DATA_FORMAT_32", 4}, {"BUF_DATA_FORMAT_32_32", 11},
                {"BUF_DATA_FORMAT_32_32_32", 13}, {"BUF_DATA_FORMAT_32_32_32_32", 14}};
            static const std::map<std::string, u32> kNum{
                {"BUF_NUM_FORMAT_UINT", 4}, {"BUF_NUM_FORMAT_SINT", 5}, {"BUF_NUM_FORMAT_FLOAT", 7}};
            const std::string format = text.modifiers["format"];
            const auto comma = format.find(',');
            // In "[A,BC]" the comma is at index 2: one character from index 1 gives "A", and 6 - 2
            // - 2 = 2 characters from index 3 give "BC", without the closing bracket.
            const std::string data = format.substr(1, comma - 1);
            const std::string num = format.substr(comma + 1, format.size() - comma - 2);
            Expect(errors, kData.contains(data) && t.dfmt == kData.at(data), "data format differs");
            Expect(errors, kNum.contains(num) && t.nfmt == kNum.at(num), "number format differs");
        }
        break;
    }
    case InstEncoding::MIMG: {
        order.push_back({&inst.dst[0]});
        order.push_back({&inst.src[0]});
        order.push_back({&inst.src[2], 4});
        // A fourth operand is the sampler; loads and stores without one print just three.
        if (printed > 3) {
            order.push_back({&inst.src[3], 4});
        }
        const auto& c = inst.control.mimg;
        Expect(errors, c.dmask == ModifierValue(text, "dmask"), "dmask differs");
        Expect(errors, c.unrm == Has(text, "unorm"), "unorm differs");
        Expect(errors, c.glc == Has(text, "glc"), "glc differs");
        Expect(errors, c.da == Has(text, "da"), "da differs");
        Expect(errors, c.slc == Has(text, "slc"), "slc differs");
        Expect(errors, c.tfe == Has(text, "tfe"), "tfe differs");
        break;
    }
    case InstEncoding::EXP: {
        const auto& c = inst.control.exp;
        Expect(errors, !text.others.empty(), "no export target printed");
        if (!text.others.empty()) {
            const std::string& target = text.others[0];
            // Colour targets count from 0, positions from 12 and parameters from 32, so "param3"
            // is 35. "mrtz" is tested before the "mrt" prefix it shares. The fallback of -100
            // stays negative after 32 is added, so an unreadable number matches no target.
            long long number = -1;
            if (target == "mrtz") {
                number = 8;
            } else if (target == "null") {
                number = 9;
            } else if (StartsWith(target, "mrt")) {
                number = ParseInt(target.substr(3)).value_or(-100);
            } else if (StartsWith(target, "pos")) {
                number = 12 + ParseInt(target.substr(3)).value_or(-100);
            } else if (StartsWith(target, "param")) {
                number = 32 + ParseInt(target.substr(5)).value_or(-100);
            }
            Expect(errors, c.target == number, "target differs");
        }
        Expect(errors, c.done == Has(text, "done"), "done differs");
        Expect(errors, c.vm == Has(text, "vm"), "vm differs");
        Expect(errors, c.compr == Has(text, "compr"), "compr differs");
        std::vector<Atom> enabled;
        u32 en = 0;
        for (std::size_t i = 0; i < text.atoms.size(); ++i) {
            if (text.atoms[i].kind != Atom::Kind::Off) {
                // The position of an atom is its enable bit: "v0, off, v2, off" gives 0b0101.
                en |= 1u << i;
                enabled.push_back(text.atoms[i]);
                // Compressed exports print each packed source twice.
                order.push_back({&inst.src[c.compr ? i / 2 : i]});
            }
        }
        if (!c.compr) {
            Expect(errors, c.en == en, "enable mask differs");
        }
        // The "off" atoms were needed for their positions and are dropped now, so that the rest
        // pair up with the slots.
        text.atoms = enabled;
        break;
    }
    default:
        errors.push_back("unexpected encoding");
        break;
    }
    return order;
}

// Derives the encoding from the text where a suffix or prefix settles it. For other mnemonics it
// hands back the decoded value, so the caller's comparison passes and the opcode check has to
// catch a wrong decoding.
InstEncoding ExpectedEncodingFamily(const ParsedText& text, InstEncoding decoded) {
    const std::string& m = text.mnemonic;
    if (text.e64) {
        return InstEncoding::VOP3;
    }
    if (StartsWith(m, "ds_")) return InstEncoding::DS;
    if (StartsWith(m, "buffer_")) return InstEncoding::MUBUF;
    if (StartsWith(m, "tbuffer_")) return InstEncoding::MTBUF;
    if (StartsWith(m, "image_")) return InstEncoding::MIMG;
    if (m == "exp") return InstEncoding::EXP;
    if (StartsWith(m, "v_interp_")) return InstEncoding::VINTRP;
    if (StartsWith(m, "s_load_") || StartsWith(m, "s_buffer_load_") || m == "s_memtime") {
        return InstEncoding::SMRD;
    }
    if (text.e32 && decoded == InstEncoding::VOP3) {
        return InstEncoding::ILLEGAL; // a 32-bit form must not decode as VOP3
    }
    return decoded;
}

std::vector<std::string> CheckLine(const KelTest::Gcn::AsmLine& line) {
    std::vector<std::string> errors;
    const auto words = line.Words();
    GcnCodeSlice slice{words.data(), words.data() + words.size()};
    GcnDecodeContext decoder;
    const GcnInst inst = decoder.decodeInstruction(slice);

    // Not const, because PrintedOrder takes atoms out of it.
    ParsedText text = ParseText(line.text);
    const auto& names = NameToOpcode();
    const auto name = names.find(Upper(text.mnemonic));
    Expect(errors, name != names.end(), "mnemonic has no opcode name");
    if (name != names.end()) {
        Expect(errors, inst.opcode == name->second,
               fmt::format("opcode {} ({}) decoded", GetOpcodeName(inst.opcode),
                           static_cast<u32>(inst.opcode)));
    }
    Expect(errors, inst.length == line.bytes.size(),
           fmt::format("length {} decoded for {} bytes", inst.length, line.bytes.size()));
    // Catches a decoder that reports the right length but leaves a trailing literal word unread,
    // or reads too far.
    Expect(errors, slice.m_ptr == words.data() + words.size(), "cursor not after the instruction");
    Expect(errors, inst.encoding == ExpectedEncodingFamily(text, inst.encoding), "encoding differs");

    const auto order = PrintedOrder(inst, text, errors);
    Expect(errors, order.size() == text.atoms.size(),
           fmt::format("{} operands printed, {} expected", text.atoms.size(), order.size()));
    const bool modifiers = inst.encoding == InstEncoding::VOP3;
    // The shorter of the two lists bounds the loop, so a count mismatch already reported above
    // cannot lead to an index past the end.
    for (std::size_t i = 0; i < std::min(order.size(), text.atoms.size()); ++i) {
        const std::string error = CheckOperand(text.atoms[i], *order[i].op, order[i].scale, modifiers);
        if (!error.empty()) {
            errors.push_back(error);
        }
    }
    return errors;
}

const std::string kGcnDir = KEL_GCN_DIR;

TEST(GcnDecodeCorpus, EveryAssembledInstructionMatchesTheAssemblerText) {
    const auto lines = KelTest::Gcn::ReadListing(kGcnDir + "/corpus.enc.txt");
    // Guards against a missing or cut listing, with which the loop would pass without testing
    // much.
    ASSERT_GT(lines.size(), 1000u);
    std::map<InstEncoding, u32> per_encoding;
    std::size_t failures = 0;
    for (const auto& line : lines) {
        const auto errors = CheckLine(line);
        const auto words = line.Words();
        // Classified from the first word rather than from the decoded instruction, so coverage is
        // counted even for lines that fail.
        per_encoding[GetInstructionEncoding(words[0])]++;
        if (!errors.empty()) {
            ++failures;
            ADD_FAILURE() << line.text << ": " << fmt::format("{}", fmt::join(errors, "; "));
            // Stops at the 41st failure to keep the output readable. Lines after it are not
            // counted, so the coverage checks below may fail as a consequence.
            if (failures > 40) {
                break;
            }
        }
    }
    // The corpus must keep covering every encoding this GPU generation assembles.
    for (const InstEncoding encoding :
         {InstEncoding::SOP1, InstEncoding::SOP2, InstEncoding::SOPK, InstEncoding::SOPC,
          InstEncoding::SOPP, InstEncoding::SMRD, InstEncoding::VOP1, InstEncoding::VOP2,
          InstEncoding::VOPC, InstEncoding::VOP3, InstEncoding::VINTRP, InstEncoding::DS,
          InstEncoding::MUBUF, InstEncoding::MTBUF, InstEncoding::MIMG, InstEncoding::EXP}) {
        EXPECT_GT(per_encoding[encoding], 0u) << static_cast<u32>(encoding);
    }
}

TEST(GcnDecodeCorpus, WholeListingDecodesAsOneStream) {
    // Decoding back to back must consume exactly each instruction's own words.
    const auto lines = KelTest::Gcn::ReadListing(kGcnDir + "/corpus.enc.txt");
    std::vector<u32> code;
    std::vector<std::size_t> starts;
    for (const auto& line : lines) {
        // The word offset at which this instruction has to begin in the joined stream.
        starts.push_back(code.size());
        const auto words = line.Words();
        code.insert(code.end(), words.begin(), words.end());
    }
    GcnCodeSlice slice{code.data(), code.data() + code.size()};
    GcnDecodeContext decoder;
    std::size_t index = 0;
    while (!slice.atEnd()) {
        ASSERT_LT(index, starts.size());
        // The cursor is compared before each decode, so a wrong length shows up one step later:
        // the text printed belongs to the instruction after the misread one.
        ASSERT_EQ(static_cast<std::size_t>(slice.m_ptr - code.data()), starts[index]) << lines[index].text;
        decoder.decodeInstruction(slice);
        ++index;
    }
    EXPECT_EQ(index, lines.size());
}

TEST(GcnDecodeCorpus, IncompleteFormatsAreRefused) {
    const auto lines = KelTest::Gcn::ReadListing(kGcnDir + "/rejected.enc.txt");
    ASSERT_FALSE(lines.empty());
    // This global flag makes a failed assertion throw, which EXPECT_THROW needs. It is set after
    // the ASSERT above, whose early return would otherwise skip the reset and leave the flag on
    // for later tests.
    kel::assert_throws = true;
    for (const auto& line : lines) {
        const auto words = line.Words();
        GcnCodeSlice slice{words.data(), words.data() + words.size()};
        GcnDecodeContext decoder;
        EXPECT_THROW(decoder.decodeInstruction(slice), std::runtime_error) << line.text;
    }
    kel::assert_throws = false;
}

} // namespace

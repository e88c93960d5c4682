// Stored walker code is run only when it is, byte for byte, a sequence of the generator's own
// instruction templates in the shape the generator gives them. The check below parses the code
// by that grammar; anything else is refused.
#include <optional>
#include <string_view>
#include <vector>

#include "gpu/overrides/srt_code_pool.h"

namespace Shader::Srt {
namespace {

constexpr u32 UserDataWords = 16;

// One template: hex bytes, and fields "d8"/"d32" (displacements in canonical form: a byte only
// when not zero, four bytes only when one does not do), "ib" (a signed byte), "ix" (four bytes
// that one byte could not hold), "id" (any four bytes) and "i64" (eight bytes).
struct Field {
    size_t length{};
    s64 disp{};
    s64 imm{};
    size_t imm64_at{};
};

std::optional<Field> Match(std::span<const u8> code, size_t pos, std::string_view pattern) {
    Field field;
    size_t at = pos;
    const auto read = [&](size_t bytes) -> std::optional<u64> {
        if (code.size() - at < bytes) {
            return std::nullopt;
        }
        u64 value = 0;
        for (size_t i = 0; i < bytes; ++i) {
            value |= u64{code[at + i]} << (8 * i);
        }
        at += bytes;
        return value;
    };
    while (!pattern.empty()) {
        const size_t space = pattern.find(' ');
        const std::string_view token = pattern.substr(0, space);
        pattern = space == std::string_view::npos ? std::string_view{} : pattern.substr(space + 1);
        if (token == "d8" || token == "ib") {
            const auto value = read(1);
            if (!value) {
                return std::nullopt;
            }
            const s64 v = static_cast<s8>(*value);
            if (token == "d8") {
                if (v == 0) {
                    return std::nullopt;
                }
                field.disp = v;
            } else {
                field.imm = v;
            }
        } else if (token == "d32" || token == "ix" || token == "id") {
            const auto value = read(4);
            if (!value) {
                return std::nullopt;
            }
            const s64 v = static_cast<s32>(*value);
            if (token != "id" && v >= -128 && v <= 127) {
                return std::nullopt;
            }
            (token == "d32" ? field.disp : field.imm) = v;
        } else if (token == "i64") {
            field.imm64_at = at;
            if (!read(8)) {
                return std::nullopt;
            }
        } else {
            const u8 expected = static_cast<u8>(std::stoul(std::string{token}, nullptr, 16));
            if (at >= code.size() || code[at] != expected) {
                return std::nullopt;
            }
            ++at;
        }
    }
    field.length = at - pos;
    return field;
}

struct Load {
    size_t length;
    bool indexed;
    s64 disp;
};

// The four address forms of a load or lea whose bytes before the ModRM are `prefix`, with the
// ModRM and SIB bytes of [rdi], [rdi+d8], [rdi+d32] and [rdi+r10].
std::optional<Load> MatchAddress(std::span<const u8> code, size_t pos, std::string_view prefix,
                                 u8 reg_field, bool index_rex) {
    const std::string base{prefix};
    const auto hex = [](u32 value) {
        static constexpr char digits[] = "0123456789ABCDEF";
        return std::string{digits[(value >> 4) & 0xF], digits[value & 0xF]};
    };
    const u32 reg = u32{reg_field} << 3;
    if (!index_rex) {
        if (const auto m = Match(code, pos, base + " " + hex(0x07 | reg))) {
            return Load{m->length, false, 0};
        }
        if (const auto m = Match(code, pos, base + " " + hex(0x47 | reg) + " d8")) {
            return Load{m->length, false, m->disp};
        }
        if (const auto m = Match(code, pos, base + " " + hex(0x87 | reg) + " d32")) {
            return Load{m->length, false, m->disp};
        }
        return std::nullopt;
    }
    if (const auto m = Match(code, pos, base + " " + hex(0x04 | reg) + " 17")) {
        return Load{m->length, true, 0};
    }
    return std::nullopt;
}

struct OffsetSeq {
    bool ok{true};
    size_t count{};
    bool ends_with_scale{};
};

class Parser {
public:
    Parser(std::span<const u8> code_, u32 flat_, bool capture_, std::span<const u32> relocations_,
           std::vector<u32>* check_sites_)
        : code{code_}, flat{flat_}, capture{capture_}, relocations{relocations_},
          check_sites{check_sites_} {}

    bool Walker() {
        while (Peek(0x57)) {
            if (!Level(true, 0)) {
                return false;
            }
        }
        return Peek(0xC3) && pos + 1 == code.size() && next_relocation == relocations.size();
    }

private:
    bool Peek(u8 byte) const {
        return pos < code.size() && code[pos] == byte;
    }

    bool Take(std::string_view pattern) {
        if (const auto m = Match(code, pos, pattern)) {
            pos += m->length;
            return true;
        }
        return false;
    }

    bool SlotLoad(s64 disp, bool store) const {
        if (disp < 0 || disp % 4 != 0) {
            return false;
        }
        const s64 slot = disp / 4;
        return store ? slot >= UserDataWords && slot < flat : slot < flat;
    }

    // One instruction of offset code, with its effect on the words it keeps on the stack.
    bool OffsetInstruction(u32& depth, bool& scale) {
        static constexpr std::string_view plain[] = {
            "44 89 D1",       "41 BA id",       "B9 id",          "41 83 C2 ib",
            "41 81 C2 ix",    "41 83 EA ib",    "41 81 EA ix",    "41 83 E2 ib",
            "41 81 E2 ix",    "41 83 CA ib",    "41 81 CA ix",    "41 83 F2 ib",
            "41 81 F2 ix",    "45 6B D2 ib",    "45 69 D2 ix",    "41 F7 DA",
            "41 F7 D2",       "41 D1 E2",       "41 C1 E2 ib",    "41 D3 E2",
            "41 D1 EA",       "41 C1 EA ib",    "41 D3 EA",       "41 39 CA",
            "44 0F 47 D1",    "44 0F 42 D1",    "BA 01 00 00 00", "48 D3 E2",
            "48 FF CA",
        };
        static constexpr std::string_view on_stack[] = {
            "44 03 14 24", "44 0F AF 14 24", "44 23 14 24",    "44 0B 14 24", "44 33 14 24",
            "44 3B 14 24", "44 0F 47 14 24", "44 0F 42 14 24", "D3 2C 24",    "21 14 24",
        };
        static constexpr std::string_view pops[] = {"41 5A", "59", "48 83 C4 08"};
        scale = false;
        if (Take("41 C1 E2 02")) {
            scale = true;
            return true;
        }
        for (const std::string_view pattern : plain) {
            if (Take(pattern)) {
                return true;
            }
        }
        if (Take("41 52")) {
            ++depth;
            return true;
        }
        for (const std::string_view pattern : pops) {
            if (depth > 0 && Take(pattern)) {
                --depth;
                return true;
            }
        }
        for (const std::string_view pattern : on_stack) {
            if (depth > 0 && Take(pattern)) {
                return true;
            }
        }
        // The user-data copy and earlier slots of the flat buffer.
        for (const auto& [pattern, has_disp] :
             {std::pair{"44 8B 16", false}, {"44 8B 56 d8", true}, {"44 8B 96 d32", true}}) {
            if (const auto m = Match(code, pos, pattern)) {
                if (!SlotLoad(has_disp ? m->disp : 0, false)) {
                    return false;
                }
                pos += m->length;
                return true;
            }
        }
        return false;
    }

    OffsetSeq Offsets() {
        OffsetSeq seq;
        u32 depth = 0;
        bool scale = false;
        for (;;) {
            const size_t before = pos;
            if (!OffsetInstruction(depth, scale)) {
                pos = before;
                break;
            }
            ++seq.count;
            seq.ends_with_scale = scale;
        }
        seq.ok = depth == 0;
        return seq;
    }

    // A load as the fault handler of older code could leave it: a zeroing xor and nops up to
    // the length of one of the load forms.
    std::optional<Load> Patched(std::string_view zeroing) {
        const auto m = Match(code, pos, zeroing);
        if (!m) {
            return std::nullopt;
        }
        size_t nops = 0;
        while (pos + m->length + nops < code.size() && code[pos + m->length + nops] == 0x90) {
            ++nops;
        }
        if (nops != 0 && nops != 1 && nops != 4) {
            return std::nullopt;
        }
        return Load{m->length + nops, nops == 1, 0};
    }

    // A plain guest load into rdi (8 bytes) or r10d (4 bytes), reading `extent` bytes or fewer
    // from the table when its offset is immediate.
    bool PlainLoad(bool pointer, bool indexed, bool root, u64 extent) {
        const std::string_view prefix = pointer ? (indexed ? "4A 8B" : "48 8B")
                                                : (indexed ? "46 8B" : "44 8B");
        std::optional<Load> load = MatchAddress(code, pos, prefix, pointer ? 7 : 2, indexed);
        bool zeroed = false;
        if (!load) {
            zeroed = true;
            load = Patched(pointer ? "48 31 FF" : "45 31 D2");
            if (load && indexed && load->length != 4) {
                return false;
            }
        }
        if (!load) {
            return false;
        }
        if (root && (load->disp < 0 || load->disp % 4 != 0 ||
                     load->disp > (UserDataWords - 2) * 4)) {
            // A root reads a pointer inside the 16 user-data words.
            return false;
        }
        if (!root && !indexed && !zeroed) {
            // Guest bytes at an immediate offset lie inside the table's checked run.
            const s64 bytes = pointer ? 8 : 4;
            if (load->disp < 0 || static_cast<u64>(load->disp + bytes) > extent) {
                return false;
            }
        }
        pos += load->length;
        return true;
    }

    // The call sequence shared by captured loads and range checks, from its lea on; the position
    // of its eight-byte target field, or none. `size` is the size it passes (any when 0).
    std::optional<size_t> CallSequence(u32 size, bool indexed, bool base_only) {
        const auto lea = MatchAddress(code, pos, indexed ? "4A 8D" : "48 8D", 0, indexed);
        if (!lea || (base_only && (indexed || lea->length != 3))) {
            return std::nullopt;
        }
        const auto body = Match(code, pos + lea->length,
                                "57 56 51 52 41 52 48 89 C7 BE id 53 48 89 E3 48 83 E4 F0 48 B8 "
                                "i64 FF D0 48 89 DC 5B 41 5A 5A 59 5E 5F");
        if (!body || (size != 0 && static_cast<u32>(body->imm) != size) || body->imm == 0) {
            return std::nullopt;
        }
        call_size = static_cast<u32>(body->imm);
        const size_t field = body->imm64_at;
        pos += lea->length + body->length;
        return field;
    }

    bool CallOut(u32 size, bool indexed) {
        const size_t start = pos;
        const auto field = CallSequence(size, indexed, false);
        if (!field || next_relocation >= relocations.size() ||
            relocations[next_relocation] != *field) {
            pos = start;
            return false;
        }
        if (!Take(size == 8 ? "48 89 C7" : "49 89 C2")) {
            pos = start;
            return false;
        }
        ++next_relocation;
        return true;
    }

    // A check of the plain walker that the range it is about to read is guest memory: the call,
    // then test eax, eax and a jump to the end of the level when it is not. `size` 0 takes any
    // size (a table's checked run) and only the table's own start as the address.
    bool Check(u32 size, bool indexed) {
        const size_t start = pos;
        const auto field = CallSequence(size, indexed, size == 0);
        if (!field || !Take("85 C0")) {
            pos = start;
            return false;
        }
        const auto jump = Match(code, pos, "0F 84 id");
        if (!jump || jump->imm <= 0) {
            pos = start;
            return false;
        }
        pos += jump->length;
        level_exits.push_back(pos + static_cast<size_t>(jump->imm));
        if (check_sites != nullptr) {
            check_sites->push_back(static_cast<u32>(*field));
        }
        return true;
    }

    // A guest load; in the plain walker one at a computed offset comes right after its check.
    bool GuestLoad(bool pointer, bool indexed, bool root, u64 extent) {
        if (capture && !(pointer && root)) {
            return CallOut(pointer ? 8 : 4, indexed);
        }
        if (!capture && indexed) {
            const size_t start = pos;
            if (!Check(pointer ? 8 : 4, true) || !PlainLoad(pointer, true, root, 0)) {
                pos = start;
                return false;
            }
            return true;
        }
        return PlainLoad(pointer, indexed, root, extent);
    }

    bool Read(bool indexed, u64 extent) {
        if (!GuestLoad(false, indexed, false, extent)) {
            return false;
        }
        for (const auto& [pattern, has_disp] : {std::pair{"44 89 56 d8", true}, {"44 89 96 d32", true}}) {
            if (const auto m = Match(code, pos, pattern)) {
                if (!has_disp || !SlotLoad(m->disp, true)) {
                    return false;
                }
                pos += m->length;
                return true;
            }
        }
        return false;
    }

    // One pointer level; `parent_extent` is the checked run of the table it loads its pointer
    // from (the user data for a root).
    bool Level(bool root, u64 parent_extent) {
        if (++depth > MaxDepth) {
            return false;
        }
        ++pos; // push rdi
        const size_t exits_before = level_exits.size();
        const OffsetSeq address = Offsets();
        if (!address.ok) {
            return false;
        }
        if (Peek(0x5F)) {
            // A level whose offset could not be computed.
            ++pos;
            --depth;
            return !root;
        }
        const bool indexed = address.count != 0;
        if (indexed && (root || !address.ends_with_scale || !Take("45 89 D2"))) {
            return false;
        }
        if (!GuestLoad(true, indexed, root, parent_extent)) {
            return false;
        }
        if (!Take("49 BA FF FF FF FF FF FF 00 00") || !Take("4C 21 D7")) {
            return false;
        }
        u64 extent = 0;
        if (!capture && Check(0, false)) {
            extent = call_size;
        }
        for (;;) {
            const size_t before = pos;
            const OffsetSeq offset = Offsets();
            if (!offset.ok) {
                return false;
            }
            if (offset.count != 0 && offset.ends_with_scale && Take("45 89 D2")) {
                if (!Read(true, extent)) {
                    return false;
                }
                continue;
            }
            const size_t after = pos;
            if (Read(false, extent)) {
                continue;
            }
            pos = after;
            if (pos == before || Peek(0x57) || Peek(0x5F)) {
                break;
            }
            return false;
        }
        while (Peek(0x57)) {
            if (!Level(false, extent)) {
                return false;
            }
        }
        if (!Peek(0x5F)) {
            return false;
        }
        // Every check of this level leaves it at this pop.
        for (size_t i = exits_before; i < level_exits.size(); ++i) {
            if (level_exits[i] != pos) {
                return false;
            }
        }
        level_exits.resize(exits_before);
        ++pos;
        --depth;
        return true;
    }

    // Nesting deeper than this is refused rather than followed on the host stack.
    static constexpr u32 MaxDepth = 256;

    std::span<const u8> code;
    u32 flat;
    bool capture;
    std::span<const u32> relocations;
    std::vector<u32>* check_sites;
    // Where the checks of the open levels jump, innermost last.
    std::vector<size_t> level_exits;
    u32 call_size{};
    size_t pos{};
    size_t next_relocation{};
    u32 depth{};
};

} // Anonymous namespace

bool VerifyWalkerCode(std::span<const u8> code, u32 flat_dwords, bool capture,
                      std::span<const u32> relocations, std::vector<u32>* check_sites) {
    if (code.empty() || flat_dwords < UserDataWords || flat_dwords > 0x10000) {
        return false;
    }
    if (check_sites != nullptr) {
        check_sites->clear();
    }
    Parser parser{code, flat_dwords, capture, relocations, check_sites};
    return parser.Walker();
}

} // namespace Shader::Srt

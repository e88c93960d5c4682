// Module sections, ids, debug information, annotations and assembly.
#include <algorithm>
#include <utility>

#include "module_impl.h"

namespace Sirit {

namespace {

// Folds the words into one value and passes over the result id, leaving opcode, length and
// operands to decide the hash. A collision costs only a comparison, because Deduplicate checks the
// words themselves.
u64 HashWords(const u32* words, std::size_t count, std::size_t skip) {
    u64 hash = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == skip) {
            continue;
        }
        hash = (hash ^ words[i]) * 0x100000001b3ULL;
    }
    return hash;
}

void AppendSection(std::vector<u32>& out, const std::vector<u32>& section) {
    out.insert(out.end(), section.begin(), section.end());
}

} // namespace

// Expects the candidate to be the last thing in declarations, starting at word start. It either
// cuts the candidate off and returns the earlier id, or gives it a new id and indexes it.
Id Module::Impl::Deduplicate(std::size_t start, std::size_t result_slot) {
    const u32* const words = declarations.data() + start;
    const std::size_t count = declarations.size() - start;
    const u64 hash = HashWords(words, count, result_slot);
    // Several different declarations may share a hash, so every entry in the range has to be
    // tried.
    const auto [first, last] = declaration_index.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        const u32* const other = declarations.data() + it->second;
        // Equal headers mean equal opcode and length; then compare all but the result id.
        if (other[0] != words[0]) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 1; i < count && same; ++i) {
            // The result slot counts as equal, since the candidate still holds 0 there while the
            // stored declaration has a real id.
            same = i == result_slot || other[i] == words[i];
        }
        if (same) {
            const Id existing{other[result_slot]};
            // Removes the candidate again. No id has been taken for it yet, so a duplicate leaves
            // no gap in the numbering.
            declarations.resize(start);
            return existing;
        }
    }
    const Id id = NewId();
    declarations[start + result_slot] = id.value;
    // The index keeps a word offset, not a pointer, because the vector may reallocate as it grows.
    declaration_index.emplace(hash, start);
    return id;
}

// Imports a set on first use and caches its id, so modules carry only the sets and extensions they
// need.
Id Module::Impl::ExtSetId(ExtSet set) {
    struct SetInfo {
        std::string_view import_name;
        std::string_view extension; // every set but GLSL.std.450 is only legal with it declared
    };
    // Indexed by the ExtSet value, so the rows must stay in the order of the enumerators.
    static constexpr std::array<SetInfo, static_cast<std::size_t>(ExtSet::Count)> sets{{
        {"GLSL.std.450", ""},
        {"SPV_AMD_shader_trinary_minmax", "SPV_AMD_shader_trinary_minmax"},
        {"SPV_AMD_gcn_shader", "SPV_AMD_gcn_shader"},
        {"SPV_AMD_shader_explicit_vertex_parameter", "SPV_AMD_shader_explicit_vertex_parameter"},
        {"NonSemantic.DebugPrintf", "SPV_KHR_non_semantic_info"},
    }};
    Id& id = ext_sets[static_cast<std::size_t>(set)];
    // A zero id means the set has not been requested through this method yet.
    if (id) {
        return id;
    }
    const SetInfo& info = sets[static_cast<std::size_t>(set)];
    if (!info.extension.empty()) {
        AddExtension(info.extension);
    }
    id = ImportSet(info.import_name);
    return id;
}

Id Module::Impl::ImportSet(std::string_view name) {
    // Sets are shared by name, so GetGLSLstd450 and ImportExtInstSet("GLSL.std.450") give the same
    // id.
    for (const auto& [existing_name, existing] : ext_imports) {
        if (existing_name == name) {
            return existing;
        }
    }
    const Id id = NewId();
    ext_imports.emplace_back(std::string(name), id);
    return id;
}

Module::Module(std::uint32_t version) : impl{std::make_unique<Impl>(version)} {}
// The destructor and the moves are defined here, where Impl is a complete type, because unique_ptr
// needs that to delete it. A moved-from Module holds no Impl and must not be used before it is
// assigned again.
Module::~Module() = default;
Module::Module(Module&&) noexcept = default;
Module& Module::operator=(Module&&) noexcept = default;

std::uint32_t Module::Version() const {
    return impl->version;
}

// Builds the binary from the section buffers without changing them, so it can be called
// repeatedly. SPIR-V prescribes the section order, which is why callers may fill the sections in
// any order but the appends below must not be rearranged.
std::vector<std::uint32_t> Module::Assemble() const {
    const Impl& m = *impl;
    std::vector<u32> words;
    std::size_t function_words = 0;
    for (const auto& function : m.functions) {
        function_words += function.body.size() + function.variables.size();
    }
    // Only an estimate: 5 header words, 2 per capability and 64 spare for extensions, imports and
    // the memory model. Longer strings simply make the vector grow.
    words.reserve(5 + m.capabilities.size() * 2 + m.entry_points.size() +
                  m.execution_modes.size() + m.strings.size() + m.names.size() +
                  m.annotations.size() + m.declarations.size() + function_words + 64);
    words.push_back(spv::MagicNumber);
    words.push_back(m.version);
    words.push_back(0); // generator: unregistered
    // SPIR-V requires every id to be below this bound, so it is read now, after the ids have been
    // handed out.
    words.push_back(m.bound);
    words.push_back(0); // schema

    for (const u32 capability : m.capabilities) {
        InstWriter{words, spv::Op::OpCapability}.Word(capability);
    }
    for (const auto& extension : m.extensions) {
        InstWriter{words, spv::Op::OpExtension}.Str(extension);
    }
    for (const auto& [name, id] : m.ext_imports) {
        InstWriter{words, spv::Op::OpExtInstImport}.Ref(id).Str(name);
    }
    InstWriter{words, spv::Op::OpMemoryModel}
        .Word(static_cast<u32>(m.addressing_model))
        .Word(static_cast<u32>(m.memory_model));
    AppendSection(words, m.entry_points);
    AppendSection(words, m.execution_modes);
    AppendSection(words, m.strings);
    AppendSection(words, m.names);
    AppendSection(words, m.annotations);
    AppendSection(words, m.declarations);
    for (const auto& function : m.functions) {
        // A function without a label still has NoLabel here, and min keeps the split inside the
        // body.
        const std::size_t split = std::min(function.label_end, function.body.size());
        words.insert(words.end(), function.body.begin(), function.body.begin() + split);
        // Local variables must open the first block. With label_end 7, a 30-word body and two
        // 4-word variables, the output is body words 0 to 6, the 8 variable words, then body words
        // 7 to 29.
        AppendSection(words, function.variables);
        words.insert(words.end(), function.body.begin() + split, function.body.end());
    }
    return words;
}

void Module::AddCapability(spv::Capability capability) {
    const u32 value = static_cast<u32>(capability);
    // Repeated requests are dropped, so code that needs a capability can ask for it each time.
    if (std::find(impl->capabilities.begin(), impl->capabilities.end(), value) ==
        impl->capabilities.end()) {
        impl->capabilities.push_back(value);
    }
}

// ExtSetId and the public AddExtension both come through here, so an extension is declared once
// whichever asks first.
void Module::Impl::AddExtension(std::string_view extension) {
    if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end()) {
        extensions.emplace_back(extension);
    }
}

void Module::AddExtension(std::string_view extension) {
    impl->AddExtension(extension);
}

// Adds the import only. Unlike ExtSetId, it declares no extension, so a set that needs one also
// requires a call to AddExtension.
Id Module::ImportExtInstSet(std::string_view name) {
    return impl->ImportSet(name);
}

Id Module::GetGLSLstd450() {
    return impl->ExtSetId(ExtSet::GLSLstd450);
}

// Replaces the previous setting, since a module has exactly one memory model. Assemble writes the
// instruction.
void Module::SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory) {
    impl->addressing_model = addressing;
    impl->memory_model = memory;
}

// The interface ids follow the variable-length name, so the name must be written in full before
// them.
void Module::AddEntryPoint(spv::ExecutionModel model, Id entry_point, std::string_view name,
                           IdList interfaces) {
    InstWriter{impl->entry_points, spv::Op::OpEntryPoint}
        .Word(static_cast<u32>(model))
        .Ref(entry_point)
        .Str(name)
        .Refs(interfaces);
}

void Module::AddExecutionMode(Id entry_point, spv::ExecutionMode mode,
                              std::span<const std::uint32_t> literals) {
    InstWriter{impl->execution_modes, spv::Op::OpExecutionMode}
        .Ref(entry_point)
        .Word(static_cast<u32>(mode))
        .Words(literals);
}

// Returns the target so that a declaration can be named within the expression that creates it.
Id Module::Name(Id target, std::string_view name) {
    InstWriter{impl->names, spv::Op::OpName}.Ref(target).Str(name);
    return target;
}

Id Module::MemberName(Id type, std::uint32_t member, std::string_view name) {
    InstWriter{impl->names, spv::Op::OpMemberName}.Ref(type).Word(member).Str(name);
    return type;
}

Id Module::String(std::string_view text) {
    // Equal text shares one OpString. A new entry starts with an empty id, which is filled in
    // before the instruction is written.
    const auto [it, inserted] = impl->string_ids.try_emplace(std::string(text));
    if (inserted) {
        it->second = impl->NewId();
        InstWriter{impl->strings, spv::Op::OpString}.Ref(it->second).Str(text);
    }
    return it->second;
}

// Decorations have their own section ahead of the declarations, so an id can be decorated at any
// time before Assemble. Each call adds an instruction, even if it repeats an earlier one.
Id Module::Decorate(Id target, spv::Decoration decoration,
                    std::span<const std::uint32_t> literals) {
    InstWriter{impl->annotations, spv::Op::OpDecorate}
        .Ref(target)
        .Word(static_cast<u32>(decoration))
        .Words(literals);
    return target;
}

Id Module::MemberDecorate(Id structure, std::uint32_t member, spv::Decoration decoration,
                          std::span<const std::uint32_t> literals) {
    // The member index is a literal and stands between the structure and the decoration, unlike in
    // OpDecorate.
    InstWriter{impl->annotations, spv::Op::OpMemberDecorate}
        .Ref(structure)
        .Word(member)
        .Word(static_cast<u32>(decoration))
        .Words(literals);
    return structure;
}

} // namespace Sirit

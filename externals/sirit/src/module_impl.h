// Internal state of a Module: one word stream per module section, plus the indexes that keep
// declarations unique.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sirit/sirit.h"

namespace Sirit {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

/// Extended instruction sets the builder imports on first use.
enum class ExtSet : u32 {
    GLSLstd450,
    AmdTrinaryMinMax,
    AmdGcnShader,
    AmdExplicitVertexParameter,
    DebugPrintf,
    Count,
};

/// Appends one instruction to a word stream and fills in its word count when it goes out of scope.
class InstWriter {
public:
    InstWriter(std::vector<u32>& out_, spv::Op op)
        : out{out_}, start{out_.size()}, exceptions{std::uncaught_exceptions()} {
        out.push_back(static_cast<u32>(op));
    }
    ~InstWriter() {
        if (std::uncaught_exceptions() > exceptions) {
            // Abandoned half-way: leave no partial instruction behind.
            out.resize(start);
            return;
        }
        out[start] |= static_cast<u32>(out.size() - start) << 16;
    }
    InstWriter(const InstWriter&) = delete;
    InstWriter& operator=(const InstWriter&) = delete;

    InstWriter& Word(u32 word) {
        out.push_back(word);
        return *this;
    }
    InstWriter& Ref(Id id) {
        out.push_back(id.value);
        return *this;
    }
    InstWriter& Refs(IdList ids) {
        Reserve(ids.size());
        for (const Id id : ids) {
            out.push_back(id.value);
        }
        return *this;
    }
    InstWriter& Words(std::span<const u32> words) {
        Reserve(words.size());
        out.insert(out.end(), words.begin(), words.end());
        return *this;
    }
    /// Nul-terminated UTF-8, padded with zeros to whole words.
    InstWriter& Str(std::string_view text) {
        const std::size_t words = text.size() / 4 + 1;
        Reserve(words);
        const std::size_t base = out.size();
        out.resize(base + words, 0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            out[base + i / 4] |= static_cast<u32>(static_cast<unsigned char>(text[i])) << (8 * (i % 4));
        }
        return *this;
    }
    std::size_t Position() const {
        return out.size();
    }

private:
    /// The word count field is 16 bits; a longer instruction cannot be encoded.
    void Reserve(std::size_t words) const {
        if (out.size() - start + words > 0xFFFF) {
            throw std::length_error("Sirit: instruction longer than 65535 words");
        }
    }

    std::vector<u32>& out;
    std::size_t start;
    int exceptions;
};

struct Module::Impl {
    struct ScalarInfo {
        int width;
        bool is_float;
        bool is_signed;
    };

    static constexpr std::size_t NoLabel = std::numeric_limits<std::size_t>::max();

    struct Function {
        std::vector<u32> body;
        /// Where the first block's label ends in `body`; function variables are placed there.
        std::size_t label_end = NoLabel;
        std::vector<u32> variables;
    };

    struct DeferredPhi {
        std::size_t function;
        std::size_t first_pair; // offset of the first (value, parent) pair in the body
        std::size_t pair_count;
    };

    u32 version;
    u32 bound = 1;

    std::vector<u32> capabilities;
    std::vector<std::string> extensions;
    std::array<Id, static_cast<std::size_t>(ExtSet::Count)> ext_sets{};
    std::vector<std::pair<std::string, Id>> ext_imports;
    spv::AddressingModel addressing_model = spv::AddressingModel::Logical;
    spv::MemoryModel memory_model = spv::MemoryModel::GLSL450;

    std::vector<u32> entry_points;
    std::vector<u32> execution_modes;
    std::vector<u32> strings;
    std::vector<u32> names;
    std::vector<u32> annotations;
    std::vector<u32> declarations;
    std::vector<Function> functions;
    bool in_function = false;

    std::unordered_map<std::string, Id> string_ids;
    /// Hash of a declaration's words (result id left out) -> its offset in `declarations`.
    std::unordered_multimap<u64, std::size_t> declaration_index;
    std::unordered_map<u32, ScalarInfo> scalar_types;
    std::vector<DeferredPhi> deferred_phis;

    explicit Impl(u32 version_) : version{version_} {}

    Id NewId() {
        return Id{bound++};
    }

    /// The stream that function-body instructions go to.
    std::vector<u32>& Code() {
        if (!in_function) {
            throw std::logic_error("Sirit: instruction emitted outside a function");
        }
        return functions.back().body;
    }

    /// Finishes a declaration written at `start` of `declarations` with a zero in its result slot
    /// `result_slot` words in: returns the id of an identical earlier declaration (dropping the new
    /// words) or gives the new one a fresh id.
    Id Deduplicate(std::size_t start, std::size_t result_slot);

    /// The id of one of the known sets, importing it (and its extension) on first use.
    Id ExtSetId(ExtSet set);
    /// OpExtInstImport of `name`, once.
    Id ImportSet(std::string_view name);
    void AddExtension(std::string_view extension);
};

} // namespace Sirit

// SPIR-V module builder: the one seam through which the shader back end writes SPIR-V.
// Declarations land in the section the SPIR-V layout rules require regardless of call order;
// types, constants and undefined values are deduplicated, so asking twice yields one id.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <spirv/unified1/spirv.hpp11>

namespace Sirit {

/// A SPIR-V result id. The value 0 is never handed out and means "absent".
struct Id {
    std::uint32_t value{};

    constexpr Id() = default;
    constexpr explicit Id(std::uint32_t value_) : value{value_} {}

    constexpr explicit operator bool() const {
        return value != 0;
    }
    friend constexpr bool operator==(Id, Id) = default;
};

constexpr bool ValidId(Id id) {
    return id.value != 0;
}

/// A borrowed run of ids for operand lists. It only lives for the call it is passed to, which is
/// what lets a braced list, a single id or any contiguous container of ids stand in for it.
class IdList {
public:
    constexpr IdList() = default;
    constexpr IdList(std::initializer_list<Id> list) : ptr{list.begin()}, count{list.size()} {}
    constexpr IdList(const Id& id) : ptr{&id}, count{1} {}
    constexpr IdList(std::span<const Id> span) : ptr{span.data()}, count{span.size()} {}
    template <typename C>
        requires(!std::same_as<std::remove_cvref_t<C>, IdList> &&
                 !std::same_as<std::remove_cvref_t<C>, Id> && requires(const C& c) {
                     { std::data(c) } -> std::convertible_to<const Id*>;
                     { std::size(c) } -> std::convertible_to<std::size_t>;
                 })
    constexpr IdList(const C& container)
        : ptr{std::data(container)}, count{static_cast<std::size_t>(std::size(container))} {}

    constexpr const Id* begin() const {
        return ptr;
    }
    constexpr const Id* end() const {
        return ptr + count;
    }
    constexpr std::size_t size() const {
        return count;
    }
    constexpr bool empty() const {
        return count == 0;
    }

private:
    const Id* ptr{};
    std::size_t count{};
};

namespace detail {
template <typename... Ts>
constexpr std::array<Id, sizeof...(Ts)> MakeIds(Ts... ids) {
    return {Id(ids)...};
}
template <typename... Ts>
constexpr std::array<std::uint32_t, sizeof...(Ts)> MakeWords(Ts... literals) {
    return {static_cast<std::uint32_t>(literals)...};
}
} // namespace detail

/// Anything that is written as one literal word: integers and SPIR-V enumerants.
template <typename T>
concept LiteralWord = std::integral<T> || std::is_enum_v<T>;

template <typename T>
concept IdLike = std::convertible_to<T, Id> && !std::integral<T>;

/// The value of a scalar constant. The width written is the width of the constant's type, so a
/// 32-bit literal given for a 64-bit type is widened and a signed one sign-extended.
using Literal = std::variant<std::uint32_t, std::uint64_t, std::int32_t, std::int64_t, float, double>;

// Parameter lists of the table-generated instructions (see sirit_ops.inc).
#define SIRIT_PARAMS_0
#define SIRIT_PARAMS_1 Id a0
#define SIRIT_PARAMS_2 Id a0, Id a1
#define SIRIT_PARAMS_3 Id a0, Id a1, Id a2
#define SIRIT_PARAMS_4 Id a0, Id a1, Id a2, Id a3
#define SIRIT_PARAMS_5 Id a0, Id a1, Id a2, Id a3, Id a4
#define SIRIT_PARAMS_6 Id a0, Id a1, Id a2, Id a3, Id a4, Id a5
#define SIRIT_RT_PARAMS_0 Id result_type
#define SIRIT_RT_PARAMS_1 Id result_type, SIRIT_PARAMS_1
#define SIRIT_RT_PARAMS_2 Id result_type, SIRIT_PARAMS_2
#define SIRIT_RT_PARAMS_3 Id result_type, SIRIT_PARAMS_3
#define SIRIT_RT_PARAMS_4 Id result_type, SIRIT_PARAMS_4
#define SIRIT_RT_PARAMS_5 Id result_type, SIRIT_PARAMS_5
#define SIRIT_RT_PARAMS_6 Id result_type, SIRIT_PARAMS_6

class Module {
public:
    /// `version` is the header's version word, e.g. 0x00010500 for SPIR-V 1.5.
    explicit Module(std::uint32_t version = spv::Version);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    Module(Module&&) noexcept;
    Module& operator=(Module&&) noexcept;

    /// The whole module as 32-bit words, header first, sections in SPIR-V order.
    [[nodiscard]] std::vector<std::uint32_t> Assemble() const;

    [[nodiscard]] std::uint32_t Version() const;

    // ---- Module-level state -------------------------------------------------------------------

    /// Capabilities and extensions are sets: adding one twice keeps one.
    void AddCapability(spv::Capability capability);
    void AddExtension(std::string_view extension);

    /// OpExtInstImport of `name`, imported once.
    Id ImportExtInstSet(std::string_view name);
    Id GetGLSLstd450();

    /// Without a call the module is Logical GLSL450.
    void SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory);

    void AddEntryPoint(spv::ExecutionModel model, Id entry_point, std::string_view name,
                       IdList interfaces);
    template <IdLike... Ts>
    void AddEntryPoint(spv::ExecutionModel model, Id entry_point, std::string_view name,
                       Ts... interfaces) {
        AddEntryPoint(model, entry_point, name, detail::MakeIds(interfaces...));
    }

    void AddExecutionMode(Id entry_point, spv::ExecutionMode mode,
                          std::span<const std::uint32_t> literals);
    template <LiteralWord... Ts>
    void AddExecutionMode(Id entry_point, spv::ExecutionMode mode, Ts... literals) {
        AddExecutionMode(entry_point, mode, detail::MakeWords(literals...));
    }

    // ---- Debug information ----------------------------------------------------------------------

    Id Name(Id target, std::string_view name);
    Id MemberName(Id type, std::uint32_t member, std::string_view name);
    /// OpString; the same text yields the same id.
    Id String(std::string_view text);

    // ---- Annotations ----------------------------------------------------------------------------

    Id Decorate(Id target, spv::Decoration decoration, std::span<const std::uint32_t> literals);
    template <LiteralWord... Ts>
    Id Decorate(Id target, spv::Decoration decoration, Ts... literals) {
        return Decorate(target, decoration, detail::MakeWords(literals...));
    }
    Id MemberDecorate(Id structure, std::uint32_t member, spv::Decoration decoration,
                      std::span<const std::uint32_t> literals);
    template <LiteralWord... Ts>
    Id MemberDecorate(Id structure, std::uint32_t member, spv::Decoration decoration,
                      Ts... literals) {
        return MemberDecorate(structure, member, decoration, detail::MakeWords(literals...));
    }

    // ---- Types (deduplicated) -------------------------------------------------------------------

    Id TypeVoid();
    Id TypeBool();
    Id TypeInt(int width, bool is_signed);
    Id TypeSInt(int width) {
        return TypeInt(width, true);
    }
    Id TypeUInt(int width) {
        return TypeInt(width, false);
    }
    Id TypeFloat(int width);
    Id TypeVector(Id component_type, int component_count);
    Id TypeArray(Id element_type, Id length);
    Id TypeRuntimeArray(Id element_type);
    /// Structures are deduplicated like every other type, so one with the same members is the
    /// same id: its decorations and member names are to be given once.
    Id TypeStruct(IdList members);
    template <IdLike... Ts>
    Id TypeStruct(Ts... members) {
        return TypeStruct(detail::MakeIds(members...));
    }
    Id TypePointer(spv::StorageClass storage_class, Id type);
    Id TypeFunction(Id return_type, IdList parameters);
    template <IdLike... Ts>
    Id TypeFunction(Id return_type, Ts... parameters) {
        return TypeFunction(return_type, detail::MakeIds(parameters...));
    }
    Id TypeImage(Id sampled_type, spv::Dim dim, int depth, bool arrayed, bool ms, int sampled,
                 spv::ImageFormat format,
                 std::optional<spv::AccessQualifier> access = std::nullopt);
    Id TypeSampledImage(Id image_type);
    Id TypeSampler();

    // ---- Constants (deduplicated) ---------------------------------------------------------------

    Id ConstantTrue(Id type);
    Id ConstantFalse(Id type);
    /// `type` must be an integer or float type made by this module; the value is converted to
    /// it numerically (a float literal for an integer type truncates, an integer for a float
    /// type is its value, not its bits). Anything else throws std::invalid_argument.
    Id Constant(Id type, Literal value);
    Id ConstantComposite(Id type, IdList constituents);
    template <IdLike... Ts>
    Id ConstantComposite(Id type, Ts... constituents) {
        return ConstantComposite(type, detail::MakeIds(constituents...));
    }
    Id ConstantNull(Id type);
    /// OpUndef, declared once per type among the global declarations.
    Id OpUndef(Id type);

    // ---- Variables ------------------------------------------------------------------------------

    Id AddGlobalVariable(Id pointer_type, spv::StorageClass storage_class,
                         std::optional<Id> initializer = std::nullopt);
    /// Function-local variable. It is placed at the top of the current function's first block,
    /// where SPIR-V requires it, even when asked for further down.
    Id AddLocalVariable(Id pointer_type, spv::StorageClass storage_class,
                        std::optional<Id> initializer = std::nullopt);

    // ---- Functions and blocks -------------------------------------------------------------------

    Id OpFunction(Id result_type, spv::FunctionControlMask control, Id function_type);
    Id OpFunctionParameter(Id type);
    void OpFunctionEnd();
    Id OpFunctionCall(Id result_type, Id function, IdList arguments);
    template <IdLike... Ts>
    Id OpFunctionCall(Id result_type, Id function, Ts... arguments) {
        return OpFunctionCall(result_type, function, detail::MakeIds(arguments...));
    }

    /// Allocates a label id without placing it; AddLabel places it later.
    Id OpLabel();
    Id AddLabel(Id label);
    Id AddLabel() {
        return AddLabel(OpLabel());
    }

    void OpSelectionMerge(Id merge_block, spv::SelectionControlMask control);
    void OpLoopMerge(Id merge_block, Id continue_target, spv::LoopControlMask control,
                     std::span<const std::uint32_t> parameters = {});
    void OpBranchConditional(Id condition, Id true_label, Id false_label,
                             std::uint32_t true_weight = 0, std::uint32_t false_weight = 0);

    // ---- Phi nodes ------------------------------------------------------------------------------

    /// `operands` alternates value and parent label.
    Id OpPhi(Id result_type, IdList operands);
    template <IdLike... Ts>
    Id OpPhi(Id result_type, Ts... operands) {
        return OpPhi(result_type, detail::MakeIds(operands...));
    }
    /// An OpPhi with one (value, parent) pair per label, the values left open for PatchDeferredPhi.
    Id DeferredOpPhi(Id result_type, IdList parent_labels);
    template <IdLike... Ts>
    Id DeferredOpPhi(Id result_type, Ts... parent_labels) {
        return DeferredOpPhi(result_type, detail::MakeIds(parent_labels...));
    }
    /// Completes every deferred phi, in creation order and pair by pair: `func` gets the pair's
    /// index and the parent label written at creation and returns the (value, parent) to write.
    using PhiPatchFunc = std::function<std::pair<Id, Id>(std::size_t index, Id parent_label)>;
    void PatchDeferredPhi(const PhiPatchFunc& func);

    // ---- Memory and composites ------------------------------------------------------------------

    Id OpAccessChain(Id result_type, Id base, IdList indexes);
    template <IdLike... Ts>
    Id OpAccessChain(Id result_type, Id base, Ts... indexes) {
        return OpAccessChain(result_type, base, detail::MakeIds(indexes...));
    }
    Id OpCompositeConstruct(Id result_type, IdList constituents);
    template <IdLike... Ts>
    Id OpCompositeConstruct(Id result_type, Ts... constituents) {
        return OpCompositeConstruct(result_type, detail::MakeIds(constituents...));
    }
    Id OpCompositeExtract(Id result_type, Id composite, std::span<const std::uint32_t> indexes);
    template <LiteralWord... Ts>
    Id OpCompositeExtract(Id result_type, Id composite, Ts... indexes) {
        return OpCompositeExtract(result_type, composite, detail::MakeWords(indexes...));
    }
    Id OpCompositeInsert(Id result_type, Id object, Id composite,
                         std::span<const std::uint32_t> indexes);
    template <LiteralWord... Ts>
    Id OpCompositeInsert(Id result_type, Id object, Id composite, Ts... indexes) {
        return OpCompositeInsert(result_type, object, composite, detail::MakeWords(indexes...));
    }
    Id OpVectorShuffle(Id result_type, Id vector1, Id vector2,
                       std::span<const std::uint32_t> components);
    template <LiteralWord... Ts>
    Id OpVectorShuffle(Id result_type, Id vector1, Id vector2, Ts... components) {
        return OpVectorShuffle(result_type, vector1, vector2, detail::MakeWords(components...));
    }

    // ---- Images ---------------------------------------------------------------------------------

    /// Image instructions take an optional operand mask and the ids that the mask's bits ask for,
    /// in bit order. A mask of MaskNone writes no mask word.
    void OpImageWrite(Id image, Id coordinate, Id texel,
                      spv::ImageOperandsMask mask = spv::ImageOperandsMask::MaskNone,
                      IdList operands = {});

    // ---- Extended instructions ------------------------------------------------------------------

    Id OpExtInst(Id result_type, Id set, std::uint32_t instruction, IdList operands);
    /// NonSemantic.DebugPrintf; the format is an OpString id.
    Id OpDebugPrintf(Id format, IdList arguments);
    template <IdLike... Ts>
    Id OpDebugPrintf(Id format, Ts... arguments) {
        return OpDebugPrintf(format, detail::MakeIds(arguments...));
    }

    // ---- Table-generated instructions -----------------------------------------------------------

#define SIRIT_OP(name, n) Id name(SIRIT_RT_PARAMS_##n);
#define SIRIT_OP_AS(name, op, n) Id name(SIRIT_RT_PARAMS_##n);
#define SIRIT_VOID_OP(name, n) void name(SIRIT_PARAMS_##n);
#define SIRIT_VOID_OP_AS(name, op, n) void name(SIRIT_PARAMS_##n);
#define SIRIT_EXT_OP(name, set, instruction, n) Id name(SIRIT_RT_PARAMS_##n);
#define SIRIT_IMAGE_OP(name, n)                                                                   \
    Id name(SIRIT_RT_PARAMS_##n, spv::ImageOperandsMask mask = spv::ImageOperandsMask::MaskNone, \
            IdList operands = {});
#include "sirit/sirit_ops.inc"
#undef SIRIT_OP
#undef SIRIT_OP_AS
#undef SIRIT_VOID_OP
#undef SIRIT_VOID_OP_AS
#undef SIRIT_EXT_OP
#undef SIRIT_IMAGE_OP

    /// Opaque to users; named here so the builder's own sources can share it.
    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace Sirit

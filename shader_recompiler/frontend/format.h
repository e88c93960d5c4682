#pragma once

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

// One row of an encoding's format table, indexed by local opcode.
struct InstFormat {
    InstClass inst_class = InstClass::Undefined;
    InstCategory inst_category = InstCategory::Undefined;
    u32 src_count = 0;
    u32 dst_count = 0;
    ScalarType src_type = ScalarType::Undefined;
    ScalarType dst_type = ScalarType::Undefined;

    // Rows that still have an Undefined type cannot be decoded.
    constexpr bool IsComplete() const {
        return src_type != ScalarType::Undefined && dst_type != ScalarType::Undefined;
    }
};

// The row of a local opcode; locals past the end of the table give an empty (incomplete) row.
InstFormat InstructionFormat(InstEncoding encoding, u32 local_opcode);

// Number of rows of an encoding's table.
u32 InstructionFormatRows(InstEncoding encoding);

} // namespace Shader::Gcn

/*
 * Interprets the export format setting for both colour and depth exports. One function gives the
 * number format of packed 16-bit halves, the other narrows the enable mask of 32-bit exports; each
 * knows only the formats of its own kind and stops on the rest, so callers choose between them by
 * the instruction's compr bit.
 */
#pragma once

#include "common/assert.h"
#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/registers.h"

namespace Shader::Gcn {

// The number format of the 16-bit halves of a compressed export.
inline AmdGpu::NumberFormat NumberFormatCompressed(AmdGpu::ShaderExportFormat format) {
    using AmdGpu::ShaderExportFormat;
    switch (format) {
    case ShaderExportFormat::ABGR_FP16:
        return AmdGpu::NumberFormat::Float;
    case ShaderExportFormat::ABGR_UNORM16:
        return AmdGpu::NumberFormat::Unorm;
    case ShaderExportFormat::ABGR_SNORM16:
        return AmdGpu::NumberFormat::Snorm;
    case ShaderExportFormat::ABGR_UINT16:
        return AmdGpu::NumberFormat::Uint;
    case ShaderExportFormat::ABGR_SINT16:
        return AmdGpu::NumberFormat::Sint;
    default:
        UNREACHABLE_MSG("Unimplemented compressed export format {}", static_cast<u32>(format));
    }
}

// The components of an uncompressed export that its 32-bit format keeps.
inline u8 MaskFromExportFormat(u8 mask, AmdGpu::ShaderExportFormat format) {
    using AmdGpu::ShaderExportFormat;
    switch (format) {
    case ShaderExportFormat::R_32:
        return mask & 0b0001;
    case ShaderExportFormat::GR_32:
        return mask & 0b0011;
    // The two components kept are not neighbours: a mask of 0b1111 becomes 0b1001, the first and
    // the last.
    case ShaderExportFormat::AR_32:
        return mask & 0b1001;
    case ShaderExportFormat::ABGR_32:
        return mask;
    default:
        UNREACHABLE_MSG("Unimplemented uncompressed export format {}", static_cast<u32>(format));
    }
}

} // namespace Shader::Gcn

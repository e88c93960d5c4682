// The benchmarks' baseline compiler is the test tool's in-process glslang compile, under the names
// the benchmarks use.
#pragma once

#include "glsl_compiler.h"

namespace KelBench {

using KelGlsl::CompileGlsl;
using KelGlsl::CountSpirvInstructions;
using KelGlsl::GlslStage;

} // namespace KelBench

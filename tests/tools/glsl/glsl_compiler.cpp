#include <stdexcept>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include "glsl_compiler.h"

// Debian's glslang package leaves out the small library that holds the process and thread set-up
// of the compiler. All the process set-up needs is the index of the per-thread memory pool; the
// thread set-up has nothing to do, since every parse makes its pool itself.
namespace glslang {
bool InitializePoolIndex();
bool InitProcess() {
    static const bool initialized = InitializePoolIndex();
    return initialized;
}
bool InitThread() {
    return true;
}
} // namespace glslang

namespace KelGlsl {

namespace {

EShLanguage LanguageOf(GlslStage stage) {
    switch (stage) {
    case GlslStage::Vertex:
        return EShLangVertex;
    case GlslStage::Fragment:
        return EShLangFragment;
    case GlslStage::Compute:
        return EShLangCompute;
    }
    return EShLangCompute;
}

struct ProcessSetUp {
    ProcessSetUp() {
        glslang::InitializeProcess();
    }
};

} // namespace

std::vector<std::uint32_t> CompileGlsl(const std::string& source, GlslStage stage) {
    static const ProcessSetUp set_up;
    const EShLanguage language = LanguageOf(stage);
    const char* text = source.c_str();
    glslang::TShader shader{language};
    shader.setStrings(&text, 1);
    shader.setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_3);
    shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_6);
    const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
    if (!shader.parse(GetDefaultResources(), 450, false, messages)) {
        throw std::runtime_error(std::string{"glslang: "} + shader.getInfoLog());
    }
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(messages)) {
        throw std::runtime_error(std::string{"glslang link: "} + program.getInfoLog());
    }
    std::vector<std::uint32_t> words;
    glslang::GlslangToSpv(*program.getIntermediate(language), words);
    return words;
}

} // namespace KelGlsl

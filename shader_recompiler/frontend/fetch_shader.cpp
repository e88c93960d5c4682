#include "common/assert.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"

namespace Shader::Gcn {

const u32* GetFetchShaderCode(const Info& info, u32 sgpr_base) {
    const auto user_data = info.UserData();
    // The register pair comes from the guest's shader; it must lie inside the user data.
    ASSERT_MSG(static_cast<u64>(sgpr_base) + 1 < user_data.size(),
               "fetch shader address in user data {} is out of range ({} registers)", sgpr_base,
               user_data.size());
    const u64 address = u64{user_data[sgpr_base]} | (u64{user_data[sgpr_base + 1]} << 32);
    return reinterpret_cast<const u32*>(address);
}

} // namespace Shader::Gcn

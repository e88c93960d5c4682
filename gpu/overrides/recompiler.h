#pragma once

#include <optional>
#include <span>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {

// Failed assertions throw on this thread while the scope lives, and the previous mode comes back
// however the work in it ends.
class AssertThrowsScope {
public:
    AssertThrowsScope() : previous{kel::assert_throws} {
        kel::assert_throws = true;
    }
    ~AssertThrowsScope() {
        kel::assert_throws = previous;
    }
    AssertThrowsScope(const AssertThrowsScope&) = delete;
    AssertThrowsScope& operator=(const AssertThrowsScope&) = delete;

private:
    bool previous;
};

struct Info;
struct Pools;
struct Profile;
struct RuntimeInfo;

// Decodes one guest shader, translates it into IR and runs the pass pipeline over it. The program
// lives in `pools` until the next translation on them. A shader the front end or a pass cannot
// handle ends the process, or throws on a thread that set kel::assert_throws.
[[nodiscard]] IR::Program TranslateProgram(const std::span<const u32>& code, Pools& pools,
                                           Info& info, RuntimeInfo& runtime_info,
                                           const Profile& profile);

// TranslateProgram for threads that must go on when a guest shader cannot be translated: the
// failure is caught, logged once per shader hash, and nothing is returned.
[[nodiscard]] std::optional<IR::Program> TryTranslateProgram(const std::span<const u32>& code,
                                                             Pools& pools, Info& info,
                                                             RuntimeInfo& runtime_info,
                                                             const Profile& profile);

} // namespace Shader

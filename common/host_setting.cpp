/*
 * Looks settings up through a function found by name at run time, so nothing has to provide it at
 * link time.
 */
#include "common/host_setting.h"

#include <dlfcn.h>

#include <mutex>

namespace kel {

namespace {

using SettingsGet = const char* (*)(const char*);

SettingsGet BoundSettingsGet() {
    static std::once_flag once;
    static SettingsGet bound;
    std::call_once(once, [] {
        // A null result is kept too: an exporter loaded after the first call is not noticed. The
        // cast is unchecked, so the exported signature must match SettingsGet.
        bound = reinterpret_cast<SettingsGet>(dlsym(RTLD_DEFAULT, "settings_get"));
    });
    return bound;
}

} // namespace

const char* Setting(const char* key) {
    const SettingsGet get = BoundSettingsGet();
    return get != nullptr ? get(key) : nullptr;
}

} // namespace kel

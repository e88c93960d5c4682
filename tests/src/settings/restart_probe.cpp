// Stands in for kel-probe's start: runs the settings start-up step first and reports what the
// process looks like afterwards, one "probe ..." line each.
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

#include "settings/settings.h"

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("probe start\n");
    const int result = settings_apply(argc, argv);
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const char* user_dir = std::getenv("KEL_USER_DIR");
    std::printf("probe result=%d\n", result);
    std::printf("probe tunables=%s\n", tunables != nullptr ? tunables : "(unset)");
    std::printf("probe user_dir=%s\n", user_dir != nullptr ? user_dir : "(unset)");
    std::printf("probe marked=%d\n", std::getenv("KEL_SETTINGS_RESTARTED") != nullptr ? 1 : 0);
    std::printf("probe exported=%d\n", dlsym(RTLD_DEFAULT, "settings_get") != nullptr &&
                                               dlsym(RTLD_DEFAULT, "settings_set") != nullptr);
    return 0;
}

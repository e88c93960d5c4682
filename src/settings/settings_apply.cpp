#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "settings/settings.h"
#include "settings/settings_internal.h"

namespace {

constexpr const char* kTunable = "glibc.rtld.optional_static_tls=65536";
constexpr const char* kTunableKey = "glibc.rtld.optional_static_tls=";
// Longest GLIBC_TUNABLES value the restart writes.
constexpr size_t kMaxTunables = 2047;
// Set only across the one restart, so that a process that still lacks the tunable afterwards
// (value too long, or a loader that drops GLIBC_TUNABLES) goes on instead of restarting forever.
constexpr const char* kRestartMark = "KEL_SETTINGS_RESTARTED";

// Current values, one immutable text per row. settings_set publishes a new text and keeps the old
// one alive, so a pointer handed out by settings_get never changes under its reader.
std::atomic<const char*> current[settings_entry_count];

// Every text settings_set has made, kept reachable on purpose: a replaced text must stay readable
// for whoever was handed it, so it is retained for the life of the process, not lost.
struct KeptValue {
    const char* text;
    KeptValue* next;
};
std::atomic<KeptValue*> kept_values{nullptr};

// Keeps GLIBC_TUNABLES asking glibc for optional static TLS: the GPU library uses the static TLS
// model and is loaded later with dlopen, which fails without that reserve.
void ensure_static_tls_reserve(char** argv) {
    const char* old_value = std::getenv("GLIBC_TUNABLES");
    const bool has_tunable = old_value != nullptr && std::strstr(old_value, kTunableKey) != nullptr;
    if (std::getenv(kRestartMark) != nullptr) {
        ::unsetenv(kRestartMark);
        if (!has_tunable) {
            std::fprintf(stderr,
                         "settings: GLIBC_TUNABLES has no room for %s; going on without it\n",
                         kTunable);
        }
        return;
    }
    if (has_tunable) {
        return;
    }
    std::string value = old_value != nullptr ? old_value : "";
    if (!value.empty()) {
        value += ':';
    }
    value += kTunable;
    value.resize(std::min(value.size(), kMaxTunables));
    ::setenv("GLIBC_TUNABLES", value.c_str(), 1);
    ::setenv(kRestartMark, "1", 1);
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv("/proc/self/exe", argv);
    const int error = errno;
    ::unsetenv(kRestartMark);
    std::fprintf(stderr, "settings: restart for GLIBC_TUNABLES failed (%s)\n",
                 std::strerror(error));
}

std::string trim(const char* text) {
    std::string result = text;
    const size_t begin = result.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos) {
        return {};
    }
    const size_t end = result.find_last_not_of(" \t\r\n\v\f");
    return result.substr(begin, end - begin + 1);
}

// The first line of "game_dir.txt" beside the boot image names the game folder.
void take_game_dir_file(const char* boot_image) {
    const char* slash = std::strrchr(boot_image, '/');
    const std::string folder = slash != nullptr ? std::string(boot_image, slash) : ".";
    const std::string path = folder + "/game_dir.txt";
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return;
    }
    char line[settings_value_size];
    if (std::fgets(line, sizeof(line), file) != nullptr) {
        settings_set("game_dir", trim(line).c_str());
    }
    std::fclose(file);
}

} // namespace

extern "C" {

const char* settings_get(const char* key) {
    const int row = kel::settings::row_of(key);
    if (row < 0) {
        return nullptr;
    }
    const char* value = current[row].load(std::memory_order_acquire);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

int settings_set(const char* key, const char* value) {
    const int row = kel::settings::row_of(key);
    if (row < 0 || value == nullptr || !settings_valid(row, value)) {
        return -1;
    }
    const SettingsEntry& entry = settings_entries[row];
    const char* stored = value;
    if (value[0] != '\0' && entry.choices != nullptr) {
        stored = kel::settings::find_choice(entry, value);
    }
    const size_t length = std::min(std::strlen(stored), size_t{settings_value_size - 1});
    char* copy = static_cast<char*>(std::malloc(length + 1));
    KeptValue* kept = static_cast<KeptValue*>(std::malloc(sizeof(KeptValue)));
    if (copy == nullptr || kept == nullptr) {
        std::free(copy);
        std::free(kept);
        return -1;
    }
    std::memcpy(copy, stored, length);
    copy[length] = '\0';
    kept->text = copy;
    kept->next = kept_values.load(std::memory_order_relaxed);
    while (!kept_values.compare_exchange_weak(kept->next, kept, std::memory_order_release,
                                              std::memory_order_relaxed)) {
    }
    current[row].store(copy, std::memory_order_release);
    return 0;
}

int settings_apply(int argc, char** argv) {
    ensure_static_tls_reserve(argv);

    static char values[settings_entry_count][settings_value_size];
    bool present[settings_entry_count] = {};
    int problems = 0;
    kel::settings::fill_defaults(values);

    char path[4096];
    settings_path(path, sizeof(path));
    std::FILE* file = std::fopen(path, "r");
    // Only a missing file is replaced by the defaults; one that exists but cannot be read is
    // left as it is.
    if (file == nullptr && errno == ENOENT) {
        const char* explicit_path = std::getenv("KEL_SETTINGS");
        if (explicit_path == nullptr || explicit_path[0] == '\0') {
            if (settings_steam_deck()) {
                settings_apply_deck_defaults(values);
            }
            if (kel::settings::write_file(path, values) == 0) {
                std::fprintf(stderr, "settings: wrote the defaults to %s\n", path);
            }
            file = std::fopen(path, "r");
            if (file == nullptr) {
                kel::settings::fill_defaults(values);
            }
        }
    }
    if (file != nullptr) {
        problems += kel::settings::read_file(file, path, values, present, true);
        std::fclose(file);
    }

    for (int row = 0; row < settings_entry_count; ++row) {
        const SettingsEntry& entry = settings_entries[row];
        if (settings_set(entry.key, values[row]) != 0) {
            std::fprintf(stderr, "settings: %s = \"%s\" is not valid (%s) - using \"%s\"\n",
                         entry.key, values[row], entry.comment, entry.fallback);
            ++problems;
            settings_set(entry.key, entry.fallback);
        }
    }

    if (settings_get("game_dir") == nullptr && argc > 1 && argv[1] != nullptr) {
        take_game_dir_file(argv[1]);
    }

    if (std::getenv("KEL_USER_DIR") == nullptr) {
        char user_dir[4096];
        settings_user_dir(user_dir, sizeof(user_dir));
        ::setenv("KEL_USER_DIR", user_dir, 0);
    }
    return problems > 0 ? -1 : 0;
}

} // extern "C"

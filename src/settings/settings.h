// User settings shared by kel-probe and kel-launcher: the settings table, the settings file and
// the start-up routine. Self-contained: it depends on nothing else of the runtime.
#pragma once

#include <cstddef>

#define KEL_SETTINGS_EXPORT __attribute__((visibility("default")))

extern "C" {

// One row of the settings table. `choices` is null for free-form rows, otherwise a
// null-terminated list of "name=stored value" texts.
struct SettingsEntry {
    const char* key;
    const char* fallback;
    const char* comment;
    const char* const* choices;
};

enum : int { settings_entry_count = 24, settings_value_size = 1024 };

extern const SettingsEntry settings_entries[settings_entry_count];

// Current value of a setting (choice rows hold the stored value, e.g. "1" for "on"); null for an
// unknown key or an empty value. The text stays valid for the whole run: a later settings_set
// publishes a new text instead of rewriting this one. The GPU library binds it with dlsym.
KEL_SETTINGS_EXPORT const char* settings_get(const char* key);

// 0 when stored, -1 for an unknown or null key or an invalid value. A choice row takes a choice
// name (any letter case) and stores its value; an empty value clears the setting.
KEL_SETTINGS_EXPORT int settings_set(const char* key, const char* value);

// 1 when the value is acceptable for the row (an empty value always is), else 0.
int settings_valid(int index, const char* value);

// Fills the buffers with the defaults, then with the file's values as written (choice names, not
// stored values). 0 when the file was read, -1 when it could not be opened or read (defaults, the
// handheld's on the handheld, then). No validation; unknown keys are ignored.
int settings_load(char values[][settings_value_size]);

// Writes the whole file (null: the defaults). 0 on success, -1 otherwise.
int settings_save(const char values[][settings_value_size]);

// Writes into the settings file only the rows whose value differs between `values` and `saved`,
// each on the line that holds it (or, for a row the file lacks, at the end of its main section),
// keeping comments, unknown keys and other sections as they are; nothing is written when no row
// differs. A missing file is written whole from `values`. 0 on success, -1 otherwise (the file
// then stays as it was).
int settings_update(const char values[][settings_value_size],
                    const char saved[][settings_value_size]);

void settings_path(char* out, size_t size);
// The user data folder; creates its default location when missing.
void settings_user_dir(char* out, size_t size);

int settings_steam_deck(void);
void settings_apply_deck_defaults(char values[][settings_value_size]);

// The runtime program's start-up step for settings. Re-executes the process once through
// /proc/self/exe with optional static TLS added to GLIBC_TUNABLES when it is not there yet (so
// this must run before any other thread exists), then loads the settings file (writing the
// defaults when it is missing), takes game_dir from "game_dir.txt" beside argv[1] when empty and
// sets KEL_USER_DIR when absent. Problems are printed on standard error and replaced by defaults;
// answers -1 when any problem was printed, else 0.
int settings_apply(int argc, char** argv);

} // extern "C"

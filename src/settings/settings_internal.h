// Pieces of the settings module shared between its files; not part of the public interface.
#pragma once

#include <cstdio>
#include <string>

#include "settings/settings.h"

namespace kel::settings {

// Row index of a key, -1 when there is none.
int row_of(const char* key);

// Stored value of the choice whose name matches (letter case ignored), or null.
const char* find_choice(const SettingsEntry& row, const char* name);

// Reads an open settings file into the row buffers (values as written, no validation) and marks
// the rows that appear. With `report` set, each problem is printed on standard error with the
// path and line number. Answers the number of problems.
int read_file(std::FILE* file, const char* path, char values[][settings_value_size],
              bool present[settings_entry_count], bool report);

// Writes the file atomically through "<path>.tmp", creating missing parent folders.
int write_file(const char* path, const char values[][settings_value_size]);

// Rewrites only the assignments of the rows whose value differs between `values` and `saved`,
// keeping every other line of the file; a missing file is written whole from `values`.
int update_file(const char* path, const char values[][settings_value_size],
                const char saved[][settings_value_size]);

// Sets every row buffer to its row's default.
void fill_defaults(char values[][settings_value_size]);

// Creates every missing folder (mode 0755) on the way to the last '/' of the path.
int make_folders(const std::string& path);

// The handheld is a board whose vendor begins with "Valve" and name with "Jupiter" or "Galileo".
bool is_deck_board(const char* vendor, const char* name);

} // namespace kel::settings

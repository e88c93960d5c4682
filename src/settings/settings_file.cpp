/*
 * Turns the settings text file into fixed-size row buffers and back, and works out where that file
 * and the user data folder live. Reading goes line by line: a line is trimmed, split at its first
 * '=', its value unquoted and copied into the buffer that shares its index with the settings
 * table. Writing builds the complete text in memory and hands it to one routine that swaps it in
 * by rename. The extern "C" functions at the end pick the path and pass the caller's buffers on.
 * Values are neither validated nor translated here, so a choice row holds the choice name.
 */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/settings.h"
#include "settings/settings_internal.h"

namespace kel::settings {
namespace {

constexpr const char* kHeader =
    "# Emberfall PC port settings. Delete this file to get the defaults back.";
// A buffer holds at most 1023 characters of value, so even with each one escaped (2046) a written
// line stays well under this limit.
constexpr size_t kMaxLine = 4095;

// Keys of earlier versions that the reader skips without a word.
constexpr const char* kRetiredKeys[] = {"fsr", "fsr_mode"};

// The cast matters where char is signed: a byte of 0x80 or above would reach isspace as a negative
// number, which is undefined.
bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// One line of at most kMaxLine characters; the rest of a longer line is dropped rather than read
// as a line of its own. False at end of file.
bool read_line(std::FILE* file, std::string* line) {
    line->clear();
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') {
            return true;
        }
        if (line->size() < kMaxLine) {
            line->push_back(static_cast<char>(c));
        }
    }
    // A last line without a newline still counts, because `any` is set by its first character. An
    // empty line has already answered true with an empty text, so false means that nothing was
    // left.
    return any;
}

std::string trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_space(text[begin])) {
        ++begin;
    }
    while (end > begin && is_space(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Only white space or a '#' comment may follow a quoted value.
bool only_comment_after(const std::string& text, size_t from) {
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == '#') {
            return true;
        }
        if (!is_space(text[i])) {
            return false;
        }
    }
    return true;
}

// Takes the text after '=' in one of three forms. In double quotes a backslash makes the next
// character literal, single quotes take everything as it stands, and a bare value ends at '#' and
// is trimmed. So "a\"b" gives a"b, 'a\b' gives a\b, and on # note gives on. False means an
// unclosed quote or stray text after the closing one; `value` may then hold a partial result that
// must not be used.
bool parse_value(const std::string& text, std::string* value) {
    value->clear();
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) {
        ++i;
    }
    if (i < text.size() && text[i] == '"') {
        for (++i; i < text.size(); ++i) {
            if (text[i] == '\\') {
                // Steps onto the escaped character and stores it unchanged, so \n gives the letter
                // n. That undoes what assignment() writes, which escapes only quotes and
                // backslashes.
                if (++i == text.size()) {
                    return false;
                }
                value->push_back(text[i]);
            } else if (text[i] == '"') {
                return only_comment_after(text, i + 1);
            } else {
                value->push_back(text[i]);
            }
        }
        return false;
    }
    if (i < text.size() && text[i] == '\'') {
        const size_t close = text.find('\'', i + 1);
        if (close == std::string::npos) {
            return false;
        }
        *value = text.substr(i + 1, close - i - 1);
        return only_comment_after(text, close + 1);
    }
    *value = trim(text.substr(i, text.find('#', i) - i));
    return true;
}

bool is_retired(const std::string& key) {
    for (const char* retired : kRetiredKeys) {
        if (key == retired) {
            return true;
        }
    }
    return false;
}

} // namespace

// Creates every missing folder on the way to the last '/' of the path.
int make_folders(const std::string& path) {
    // The search starts at 1 to skip a leading '/', whose folder name would be empty. For
    // /a/b/c.toml it makes /a, then /a/b; the part after the last '/' is never created, and a path
    // without '/' needs no folder.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            return -1;
        }
    }
    return 0;
}

namespace {

// "key = "value"" with quotes and backslashes in the value escaped.
std::string assignment(const char* key, const char* value) {
    // The value a"b\c becomes "a\"b\\c", which parse_value reads back as the same text.
    std::string line = std::string(key) + " = \"";
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') {
            line += '\\';
        }
        line += *p;
    }
    line += '"';
    return line;
}

} // namespace

// Rows the file does not name keep what the buffers held, so callers fill in the defaults first;
// when a key is repeated the last line wins. `report` affects only the printing, not the count.
// The file stays open for the caller, and since a read error ends the loop just like the end of
// the file, settings_load asks ferror afterwards.
int read_file(std::FILE* file, const char* path, char values[][settings_value_size],
              bool present[settings_entry_count], bool report) {
    int problems = 0;
    bool developer = false;
    std::string raw;
    std::string value;
    // Blank and comment lines are counted too, so the printed number matches the line in an
    // editor.
    for (int number = 1; read_line(file, &raw); ++number) {
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            // Comparing 11 characters lets a comment follow the header. Any other header turns
            // normal reading on again.
            developer = line.compare(0, 11, "[developer]") == 0;
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            if (report) {
                std::fprintf(stderr, "settings: %s:%d: expected key = value\n", path, number);
            }
            ++problems;
            continue;
        }
        const std::string key = trim(line.substr(0, equals));
        if (!parse_value(line.substr(equals + 1), &value)) {
            if (report) {
                std::fprintf(stderr, "settings: %s:%d: bad value for %s\n", path, number,
                             key.c_str());
            }
            ++problems;
            continue;
        }
        // This test comes after the syntax checks, so a malformed line under [developer] or for a
        // retired key still counts as a problem.
        if (developer || is_retired(key)) {
            continue;
        }
        const int row = row_of(key.c_str());
        if (row < 0) {
            if (report) {
                std::fprintf(stderr, "settings: %s:%d: unknown setting %s\n", path, number,
                             key.c_str());
            }
            ++problems;
            continue;
        }
        // A longer value is cut to 1023 bytes to leave room for the terminator.
        const size_t length = std::min(value.size(), size_t{settings_value_size - 1});
        std::memcpy(values[row], value.data(), length);
        values[row][length] = '\0';
        present[row] = true;
    }
    return problems;
}

// Replaces the file at `path` with `text` through "<path>.tmp", so that a reader never sees half a
// file and a failed write leaves the old one in place.
int replace_file(const char* path, const std::string& text) {
    if (make_folders(path) != 0) {
        return -1;
    }
    // The temporary file sits in the same folder as the target because rename cannot move a file
    // across file systems.
    const std::string temporary = std::string(path) + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        return -1;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Buffered text may reach the disk only in fclose, so a full disk can show up here first.
    // fclose stands first in the condition so that the file is closed after a short write as well.
    if (std::fclose(file) != 0 || !written) {
        std::remove(temporary.c_str());
        return -1;
    }
    return std::rename(temporary.c_str(), path);
}

// Null `values` stands for the table's own defaults. Rows come out in table order, each under its
// comment.
int write_file(const char* path, const char values[][settings_value_size]) {
    std::string text{kHeader};
    text += "\n\n";
    for (int row = 0; row < settings_entry_count; ++row) {
        const SettingsEntry& entry = settings_entries[row];
        text += "# ";
        text += entry.comment;
        text += '\n';
        text += assignment(entry.key, values != nullptr ? values[row] : entry.fallback);
        text += "\n\n";
    }
    return replace_file(path, text);
}

// Both arrays must hold a terminated text for each row. The file is read again here instead of
// being rebuilt from `values`, so edits made to other lines since it was loaded survive.
int update_file(const char* path, const char values[][settings_value_size],
                const char saved[][settings_value_size]) {
    bool changed[settings_entry_count] = {};
    bool any = false;
    for (int row = 0; row < settings_entry_count; ++row) {
        changed[row] = std::strcmp(values[row], saved[row]) != 0;
        any = any || changed[row];
    }
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        // This comes before the test of `any`, so a missing file is created even when no row
        // differs. Any other open error leaves the file alone.
        return errno == ENOENT ? write_file(path, values) : -1;
    }
    std::string text;
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof(chunk), file)) > 0;) {
        text.append(chunk, got);
    }
    const bool read_failed = std::ferror(file) != 0;
    std::fclose(file);
    if (read_failed) {
        return -1;
    }
    if (!any) {
        return 0;
    }
    // Rewrite the assignments of changed rows where they stand (every one of them: the reader
    // keeps the last); settings never written before go at the end of the main section, ahead of
    // any [section] such as [developer].
    std::string out;
    // Marks rows whose line was found and replaced; changed rows left unmarked are added
    // afterwards.
    bool written[settings_entry_count] = {};
    bool main_section = true;
    size_t main_end = std::string::npos;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        const bool last = end == std::string::npos;
        end = last ? text.size() : end;
        const std::string raw = text.substr(begin, end - begin);
        const std::string line = trim(raw);
        if (!line.empty() && line[0] == '[' && main_section) {
            main_section = false;
            // The offset is taken in `out`, not in `text`, because replaced lines may have changed
            // length. Only the first header sets it.
            main_end = out.size();
        }
        const size_t equals = line.find('=');
        // A commented line such as # fov = 90 gets -1 and is copied as it stands, as are unknown
        // keys and lines after the first header.
        const int row = main_section && !line.empty() && line[0] != '#' && equals != std::string::npos
                            ? row_of(trim(line.substr(0, equals)).c_str())
                            : -1;
        if (row >= 0 && changed[row]) {
            out += assignment(settings_entries[row].key, values[row]);
            written[row] = true;
        } else {
            out += raw;
        }
        if (!last) {
            out += '\n';
        }
        // On a last line without a newline, `end` is the text size, so `begin` passes it and the
        // loop stops. If the file ends in a newline, `begin` equals the size and no extra empty
        // line appears.
        begin = end + 1;
    }
    std::string missing;
    for (int row = 0; row < settings_entry_count; ++row) {
        if (changed[row] && !written[row]) {
            missing += "# ";
            missing += settings_entries[row].comment;
            missing += '\n';
            missing += assignment(settings_entries[row].key, values[row]);
            missing += "\n\n";
        }
    }
    if (!missing.empty()) {
        if (main_end == std::string::npos) {
            // Without this newline the first added comment would be glued to the last line of the
            // file.
            if (!out.empty() && out.back() != '\n') {
                out += '\n';
            }
            out += missing;
        } else {
            // With fov = "90" on the first line and [developer] on the second, main_end is 11 (ten
            // characters and the newline), so the new rows land just before the header.
            out.insert(main_end, missing);
        }
    }
    return replace_file(path, out);
}

void fill_defaults(char values[][settings_value_size]) {
    for (int row = 0; row < settings_entry_count; ++row) {
        std::snprintf(values[row], settings_value_size, "%s", settings_entries[row].fallback);
    }
}

bool is_deck_board(const char* vendor, const char* name) {
    return std::strncmp(vendor, "Valve", 5) == 0 &&
           (std::strncmp(name, "Jupiter", 7) == 0 || std::strncmp(name, "Galileo", 7) == 0);
}

} // namespace kel::settings

namespace {

// An empty variable counts as unset, so the callers fall through to their next choice.
const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Any failure leaves an empty text, which is_deck_board answers with false. At most size - 1
// characters are kept.
void read_first_line(const char* path, char* out, size_t size) {
    out[0] = '\0';
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        return;
    }
    if (std::fgets(out, static_cast<int>(size), file) == nullptr) {
        out[0] = '\0';
    }
    std::fclose(file);
    // strcspn gives the index of the newline or, without one, of the terminator, so the write
    // stays inside the text either way.
    out[std::strcspn(out, "\n")] = '\0';
}

} // namespace

extern "C" {

// KEL_SETTINGS names the file itself, while XDG_CONFIG_HOME names only a base folder: /cfg gives
// /cfg/kel-pc/settings.toml.
void settings_path(char* out, size_t size) {
    if (const char* explicit_path = non_empty_env("KEL_SETTINGS")) {
        std::snprintf(out, size, "%s", explicit_path);
    } else if (const char* config = non_empty_env("XDG_CONFIG_HOME")) {
        std::snprintf(out, size, "%s/kel-pc/settings.toml", config);
    } else {
        const char* home = std::getenv("HOME");
        std::snprintf(out, size, "%s/.config/kel-pc/settings.toml", home != nullptr ? home : ".");
    }
}

// Tries KEL_USER_DIR, then an existing "user" folder beside the program (/opt/kel/user for
// /opt/kel/kel-probe), then the data folder of the account. Only the last is created.
void settings_user_dir(char* out, size_t size) {
    if (const char* explicit_dir = non_empty_env("KEL_USER_DIR")) {
        std::snprintf(out, size, "%s", explicit_dir);
        return;
    }
    char exe[4096];
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (length > 0) {
        exe[length] = '\0';
        if (char* slash = std::strrchr(exe, '/')) {
            *slash = '\0';
            const std::string beside = std::string(exe) + "/user";
            struct stat info {};
            if (::stat(beside.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                std::snprintf(out, size, "%s", beside.c_str());
                return;
            }
        }
    }
    std::string base;
    if (const char* data = non_empty_env("XDG_DATA_HOME")) {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr ? home : ".") + "/.local/share";
    }
    const std::string folder = base + "/kel-pc";
    // The added '/' makes make_folders create the last folder too. Its result is not checked, so
    // `out` receives the path even if creation failed.
    kel::settings::make_folders(folder + "/");
    std::snprintf(out, size, "%s", folder.c_str());
}

int settings_steam_deck(void) {
    // The board files are read on the first call only; the static keeps the answer, and its
    // initialisation is thread-safe.
    static const int answer = [] {
        char vendor[64];
        char name[64];
        read_first_line("/sys/devices/virtual/dmi/id/board_vendor", vendor, sizeof(vendor));
        read_first_line("/sys/devices/virtual/dmi/id/board_name", name, sizeof(name));
        return kel::settings::is_deck_board(vendor, name) ? 1 : 0;
    }();
    return answer;
}

// Overwrites three rows, so it must run after fill_defaults. Each key listed here must exist in
// the table: row_of would answer -1 for another one and index in front of the buffers.
void settings_apply_deck_defaults(char values[][settings_value_size]) {
    static constexpr const char* deck[][2] = {
        {"resolution", "1280x800"},
        {"fullscreen", "on"},
        {"pad_map", "menu=options,l4=touch_right,l5=touch,r4=l3,r5=r3"},
    };
    for (const auto& [key, value] : deck) {
        std::snprintf(values[kel::settings::row_of(key)], settings_value_size, "%s", value);
    }
}

int settings_load(char values[][settings_value_size]) {
    kel::settings::fill_defaults(values);
    char path[4096];
    settings_path(path, sizeof(path));
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        if (settings_steam_deck()) {
            settings_apply_deck_defaults(values);
        }
        return -1;
    }
    // read_file requires this array, but the marks are not used here.
    bool present[settings_entry_count] = {};
    kel::settings::read_file(file, path, values, present, false);
    // A file that opens but cannot be read (a folder at that path, an I/O error) is no file of
    // settings: its callers must not take the defaults for what it holds.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        // Rows copied before the error are overwritten, so the caller never gets half a file.
        kel::settings::fill_defaults(values);
        return -1;
    }
    return 0;
}

int settings_save(const char values[][settings_value_size]) {
    char path[4096];
    settings_path(path, sizeof(path));
    return kel::settings::write_file(path, values) == 0 ? 0 : -1;
}

// Unlike settings_save, this accepts no null array, since each row of both is compared.
int settings_update(const char values[][settings_value_size],
                    const char saved[][settings_value_size]) {
    char path[4096];
    settings_path(path, sizeof(path));
    return kel::settings::update_file(path, values, saved) == 0 ? 0 : -1;
}

} // extern "C"

/*
 * Builds the settings table and answers questions about it: which row a key has, which stored
 * value a choice name stands for, and whether a value is acceptable. The rows come from
 * settings_table.inc, included twice under different meanings of SETTING, first for the choice
 * lists and then for the entries that point to them. Row indexes from here also index the value
 * buffers used elsewhere in the module.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "settings/settings.h"
#include "settings/settings_internal.h"

namespace {

// __VA_OPT__ adds the comma only when choices are given: "on=1" makes {"on=1", nullptr}, and a row
// without choices makes {nullptr}.
#define SETTING(key, fallback, comment, ...)                                                       \
    constexpr const char* const key##_choices[] = {__VA_ARGS__ __VA_OPT__(, ) nullptr};
#include "settings/settings_table.inc"
#undef SETTING

// Whole decimal number with nothing around it; no sign. Refuses values that do not fit.
bool parse_decimal(const char* begin, const char* end, unsigned long long* out) {
    if (begin == end) {
        return false;
    }
    unsigned long long value = 0;
    for (const char* p = begin; p != end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        const unsigned digit = static_cast<unsigned>(*p - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, digit 5 just reaches the 64-bit maximum and passes, while digit 6
        // is refused.
        if (value > (~0ULL - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

bool in_range(const char* value, unsigned long long low, unsigned long long high) {
    unsigned long long number = 0;
    return parse_decimal(value, value + std::strlen(value), &number) && number >= low &&
           number <= high;
}

// Splits at the first 'x', so 1280x800 gives 1280 and 800. A second 'x' falls into the height and
// fails there as a non-digit. The limits are inclusive.
bool valid_resolution(const char* value) {
    const char* x = std::strchr(value, 'x');
    if (x == nullptr) {
        return false;
    }
    unsigned long long w = 0;
    unsigned long long h = 0;
    return parse_decimal(value, x, &w) && parse_decimal(x + 1, x + std::strlen(x), &h) &&
           w >= 640 && w <= 7680 && h >= 360 && h <= 4320;
}

} // namespace

extern "C" {

// A list that starts with null has no choices, and its row gets a null pointer, which marks it as
// free-form.
const SettingsEntry settings_entries[settings_entry_count] = {
#define SETTING(key, fallback, comment, ...)                                                       \
    {#key, fallback, comment, key##_choices[0] != nullptr ? key##_choices : nullptr},
#include "settings/settings_table.inc"
#undef SETTING
};

int settings_valid(int index, const char* value) {
    if (index < 0 || index >= settings_entry_count || value == nullptr) {
        return 0;
    }
    // Empty passes before any rule because it clears a setting.
    if (value[0] == '\0') {
        return 1;
    }
    const SettingsEntry& row = settings_entries[index];
    if (row.choices != nullptr) {
        // Choice rows are checked by name, not by stored value: for "on=1", on is valid and 1 is
        // not.
        return kel::settings::find_choice(row, value) != nullptr ? 1 : 0;
    }
    const char* key = row.key;
    if (std::strcmp(key, "resolution") == 0) {
        return valid_resolution(value) ? 1 : 0;
    }
    // Compares only the first 8 characters, so one rule covers each key that begins with
    // "deadzone".
    if (std::strncmp(key, "deadzone", 8) == 0) {
        return in_range(value, 0, 50) ? 1 : 0;
    }
    struct Range {
        const char* key;
        unsigned long long low;
        unsigned long long high;
    };
    static constexpr Range ranges[] = {
        {"fps_limit", 0, 1000},
        {"fov", 50, 200},
        {"mouse_sensitivity", 10, 1000},
        {"fsr_sharpness", 0, 100},
    };
    for (const Range& range : ranges) {
        if (std::strcmp(key, range.key) == 0) {
            return in_range(value, range.low, range.high) ? 1 : 0;
        }
    }
    // Free-form rows without a rule above accept any text.
    return 1;
}

} // extern "C"

namespace kel::settings {

static_assert(sizeof(settings_entries) / sizeof(settings_entries[0]) == settings_entry_count);

int row_of(const char* key) {
    if (key == nullptr) {
        return -1;
    }
    for (int i = 0; i < settings_entry_count; ++i) {
        if (std::strcmp(settings_entries[i].key, key) == 0) {
            return i;
        }
    }
    return -1;
}

// The result points into the table's own text, just behind the '=', so it must not be freed. Each
// choice needs an '=', as the search result is used unchecked.
const char* find_choice(const SettingsEntry& row, const char* name) {
    if (row.choices == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(name);
    for (const char* const* choice = row.choices; *choice != nullptr; ++choice) {
        const char* equals = std::strchr(*choice, '=');
        // The length test stops "o" from matching "on=1", since strncasecmp looks at only `length`
        // characters. "ON" has length 2, equal to the offset of '=', and yields "1".
        if (static_cast<size_t>(equals - *choice) == length &&
            strncasecmp(*choice, name, length) == 0) {
            return equals + 1;
        }
    }
    return nullptr;
}

} // namespace kel::settings

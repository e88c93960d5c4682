/*
 * Fills the global content tables from a text profile made of whitespace-separated words.
 * content_load opens the file and read_profile handles one keyword at a time, taking its words
 * from next_word. A list states no length: it ends at the first word that is not an acceptable
 * number, which is pushed back and read again as a keyword. Values go straight into the globals as
 * they are parsed, so these count as loaded only when content_load returns 0.
 */
#include "content.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int32_t content_package_complete;
uint32_t content_chunk_count;
uint64_t content_chunk_sizes[CONTENT_MAX_CHUNKS];
uint32_t content_trophy_count;
int32_t content_trophy_ids[CONTENT_MAX_TROPHIES];

namespace {

// Longer words are cut; no keyword or number that matters comes near this length.
constexpr size_t WORD_BYTES = 64;

// Whitespace-separated reader with one word of push-back, so a list of numbers can end at a keyword.
struct WordReader {
    FILE* file;
    char word[WORD_BYTES];
    bool pushed_back;
};

bool next_word(WordReader* reader) {
    // The buffer still holds the last word, so push-back needs only the flag and reaches back just
    // one word.
    if (reader->pushed_back) {
        reader->pushed_back = false;
        return true;
    }
    int c;
    do {
        c = std::fgetc(reader->file);
    } while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v');
    if (c == EOF) {
        return false;
    }
    size_t length = 0;
    while (c != EOF && !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) {
        // Keeps room for the terminator, so 63 characters are stored. The rest of a long word is
        // still consumed, or its tail would come back as a separate word.
        if (length + 1 < WORD_BYTES) {
            reader->word[length++] = char(c);
        }
        c = std::fgetc(reader->file);
    }
    reader->word[length] = '\0';
    return true;
}

bool parse_unsigned(const char* word, uint64_t* value) {
    // strtoull itself would skip spaces and accept a sign, turning "-1" into a huge number, so the
    // first character must be a digit.
    if (word[0] < '0' || word[0] > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(word, &end, 10);
    if (*end != '\0' || errno == ERANGE) {
        return false;
    }
    *value = parsed;
    return true;
}

bool parse_signed(const char* word, int32_t* value) {
    const char* digits = (word[0] == '-' || word[0] == '+') ? word + 1 : word;
    if (digits[0] < '0' || digits[0] > '9') {
        return false;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise reject
    // a good number.
    errno = 0;
    const long long parsed = std::strtoll(word, &end, 10);
    if (*end != '\0' || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
        return false;
    }
    *value = int32_t(parsed);
    return true;
}

bool read_profile(FILE* file) {
    WordReader reader{file, {}, false};
    while (next_word(&reader)) {
        uint64_t number = 0;
        if (std::strcmp(reader.word, "complete") == 0) {
            if (!next_word(&reader) || !parse_signed(reader.word, &content_package_complete)) {
                return false;
            }
        } else if (std::strcmp(reader.word, "chunks") == 0) {
            // The count is tested first, so a full table takes no further word. A number beyond
            // the limit then reaches the keyword tests and fails the whole profile.
            while (content_chunk_count < CONTENT_MAX_CHUNKS && next_word(&reader)) {
                if (!parse_unsigned(reader.word, &number)) {
                    reader.pushed_back = true;
                    break;
                }
                content_chunk_sizes[content_chunk_count++] = number;
            }
        } else if (std::strcmp(reader.word, "trophies") == 0) {
            while (content_trophy_count < CONTENT_MAX_TROPHIES && next_word(&reader)) {
                if (!parse_unsigned(reader.word, &number) || number > UINT32_MAX) {
                    reader.pushed_back = true;
                    break;
                }
                // Ids above INT32_MAX keep their 32 bits and become negative: 4294967295 is stored
                // as -1.
                content_trophy_ids[content_trophy_count++] = int32_t(uint32_t(number));
            }
        } else {
            return false;
        }
    }
    // Both lists need at least one entry; the "complete" keyword may be absent.
    return content_chunk_count > 0 && content_trophy_count > 0;
}

} // namespace

int content_load(const char* folder) {
    char path[4096];
    const int length = std::snprintf(path, sizeof(path), "%s/content_profile.txt", folder);
    bool loaded = false;
    // A path that does not fit is not opened at all: a cut path could name another file.
    if (length >= 0 && size_t(length) < sizeof(path)) {
        if (FILE* file = std::fopen(path, "r")) {
            loaded = read_profile(file);
            std::fclose(file);
        }
    }
    if (!loaded) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return -1;
    }
    return 0;
}

#pragma once
#include <cstdint>

// What the installed game package holds, read from "content_profile.txt" beside the boot image.
constexpr uint32_t CONTENT_MAX_CHUNKS = 1000;
constexpr uint32_t CONTENT_MAX_TROPHIES = 128;

extern int32_t content_package_complete;
extern uint32_t content_chunk_count;
extern uint64_t content_chunk_sizes[CONTENT_MAX_CHUNKS];
extern uint32_t content_trophy_count;
extern int32_t content_trophy_ids[CONTENT_MAX_TROPHIES];

// Loads the profile from `folder`; 0 on success, -1 after printing "cannot read <path>".
int content_load(const char* folder);

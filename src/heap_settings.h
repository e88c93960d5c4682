#pragma once

// Sets how the process's host heap (this program's and the GPU library's, which shares it) gives
// memory back to the system; called once at start, before the threads that allocate most.
void heap_settings_apply();

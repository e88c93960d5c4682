#pragma once
#include <cstdint>

// One resolver per service file; each maps an import identity to a host function or 0.
uint64_t sync_resolve(const char* identity);
uint64_t thread_resolve(const char* identity);
uint64_t time_resolve(const char* identity);
uint64_t file_resolve(const char* identity);
uint64_t service_resolve(const char* identity);
uint64_t dialog_resolve(const char* identity);
uint64_t np_resolve(const char* identity);
uint64_t network_resolve(const char* identity);
uint64_t save_resolve(const char* identity);
uint64_t trophy_resolve(const char* identity);
uint64_t pad_resolve(const char* identity);
uint64_t audio_resolve(const char* identity);
uint64_t kernel_sync_resolve(const char* identity);
uint64_t http_resolve(const char* identity);

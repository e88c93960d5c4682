#pragma once
#include <cstdint>

#include "kel_gpu.h"

// Loads the GPU library beside this program and starts it; 0 on success, -1 on any failure.
// Defined apart from the forwarders (gpu_start.cpp), in a library of its own.
int gpu_start(uint32_t sdk_version, uint64_t guest_base);
// Binds the forwarders below to the entry points of the loaded GPU library (a dlopen handle);
// false when its resolve or fault entry is missing.
bool gpu_bind(void* library);

// Window width for the setting `resolution`: 720 lines high at the setting's aspect ratio, with
// an even width; 1280 when the setting is missing or malformed.
uint32_t gpu_window_width(const char* resolution);

// Forwarders to the GPU library; neutral answers while its entry points are not bound.
uint64_t gpu_resolve(const char* identity);
int gpu_handle_fault(void* context, uint64_t address);
int gpu_readback(uint64_t address, uint64_t size);
int gpu_invalidate(uint64_t address, uint64_t size);
void gpu_file_opened(const char* guest_path);
int gpu_dialog_available();
int gpu_dialog_open(const KelDialog* dialog);
int gpu_dialog_poll(KelDialogResult* result);
void gpu_dialog_close();
int gpu_dialog_active();
int gpu_menu_shown();
int gpu_menu_take(char* key, uint64_t key_size, char* value, uint64_t value_size);


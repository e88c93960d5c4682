#pragma once

#include <filesystem>

#include "kel_gpu.h"

// Steps of the library's start-up, in the order kel_gpu_initialize runs them.
namespace kel {

// The record is usable: the right size and every guest-memory service present.
bool AcceptCallbacks(const KelGpuCallbacks* callbacks);
// Watches the game's pause counter when it lies inside the mapped image; otherwise stays off.
void ArmPauseGuard(const KelGpuCallbacks& host);
void RecordGame(const KelGpuCallbacks& host);
// UserDir is the folder itself; every other folder type n is its subfolder gpu-n.
void SetUserFolders(const std::filesystem::path& user_dir);
void FixTuning();

} // namespace kel

extern "C" int kel_gpu_initialize(const KelGpuCallbacks* callbacks);

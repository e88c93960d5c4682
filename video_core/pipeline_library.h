#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"

// A prebuilt, read-only folder of pipeline-cache records (named by KEL_PIPELINE_LIBRARY) whose
// pipelines the warm-up loads beside the user's own store. Open verifies the whole folder
// against its manifest and refuses it as a whole on the first fault, with one line on standard
// error; afterwards the accepted records are held in memory until Finish or Discard. Called on
// the warm-up thread only.
namespace kel::pipeline_library {

// `profile` is the raw image of the running device's shader profile; `primary` the user's store
// folder of this title (it need not exist). True when the library is ready.
bool Open(std::span<const u8> profile, const std::filesystem::path& primary);
// Copies a held record into `out`; false (and `out` untouched) when absent or not ready.
bool Read(const std::string& filename, std::vector<u8>& out);
// The library's pipeline keys that the user's store lacks, in name order.
void ForEachKey(const std::function<void(std::vector<u8>&&)>& callback);
size_t NumKeys();
// Every held record in name order; the references live until Finish or Discard.
void ForEachFile(const std::function<void(const std::string&, const std::vector<u8>&)>& callback);
// Reports how many extra keys loaded (when ready) and releases the library.
void Finish(u32 accepted, u32 rejected);
void Discard();

} // namespace kel::pipeline_library

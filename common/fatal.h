#pragma once

#include "common/assert.h"
#include "common/types.h"

namespace kel {

// Hash of the prebuilt-pipeline recipe stage being regenerated, 0 when none; only informative, so
// it is read without a lock.
extern u64 recipe_hash;

// Prints the recipe line (when a recipe is being regenerated) and flushes standard error.
void NoteRecipe(const char* what);
// The recipe line, then a stack trace of the calling thread on standard error; safe inside a
// signal handler once InstallFatalHooks has run.
void FatalTrace(const char* what);

// Installs the process-wide terminate handler and the SIGABRT handler that print a stack trace.
void InstallFatalHooks();

} // namespace kel

// Assertion hook of the overlay's interface library.
[[noreturn]] void assert_fail_debug_msg(const char* msg);

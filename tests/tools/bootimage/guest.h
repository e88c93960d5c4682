#pragma once
// Builds small freestanding guest programs (C, no libc) into boot images.
// A guest calls imports through undefined functions and reads data imports through undefined
// objects; the host compiler links it as a position-independent shared object, whose dynamic
// relocations become the image's relocations.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bootimage.h"

namespace bootimage {

struct GuestOptions {
    int version = 1;
    std::string entry = "guest_main";
    // Identity suffix per imported symbol ("libSceLibcInternal", ...); others import from libkernel.
    std::map<std::string, std::string> libraries;
    // Identity per imported symbol, used as it stands (overrides `libraries`).
    std::map<std::string, std::string> identities;
    // Version 2: the guest object holding the 64-byte process parameter block.
    std::string procparam_symbol = "guest_procparam";
    std::vector<std::string> extra_flags;
};

struct Guest {
    Image image;
    // Offsets of the guest's own symbols in the image.
    std::map<std::string, uint64_t> symbols;
    // Imported symbol names by import index.
    std::vector<std::string> import_symbols;

    uint64_t symbol(const std::string& name) const;
};

// Compiles `source` with the host C compiler and converts the result; throws std::runtime_error.
Guest build_guest(const std::string& source, const GuestOptions& options = {});

} // namespace bootimage

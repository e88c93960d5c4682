// Command-line front of the test image writer: turns one guest C file into a boot image.
// Usage: kel-bootimage guest.c out.bin [--v2] [--import NAME=LIBRARY]...
// Imports named with --import come from LIBRARY ("libSceGnmDriver", ...); the others from libkernel.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "guest.h"

namespace {

int Usage() {
    std::fprintf(stderr, "Usage: kel-bootimage guest.c out.bin [--v2] [--import NAME=LIBRARY]...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return Usage();
    }
    bootimage::GuestOptions options;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--v2") == 0) {
            options.version = 2;
            continue;
        }
        if (std::strcmp(argv[i], "--import") == 0 && i + 1 < argc) {
            const std::string pair = argv[++i];
            const std::size_t equals = pair.find('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size()) {
                return Usage();
            }
            options.libraries[pair.substr(0, equals)] = pair.substr(equals + 1);
            continue;
        }
        return Usage();
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            throw std::runtime_error(std::string("cannot read ") + argv[1]);
        }
        const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bootimage::save(bootimage::build_guest(source, options).image, argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kel-bootimage: %s\n", error.what());
        return 1;
    }
    return 0;
}
